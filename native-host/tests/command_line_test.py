"""The host's command line: --version and --help alone answer a person at a
terminal; whatever a browser passes leaves the host doing its job."""

import os
import re

import hosttest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(\w+ VERSION (\S+)", f.read(), re.M).group(1)


class CommandLineTest(hosttest.HostTestCase):
    def run_with(self, *args, stdin_bytes=b""):
        return self.run_host(stdin_bytes, command=[hosttest.HOST, *args])

    def test_version_is_the_project_version(self):
        run = self.run_with("--version")
        self.assertEqual(run.returncode, 0)
        self.assertEqual(run.stdout.decode(), "lindenmoor-native-host %s\n" % project_version())
        self.assertEqual(run.log, "", "asking for the version is no run of the host")

    def test_help_says_what_it_is_and_where_the_log_is(self):
        run = self.run_with("--help")
        self.assertEqual(run.returncode, 0)
        text = run.stdout.decode()
        self.assertIn("com.lindenmoor.native_host", text)
        self.assertIn("browser starts it", text)
        self.assertIn(os.path.join(self.tmpdir, hosttest.LOG_NAME), text)
        self.assertIn(project_version(), text)
        self.assertEqual(run.log, "")

    def test_arguments_a_browser_passes_leave_the_host_at_work(self):
        # Chromium passes the caller's origin; Firefox the manifest path and
        # the add-on's ID. The options only count as the one argument.
        cases = [
            ("chromium origin", ["chrome-extension://abcdefghijklmnopabcdefghijklmnop/"]),
            ("firefox", ["/usr/lib/mozilla/native-messaging-hosts/com.lindenmoor.native_host.json",
                         "edit-page@lindenmoor.example"]),
            ("--version with another argument", ["--version", "x"]),
            ("--help with another argument", ["--help", "--version"]),
            ("an unknown option", ["--verbose"]),
        ]
        repo = self.make_repo()
        redirect = hosttest.page_message(os.path.join(repo, "p.md"), repo,
                                         protocol="file", publishpath="/p/")
        for name, args in cases:
            with self.subTest(name):
                run = self.run_with(*args, stdin_bytes=hosttest.frame(redirect))
                self.assertEqual(run.returncode, 0)
                self.assertEqual(run.replies(), [{"action": "redirect", "actionid": "/p/"}])
                self.assertIn("Chrome native messaging host started.", run.log)


if __name__ == "__main__":
    hosttest.main()
