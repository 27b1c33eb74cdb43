"""scripts/doctor against a setup made by scripts/install-host in a throwaway
home, then broken one way at a time: each fault gets a FAIL line with a fix,
and the good setup passes, the site's own repository and hook untouched."""

import importlib.machinery
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile

import hosttest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DOCTOR = os.path.join(ROOT, "scripts", "doctor")
INSTALLER = os.path.join(ROOT, "scripts", "install-host")
HOST_NAME = "com.lindenmoor.native_host"
CHROME_ID = "abcdefghijklmnopabcdefghijklmnop"
OTHER_ID = "ponmlkjihgfedcbaponmlkjihgfedcba"
FIREFOX_ID = "edit-page@lindenmoor.example"
GOOD_HOOK = "#!/bin/sh\ntouch \"$0.ran\"\n"


def load(path, name):
    loader = importlib.machinery.SourceFileLoader(name, path)
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(name, loader))
    loader.exec_module(module)
    return module


class DoctorTest(hosttest.HostTestCase):
    def setUp(self):
        super().setUp()
        self.fresh()

    def fresh(self):
        """A new good setup in a directory of its own."""
        top = tempfile.mkdtemp(dir=self.tmp)
        self.home = os.path.join(top, "home")
        self.bin = os.path.join(top, "bin")
        self.system = os.path.join(top, "system")
        self.tmpdir = os.path.join(top, "tmpdir")
        for d in (self.home, self.bin, self.system, self.tmpdir):
            os.mkdir(d)
        # Chromium installed (on PATH), Firefox started once (its directory).
        chromium = os.path.join(self.bin, "chromium")
        with open(chromium, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(chromium, 0o755)
        os.makedirs(os.path.join(self.home, ".mozilla"))
        self.env = {"HOME": self.home, "PATH": self.bin + ":/usr/bin:/bin", "TMPDIR": self.tmpdir}
        installed = subprocess.run([sys.executable, INSTALLER, "install", "--binary", hosttest.HOST],
                                   env=dict(self.env, EXTENSION_ID=CHROME_ID, FIREFOX_EXTENSION_ID=FIREFOX_ID),
                                   capture_output=True, text=True, timeout=60)
        self.assertEqual(installed.returncode, 0, installed.stderr)
        self.install_dir = os.path.join(self.home, ".local", "lib", "lindenmoor-native-host")
        self.host = os.path.join(self.install_dir, "lindenmoor-native-host")
        self.chromium_manifest = os.path.join(self.home, ".config", "chromium", "NativeMessagingHosts",
                                              HOST_NAME + ".json")
        self.firefox_manifest = os.path.join(self.home, ".mozilla", "native-messaging-hosts", HOST_NAME + ".json")
        self.site = self.make_repo(os.path.relpath(os.path.join(top, "site"), self.tmp))
        hosttest.write_hook(self.site, GOOD_HOOK)

    def doctor(self, *args, env=None, doctor=DOCTOR):
        full = dict(self.env, **(env or {}))
        # A sanitized host starts many times slower than the real one.
        limit = "20" if hosttest.sanitized() else "1"
        return subprocess.run([sys.executable, doctor, "--system-root", self.system, "--start-limit", limit, *args],
                              env=full,
                              capture_output=True, text=True, timeout=120, cwd=self.tmp)

    def assert_fails_with(self, run, text):
        self.assertEqual(run.returncode, 1, run.stdout)
        lines = run.stdout.splitlines()
        failing = [i for i, line in enumerate(lines) if line.startswith("  FAIL  ") and text in line]
        self.assertTrue(failing, "no FAIL line with %r in:\n%s" % (text, run.stdout))
        self.assertTrue(lines[failing[0] + 1].startswith("        fix: "), run.stdout)
        self.assertRegex(run.stdout, r"\n\d+ problems? found\.\n$")

    def edit_manifest(self, path, change):
        with open(path) as f:
            data = json.load(f)
        change(data)
        with open(path, "w") as f:
            json.dump(data, f)

    def test_a_good_setup_passes_and_leaves_the_site_alone(self):
        head = self.git(self.site, "rev-parse", "HEAD")
        run = self.doctor("--site", self.site, env={"EXTENSION_ID": CHROME_ID})
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertNotIn("FAIL", run.stdout)
        self.assertTrue(run.stdout.endswith("Everything checked is in order.\n"))
        for expected in ["per-user manifest %s" % self.chromium_manifest, "allows %s" % CHROME_ID,
                         "Chromium uses the per-user manifest", "Firefox uses the per-user manifest",
                         "allows %s" % FIREFOX_ID, "Host %s" % self.host, "version: ",
                         "runs on empty input and exits 0",
                         "writes its start line to %s" % os.path.join(self.tmpdir, hosttest.LOG_NAME),
                         "post-commit hook", "a trial page through the host into a copy of the site: committed"]:
            self.assertIn(expected, run.stdout)
        self.assertEqual(self.git(self.site, "rev-parse", "HEAD"), head)
        self.assertEqual(self.git(self.site, "status", "--porcelain"), "")
        self.assertFalse(os.path.exists(os.path.join(self.site, ".git", "hooks", "post-commit.ran")),
                         "the site's own hook ran")

    def test_the_log_named_is_the_one_this_users_host_writes(self):
        if os.geteuid() != 0:
            self.skipTest("making a file of another user needs root")
        shared = os.path.join(self.tmpdir, hosttest.LOG_NAME)
        with open(shared, "w") as f:
            f.write("")
        os.chown(shared, 65534, 65534)
        run = self.doctor(env={"EXTENSION_ID": CHROME_ID})
        self.assertEqual(run.returncode, 0, run.stdout)
        own = os.path.join(self.tmpdir, "lindenmoor-chromeext-log-0.txt")
        self.assertIn("writes its start line to %s\n" % own, run.stdout)
        self.assertIn("log file %s\n" % own, run.stdout)
        self.assertIn("the shared log %s belongs to " % shared, run.stdout)

    def test_the_doctor_installed_beside_the_host_finds_it(self):
        os.remove(self.chromium_manifest)
        os.remove(self.firefox_manifest)
        run = self.doctor(doctor=os.path.join(self.install_dir, "doctor"))
        self.assertIn("Host %s" % self.host, run.stdout)
        self.assertIn("writes its start line", run.stdout)
        self.assert_fails_with(run, "no manifest for %s" % HOST_NAME)

    def broken_installs(self):
        """(name, breakage, expected text) for the present setup."""
        def unlink(path):
            return lambda: os.remove(path)

        def chmod(path, mode):
            return lambda: os.chmod(path, mode)

        def write(path, text):
            def do():
                with open(path, "w") as f:
                    f.write(text)
            return do

        def manifest(change, path=None):
            return lambda: self.edit_manifest(path or self.chromium_manifest, change)

        system_chromium = os.path.join(self.system, "etc", "chromium", "native-messaging-hosts", HOST_NAME + ".json")

        def good_system_manifest_but_broken_user_one():
            os.makedirs(os.path.dirname(system_chromium))
            with open(self.chromium_manifest) as f:
                text = f.read()
            with open(system_chromium, "w") as f:
                f.write(text)
            write(self.chromium_manifest, "{")()

        cases = [
            ("missing host", unlink(self.host), "no file at %s" % self.host),
            ("host not executable", chmod(self.host, 0o644), "is not executable"),
            ("host that crashes", write(self.host, "#!/bin/sh\nkill -SEGV $$\n"), "killed by signal 11"),
            ("bad manifest JSON", write(self.chromium_manifest, '{"name": '), "not valid JSON"),
            ("wrong name", manifest(lambda d: d.update(name="com.other.host")), 'its name is "com.other.host"'),
            ("relative path", manifest(lambda d: d.update(path="lindenmoor-native-host")), "is relative"),
            ("no allowed extension", manifest(lambda d: d.update(allowed_origins=[])), "allows no extension"),
            ("origin without its slash",
             manifest(lambda d: d.update(allowed_origins=["chrome-extension://%s" % CHROME_ID])), "which is no"),
            ("another extension allowed", manifest(lambda d: d.update(
                allowed_origins=["chrome-extension://%s/" % OTHER_ID])), "does not allow the extension %s" % CHROME_ID),
            ("firefox add-on missing", manifest(lambda d: d.pop("allowed_extensions"), self.firefox_manifest),
             "allowed_extensions is missing"),
            ("broken per-user manifest shadows a good system one", good_system_manifest_but_broken_user_one,
             "Chromium uses the per-user manifest, which is broken"),
            ("no manifest for an installed browser", unlink(self.chromium_manifest), "no manifest for"),
            ("log path taken by a link", lambda: os.symlink("/dev/null", os.path.join(self.tmpdir, hosttest.LOG_NAME)),
             "cannot open its log"),
        ]
        return cases

    def test_broken_installs(self):
        for number in range(len(self.broken_installs())):
            self.fresh()
            name, breakage, expected = self.broken_installs()[number]
            with self.subTest(name):
                breakage()
                self.assert_fails_with(self.doctor(env={"EXTENSION_ID": CHROME_ID}), expected)

    def test_broken_sites(self):
        plain = os.path.join(self.tmp, "plain")
        os.makedirs(plain)

        def hook(text, mode=0o755):
            return lambda: hosttest.write_hook(self.site, text, mode)

        def git(*args):
            return lambda: self.git(self.site, *args)

        def repository_extension():
            self.git(self.site, "config", "core.repositoryformatversion", "1")
            self.git(self.site, "config", "extensions.worktreeConfig", "true")

        cases = [
            ("no repository", plain, None, "has no .git"),
            ("not a directory", os.path.join(self.tmp, "nowhere"), None, "is not a directory"),
            ("hook missing", None, lambda: os.remove(os.path.join(self.site, ".git", "hooks", "post-commit")),
             "no post-commit hook"),
            ("hook not executable", None, hook(GOOD_HOOK, 0o644), "is not executable"),
            ("no interpreter line", None, hook("touch x\n"), "has no interpreter line"),
            ("interpreter missing", None, hook("#!/nonexistent/sh\n"), "interpreter /nonexistent/sh is missing"),
            ("index version 4", None, git("update-index", "--index-version", "4"), "its index is version 4"),
            ("repository extension", None, repository_extension, "extensions.worktreeconfig=true"),
        ]
        for name, site, breakage, expected in cases:
            with self.subTest(name):
                self.fresh()
                if breakage:
                    breakage()
                self.assert_fails_with(self.doctor("--site", site or self.site), expected)

    def test_a_page_the_host_cannot_commit_fails_the_trial(self):
        # A HEAD that names no branch file nor a commit: the host's commit fails.
        with open(os.path.join(self.site, ".git", "HEAD"), "w") as f:
            f.write("not a reference\n")
        run = self.doctor("--site", self.site)
        self.assert_fails_with(run, "a trial page in a copy of the site")
        self.assertIn("the host logged: ERROR: ", run.stdout)

    def test_browser_tables_match_the_installer(self):
        doctor, installer = load(DOCTOR, "doctor"), load(INSTALLER, "install_host")
        self.assertEqual(
            [(f.key, f.user_hosts, f.system_hosts, f.executables) for f in doctor.FAMILIES],
            [(f.key, f.user_hosts, f.system_hosts, f.executables) for f in installer.FAMILIES])


if __name__ == "__main__":
    hosttest.main()
