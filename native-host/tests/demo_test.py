"""scripts/demo: it shows the content files, the commits and only the log
lines worth reading, succeeds, and removes its directory unless kept."""

import os
import subprocess

import hosttest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
DEMO = os.path.join(ROOT, "scripts", "demo")


class DemoTest(hosttest.HostTestCase):
    def demo(self, *args):
        env = dict(os.environ, TMPDIR=self.tmpdir, LINDENMOOR_HOST=hosttest.HOST)
        return subprocess.run([DEMO, *args], capture_output=True, text=True, env=env, timeout=300)

    def test_shows_the_hosts_work_and_cleans_up(self):
        run = self.demo()
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        out = run.stdout
        self.assertIn('+++\ndraft = false\ntags = ["demo"]\ntitle = "Edited in the browser"\n+++\n', out)
        self.assertIn("Änderungen, accents é and emoji 🙂 survive.", out)
        self.assertEqual(out.count("Lindenmoor Edit Page <"), 2)
        log_part = out.split("errors, and one line per page\n", 1)[1]
        lines = [line for line in log_part.splitlines() if line.startswith(("TRACE: ", "ERROR: "))]
        self.assertEqual(len(lines), 2, log_part)
        self.assertTrue(all("Frontmatter JSON:" in line for line in lines), log_part)
        self.assertEqual(os.listdir(self.tmpdir), [], "the demo left its directory behind")

    def test_keep_leaves_the_directory(self):
        run = self.demo("--keep")
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        left = os.listdir(self.tmpdir)
        self.assertEqual(len(left), 1)
        self.assertIn("Everything is left in %s" % os.path.join(self.tmpdir, left[0]), run.stdout)
        site = os.path.join(self.tmpdir, left[0], "site")
        self.assertIn("Lindenmoor Edit Page", self.git(site, "log", "-1", "--format=%an"))


if __name__ == "__main__":
    hosttest.main()
