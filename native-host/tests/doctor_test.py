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

    # --- broken sites, each with its line and its fix, the fix applied ------------

    def hugo_site(self, top=None, subdirectory=None):
        """A site as a new user has it: made by hugo new site (a YAML archetype)
        with one page from hugo new, the example layouts and partial, the
        example hook, committed. In a subdirectory of its repository when
        asked."""
        top = top or os.path.join(tempfile.mkdtemp(dir=self.tmp), "site")
        site = os.path.join(top, subdirectory) if subdirectory else top
        subprocess.run(["hugo", "new", "site", site], check=True, capture_output=True)
        subprocess.run(["cp", "-r", os.path.join(ROOT, "examples", "site", "layouts", "."),
                        os.path.join(site, "layouts")], check=True)
        subprocess.run(["hugo", "new", "posts/first.md"], cwd=site, check=True, capture_output=True)
        for args in (["init", "-q", "-b", "main"], ["config", "user.name", "Test"],
                     ["config", "user.email", "test@example.com"], ["add", "-A"], ["commit", "-qm", "The site"]):
            self.git(top, *args)
        subprocess.run(["install", "-m", "755", os.path.join(ROOT, "examples", "post-commit"),
                        os.path.join(top, ".git", "hooks", "post-commit")], check=True)
        return top, site

    def site_doctor(self, site, **kwargs):
        return self.doctor("--site", site, "--browser-path", kwargs.pop("browser_path", "/usr/local/bin:/usr/bin"),
                           env=dict({"EXTENSION_ID": CHROME_ID, "FIREFOX_EXTENSION_ID": FIREFOX_ID},
                                    **kwargs.pop("env", {})))

    def fixes(self, run):
        """The fix under each FAIL line, its continuation lines joined."""
        found, lines = [], run.stdout.splitlines()
        for i, line in enumerate(lines):
            if line.startswith("  FAIL  "):
                fix = [lines[i + 1][len("        fix: "):]]
                for more in lines[i + 2:]:
                    if not more.startswith("             "):
                        break
                    fix.append(more.strip())
                found.append("\n".join(fix))
        return found

    def assert_fixed_by_its_fixes(self, site, run, **kwargs):
        """Pastes every fix into a shell, as the user would, until the doctor
        passes."""
        for _ in range(3):
            if run.returncode == 0:
                break
            for fix in self.fixes(run):
                # A user who has committed before has an identity.
                pasted = subprocess.run(["sh", "-ec", fix], capture_output=True, text=True, cwd=self.tmp,
                                        env=dict(self.env, HOME=self.home, GIT_AUTHOR_NAME="Ann",
                                                 GIT_AUTHOR_EMAIL="ann@example.org", GIT_COMMITTER_NAME="Ann",
                                                 GIT_COMMITTER_EMAIL="ann@example.org"))
                self.assertEqual(pasted.returncode, 0, "the fix %r failed: %s" % (fix, pasted.stderr))
            run = self.site_doctor(site, **kwargs)
        self.assertEqual(run.returncode, 0, run.stdout)
        return run

    def test_a_site_made_by_hugo_new_site_passes(self):
        top, site = self.hugo_site()
        run = self.site_doctor(site)
        self.assertEqual(run.returncode, 0, run.stdout)
        for expected in ["1 page with YAML front matter: the editor edits them as it does TOML pages",
                         "the editor's partial %s/layouts/partials/lindenmoor-edit.html" % site,
                         "hugo /usr/bin/hugo on the browser's PATH",
                         "the hook's rendering (hugo --source %s) works" % site,
                         "no lock file and no operation in progress in %s/.git" % top,
                         "the host's status reply: committed "]:
            self.assertIn(expected, run.stdout)
        self.assertEqual(self.git(top, "status", "--porcelain"), "")

    def test_broken_sites_and_their_fixes(self):
        example_hook = os.path.join(ROOT, "examples", "post-commit")

        def crlf_hook(top, site):
            with open(example_hook, "rb") as f:
                text = f.read()
            with open(os.path.join(top, ".git", "hooks", "post-commit"), "wb") as f:
                f.write(text.replace(b"\n", b"\r\n"))

        def hook(text, mode=0o755):
            return lambda top, site: hosttest.write_hook(top, text, mode)

        def remove(*parts):
            return lambda top, site: subprocess.run(["rm", "-r", os.path.join(site, *parts)], check=True)

        def no_include(top, site):
            baseof = os.path.join(site, "layouts", "_default", "baseof.html")
            with open(baseof) as f:
                text = f.read()
            with open(baseof, "w") as f:
                f.write(text.replace('{{ partial "lindenmoor-edit.html" . }}', ""))

        def conflict(operation):
            def make(top, site):
                page = os.path.join(site, "content", "posts", "first.md")
                self.git(top, "checkout", "-qb", "other")
                with open(page, "a") as f:
                    f.write("other\n")
                self.git(top, "commit", "-qam", "other")
                self.git(top, "checkout", "-q", "main")
                with open(page, "a") as f:
                    f.write("main\n")
                self.git(top, "commit", "-qam", "main")
                subprocess.run(["git", "-C", top, *operation, "other"], capture_output=True)
            return make

        def touch(*parts):
            return lambda top, site: open(os.path.join(top, *parts), "w").close()

        cases = [
            ("hook with CRLF line ends", crlf_hook, "has CRLF line ends"),
            ("hook not executable", lambda top, site: os.chmod(os.path.join(top, ".git/hooks/post-commit"), 0o644),
             "is not executable"),
            ("hook missing", lambda top, site: os.remove(os.path.join(top, ".git/hooks/post-commit")),
             "no post-commit hook at %s/.git/hooks/post-commit"),
            ("hook without its interpreter line", hook("exit 0\n"), "has no interpreter line"),
            ("layouts without the partial's line", no_include,
             'no layout includes the partial: the line {{ partial "lindenmoor-edit.html" . }} is missing'),
            ("partial missing", remove("layouts", "partials", "lindenmoor-edit.html"), "the site has no partial"),
            ("no layouts at all, as hugo new site leaves it", remove("layouts", "_default"),
             "the site has no base layout"),
            ("rebase in progress", conflict(["rebase", "-q"]), "a rebase is in progress in %s (%s/.git/rebase-merge)"),
            ("merge in progress", conflict(["merge", "-q"]), "a merge is in progress in %s (%s/.git/MERGE_HEAD)"),
            ("cherry-pick in progress", conflict(["cherry-pick"]),
             "a cherry-pick is in progress in %s (%s/.git/CHERRY_PICK_HEAD)"),
            ("bisect in progress", lambda top, site: self.git(top, "bisect", "start"),
             "a bisect is in progress in %s (%s/.git/BISECT_LOG)"),
            ("a stale index lock", touch(".git", "index.lock"), "the lock file %s/.git/index.lock is in the way"),
            ("a stale branch lock", touch(".git", "refs", "heads", "main.lock"),
             "the lock file %s/.git/refs/heads/main.lock is in the way"),
        ]
        for name, breakage, expected in cases:
            with self.subTest(name):
                top, site = self.hugo_site()
                breakage(top, site)
                run = self.site_doctor(site)
                self.assert_fails_with(run, expected.replace("%s", top))
                for fix in self.fixes(run):
                    self.assertNotRegex(fix, r"(^|\s)(examples|content|\.git|layouts)/", "a relative path in " + fix)
                self.assert_fixed_by_its_fixes(site, run)
                self.assertNotIn("copy", run.stdout.split("Site ")[1].split("a trial page")[0])

        with self.subTest("hugo on this shell's PATH only"):
            top, site = self.hugo_site()
            desktop = os.path.join(self.tmp, "desktop-bin")
            os.makedirs(desktop, exist_ok=True)
            run = self.site_doctor(site, browser_path=desktop, env={"PATH": "/usr/bin:/bin"})
            self.assert_fails_with(run, "hugo is at /usr/bin/hugo, on this shell's PATH but not on the PATH")
            self.assertEqual(self.fixes(run), ["ln -s /usr/bin/hugo %s/hugo" % desktop])
            self.assert_fixed_by_its_fixes(site, run, browser_path=desktop, env={"PATH": "/usr/bin:/bin"})

        with self.subTest("a site in a subdirectory of its repository"):
            top, site = self.hugo_site(subdirectory="site")
            run = self.site_doctor(site)
            self.assert_fails_with(run, "the site's configuration does not name its repository's top")
            self.assertIn("the site is site of the repository %s" % top, run.stdout)
            self.assertNotIn("git init", run.stdout)
            run = self.assert_fixed_by_its_fixes(site, run)
            self.assertIn("params.lindenmoor.gitpath names it", run.stdout)

        with self.subTest("no repository"):
            site = os.path.join(tempfile.mkdtemp(dir=self.tmp), "site")
            subprocess.run(["hugo", "new", "site", site], check=True, capture_output=True)
            subprocess.run(["cp", "-r", os.path.join(ROOT, "examples", "site", "layouts", "."),
                            os.path.join(site, "layouts")], check=True)
            run = self.site_doctor(site)
            self.assert_fails_with(run, "has no .git, nor has any directory above it")
            self.assert_fixed_by_its_fixes(site, run)

    def test_the_trial_copy_does_not_grow_with_the_site(self):
        # 20,000 pages in the index and in HEAD (made with git's plumbing, so
        # without writing the files): the copy takes the repository's small
        # files and borrows its objects.
        blob = subprocess.run(["git", "-C", self.site, "hash-object", "-w", "--stdin"], input=b"+++\n+++\nx\n",
                              capture_output=True, check=True).stdout.decode().strip()
        entries = "".join("100644 %s\tcontent/s%03d/p%05d.md\n" % (blob, i // 100, i) for i in range(20000))
        subprocess.run(["git", "-C", self.site, "update-index", "--index-info"], input=entries.encode(), check=True)
        tree = self.git(self.site, "write-tree").strip()
        head = self.git(self.site, "commit-tree", tree, "-p", "HEAD", "-m", "20,000 pages").strip()
        self.git(self.site, "update-ref", "refs/heads/main", head)
        run = self.doctor("--site", self.site, env={"EXTENSION_ID": CHROME_ID, "FIREFOX_EXTENSION_ID": FIREFOX_ID})
        self.assertEqual(run.returncode, 0, run.stdout)
        made = int(re.search(r"\(the copy, made in (\d+) ms", run.stdout).group(1))
        self.assertLess(made, 500)

    def test_broken_sites_whose_fix_is_no_command(self):
        with self.subTest("SITE names the content directory"):
            top, site = self.hugo_site()
            run = self.site_doctor(os.path.join(site, "content"))
            self.assert_fails_with(run, "%s/content is not a site but a directory of the site %s" % (site, site))
            self.assertEqual(self.fixes(run), ["make -C %s doctor SITE=%s" % (ROOT, site)])
            self.assertNotIn("git init", run.stdout)
            self.assertEqual(self.site_doctor(site).returncode, 0)
        with self.subTest("a shell hook with a syntax error"):
            top, site = self.hugo_site()
            hosttest.write_hook(top, "#!/bin/sh\nif true; then\n")
            run = self.site_doctor(site)
            self.assert_fails_with(run, "is no valid sh script")
            self.assertEqual(self.fixes(run), ["correct the line named; sh -n %s/.git/hooks/post-commit checks it "
                                               "again" % top])
        with self.subTest("a site that hugo fails on, so that the hook exits 1"):
            top, site = self.hugo_site()
            with open(os.path.join(site, "layouts", "_default", "single.html"), "w") as f:
                f.write("{{ .Title \n")
            run = self.site_doctor(site)
            self.assert_fails_with(run, "hugo fails on the site, so the hook exits 1 after every page")

    def test_browsers_in_a_sandbox(self):
        # Ubuntu's chromium-browser, a wrapper of the snap; a snap Firefox;
        # flatpak Chromium and Firefox installed for the user.
        os.remove(os.path.join(self.bin, "chromium"))
        with open(os.path.join(self.bin, "chromium-browser"), "w") as f:
            f.write("#!/bin/sh\nexec /snap/bin/chromium \"$@\"\n")
        os.chmod(os.path.join(self.bin, "chromium-browser"), 0o755)
        os.makedirs(os.path.join(self.system, "snap", "bin"))
        open(os.path.join(self.system, "snap", "bin", "firefox"), "w").close()
        for app in ("org.chromium.Chromium", "org.mozilla.firefox"):
            os.makedirs(os.path.join(self.home, ".local", "share", "flatpak", "app", app))
        # This machine's own chromium and firefox stay out of sight.
        sandboxed = {"EXTENSION_ID": CHROME_ID, "FIREFOX_EXTENSION_ID": FIREFOX_ID, "PATH": self.bin}
        run = self.doctor(env=sandboxed)
        self.assert_fails_with(run, "Chromium %s is a snap: it reads no host manifest outside its sandbox"
                               % os.path.join(self.bin, "chromium-browser"))
        self.assert_fails_with(run, "Firefox /snap/bin/firefox is a snap: it starts a native host only through "
                               "the desktop's web-extensions portal")
        self.assertIn("flatpak permission-set webextensions %s snap.firefox yes" % HOST_NAME, run.stdout)
        self.assert_fails_with(run, "Chromium is a flatpak (org.chromium.Chromium)")
        self.assert_fails_with(run, "Firefox is a flatpak (org.mozilla.firefox)")
        # The wrapper and the manifest of each flatpak's fix (not the
        # override, which needs flatpak itself), pasted: the doctor then
        # finds each manifest and its wrapper.
        for fix in self.fixes(run):
            if fix.startswith("flatpak override"):
                for line in fix.split("\n")[1:]:
                    pasted = subprocess.run(["sh", "-ec", line], capture_output=True, text=True)
                    self.assertEqual(pasted.returncode, 0, pasted.stderr)
        run = self.doctor(env=sandboxed)
        for app, manifest in (("org.chromium.Chromium", "config/chromium/NativeMessagingHosts"),
                              ("org.mozilla.firefox", ".mozilla/native-messaging-hosts")):
            wrapper = os.path.join(self.home, ".var", "app", app, "lindenmoor-native-host")
            self.assertIn("(flatpak %s): manifest %s, host started through %s"
                          % (app, os.path.join(self.home, ".var", "app", app, manifest, HOST_NAME + ".json"), wrapper),
                          run.stdout)
            with open(wrapper) as f:
                self.assertEqual(f.read(), "#!/bin/sh\nexec flatpak-spawn --host %s \"$@\"\n" % self.host)

    def test_a_manifest_that_allows_only_another_extension(self):
        # Without EXTENSION_ID or FIREFOX_EXTENSION_ID the doctor looks for the
        # page editor of examples/extension, which make install registers.
        self.edit_manifest(self.firefox_manifest, lambda d: d.update(allowed_extensions=["other@example.org"]))
        run = self.doctor()
        self.assert_fails_with(run, "does not allow the extension page-editor@lindenmoor")
        self.assertIn("make -C %s install FIREFOX_EXTENSION_ID=page-editor@lindenmoor" % ROOT, run.stdout)

    def test_browser_tables_match_the_installer(self):
        doctor, installer = load(DOCTOR, "doctor"), load(INSTALLER, "install_host")
        self.assertEqual(
            [(f.key, f.user_hosts, f.system_hosts, f.executables) for f in doctor.FAMILIES],
            [(f.key, f.user_hosts, f.system_hosts, f.executables) for f in installer.FAMILIES])


if __name__ == "__main__":
    hosttest.main()
