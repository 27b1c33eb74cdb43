"""scripts/install-host against a throwaway home directory: the manifests it
writes, the IDs it refuses, and that uninstall is its exact inverse."""

import base64
import hashlib
import json
import os
import subprocess
import sys

import browsertest
import hosttest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "install-host")
HOST_NAME = "com.lindenmoor.native_host"
CHROME_ID = "abcdefghijklmnopabcdefghijklmnop"
OTHER_ID = "ponmlkjihgfedcbaponmlkjihgfedcba"
FIREFOX_ID = "edit-page@lindenmoor.example"

USER_DIRS = {
    "chrome": ".config/google-chrome/NativeMessagingHosts",
    "chromium": ".config/chromium/NativeMessagingHosts",
    "brave": ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
    "vivaldi": ".config/vivaldi/NativeMessagingHosts",
    "edge": ".config/microsoft-edge/NativeMessagingHosts",
    "firefox": ".mozilla/native-messaging-hosts",
}
SYSTEM_DIRS = {
    "chrome": "etc/opt/chrome/native-messaging-hosts",
    "chromium": "etc/chromium/native-messaging-hosts",
    "brave": "etc/opt/brave/native-messaging-hosts",
    "vivaldi": "etc/opt/vivaldi/native-messaging-hosts",
    "edge": "etc/opt/edge/native-messaging-hosts",
    "firefox": "usr/lib/mozilla/native-messaging-hosts",
}


def chromium_id_of_key(key):
    """An unpacked extension's ID: the SHA-256 of its public key's DER bytes,
    first 32 hex digits, 0-f written as a-p."""
    digest = hashlib.sha256(base64.b64decode(key)).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


def tree(top):
    """Every path below top with its kind and content, to compare states."""
    found = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for d in dirnames:
            found[os.path.relpath(os.path.join(dirpath, d), top)] = "dir"
        for f in filenames:
            path = os.path.join(dirpath, f)
            with open(path, "rb") as fh:
                found[os.path.relpath(path, top)] = (fh.read(), os.stat(path).st_mode)
    return found


class InstallHostTest(hosttest.HostTestCase):
    def setUp(self):
        super().setUp()
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)

    def install(self, *args, env=None):
        # Browsers are also found by their programs on PATH: the tests
        # choose which there are.
        full = {"PATH": self.bin, "HOME": self.home}
        full.update(env or {})
        return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, env=full,
                              timeout=60)

    def install_ok(self, *args, **kwargs):
        run = self.install(*args, "--binary", hosttest.HOST, **kwargs)
        self.assertEqual(run.returncode, 0, run.stderr)
        return run

    def check_manifest(self, path, binary, origins=None, extensions=None):
        with open(path) as f:
            manifest = json.load(f)
        expected = {"name": HOST_NAME, "path": binary, "type": "stdio"}
        if origins is not None:
            expected["allowed_origins"] = origins
        if extensions is not None:
            expected["allowed_extensions"] = extensions
        description = manifest.pop("description", "")
        self.assertTrue(description)
        self.assertEqual(manifest, expected)
        self.assertTrue(os.path.isabs(manifest["path"]))
        return manifest

    def test_installs_for_browsers_present_and_uninstalls_exactly(self):
        os.makedirs(os.path.join(self.home, ".config", "chromium"))
        os.makedirs(os.path.join(self.home, ".mozilla"))
        before = tree(self.home)
        env = {"EXTENSION_ID": "%s, %s" % (CHROME_ID, OTHER_ID), "FIREFOX_EXTENSION_ID": FIREFOX_ID}
        run = self.install_ok(env=env)
        binary = os.path.join(self.home, ".local", "lib", "lindenmoor-native-host", "lindenmoor-native-host")
        self.assertTrue(os.access(binary, os.X_OK))
        with open(binary, "rb") as a, open(hosttest.HOST, "rb") as b:
            self.assertEqual(a.read(), b.read())
        chromium = os.path.join(self.home, USER_DIRS["chromium"], HOST_NAME + ".json")
        firefox = os.path.join(self.home, USER_DIRS["firefox"], HOST_NAME + ".json")
        self.check_manifest(chromium, binary,
                            origins=["chrome-extension://%s/" % CHROME_ID, "chrome-extension://%s/" % OTHER_ID])
        self.check_manifest(firefox, binary, extensions=[FIREFOX_ID])
        for path in (chromium, firefox):
            self.assertIn("wrote " + path, run.stdout)
        # Families without a configuration directory get nothing.
        for family in ("chrome", "brave", "vivaldi", "edge"):
            self.assertFalse(os.path.exists(os.path.join(self.home, USER_DIRS[family])))

        installed = tree(self.home)
        self.install_ok(env=env)
        self.assertEqual(tree(self.home), installed, "a second install changed something")

        run = self.install("uninstall")
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(tree(self.home), before)

    def test_named_browsers_and_foreign_files(self):
        config = os.path.join(self.tmp, "xdg")
        os.makedirs(os.path.join(config, "vivaldi", "NativeMessagingHosts"))
        foreign = os.path.join(config, "vivaldi", "NativeMessagingHosts", "other.host.json")
        with open(foreign, "w") as f:
            f.write("{}")
        before = tree(self.tmp)
        env = {"EXTENSION_ID": CHROME_ID, "XDG_CONFIG_HOME": config}
        self.install_ok("--browsers=brave,vivaldi", env=env)
        binary = os.path.join(self.home, ".local", "lib", "lindenmoor-native-host", "lindenmoor-native-host")
        for sub in ("BraveSoftware/Brave-Browser/NativeMessagingHosts", "vivaldi/NativeMessagingHosts"):
            self.check_manifest(os.path.join(config, sub, HOST_NAME + ".json"), binary,
                                origins=["chrome-extension://%s/" % CHROME_ID])
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config")))
        run = self.install("uninstall", env={"XDG_CONFIG_HOME": config})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(tree(self.tmp), before)

    def test_system_install_under_destdir(self):
        destdir = os.path.join(self.tmp, "stage")
        env = {"EXTENSION_ID": CHROME_ID, "FIREFOX_EXTENSION_ID": FIREFOX_ID, "DESTDIR": destdir}
        self.install_ok("--system", "--browsers=all", env=env)
        binary = "/usr/local/lib/lindenmoor-native-host/lindenmoor-native-host"
        self.assertTrue(os.access(destdir + binary, os.X_OK))
        for family, sub in SYSTEM_DIRS.items():
            path = os.path.join(destdir, sub, HOST_NAME + ".json")
            if family == "firefox":
                self.check_manifest(path, binary, extensions=[FIREFOX_ID])
            else:
                self.check_manifest(path, binary, origins=["chrome-extension://%s/" % CHROME_ID])
        self.assertEqual(os.listdir(self.home), [])
        run = self.install("uninstall", "--system", env={"DESTDIR": destdir})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.listdir(destdir), [])

    def test_dry_run_writes_nothing(self):
        os.makedirs(os.path.join(self.home, ".config", "google-chrome"))
        before = tree(self.home)
        run = self.install("--dry-run", env={"EXTENSION_ID": CHROME_ID})
        self.assertEqual(run.returncode, 0, run.stderr)
        path = os.path.join(self.home, USER_DIRS["chrome"], HOST_NAME + ".json")
        self.assertIn("would write %s:" % path, run.stdout)
        self.assertIn('"chrome-extension://%s/"' % CHROME_ID, run.stdout)
        self.assertEqual(tree(self.home), before)

    def test_refusals(self):
        os.makedirs(os.path.join(self.home, ".config", "chromium"))
        cases = [
            ("too short", {"EXTENSION_ID": "abcdefghijklmnop"}, [], "not a Chromium extension ID"),
            ("letter past p", {"EXTENSION_ID": "q" * 32}, [], "not a Chromium extension ID"),
            ("upper case", {"EXTENSION_ID": CHROME_ID.upper()}, [], "not a Chromium extension ID"),
            ("wildcard", {"EXTENSION_ID": "*"}, [], "not a Chromium extension ID"),
            ("origin instead of ID", {"EXTENSION_ID": "chrome-extension://%s/" % CHROME_ID}, [],
             "not a Chromium extension ID"),
            ("bad Firefox ID", {"EXTENSION_ID": CHROME_ID, "FIREFOX_EXTENSION_ID": "*"}, [],
             "not a Firefox add-on ID"),
            ("Firefox without its ID", {"EXTENSION_ID": CHROME_ID}, ["--browsers=firefox"],
             "FIREFOX_EXTENSION_ID is not set"),
            ("Chromium without its ID", {"FIREFOX_EXTENSION_ID": FIREFOX_ID}, ["--browsers=chromium"],
             "EXTENSION_ID is not set"),
            ("unknown browser", {"EXTENSION_ID": CHROME_ID}, ["--browsers=netscape"], "unknown browser netscape"),
        ]
        before = tree(self.home)
        for name, env, args, message in cases:
            with self.subTest(name):
                run = self.install(*args, "--binary", hosttest.HOST, env=env)
                self.assertEqual(run.returncode, 2)
                self.assertIn(message, run.stderr)
                self.assertEqual(tree(self.home), before)

    def test_without_an_id_registers_the_example_extension(self):
        """The IDs come from examples/extension/ids.env, and they are the ones
        the extension's manifest fixes: the Chromium ID follows from its key."""
        ids = browsertest.example_ids()
        with open(os.path.join(ROOT, "examples", "extension", "manifest.json")) as f:
            manifest = json.load(f)
        self.assertEqual(ids["EXTENSION_ID"], chromium_id_of_key(manifest["key"]))
        self.assertEqual(ids["FIREFOX_EXTENSION_ID"], manifest["browser_specific_settings"]["gecko"]["id"])
        for family in ("chromium", "firefox"):
            os.makedirs(os.path.dirname(os.path.join(self.home, USER_DIRS[family])))
        run = self.install_ok()
        self.assertIn("registering the example extension", run.stdout)
        self.assertIn(ids["EXTENSION_ID"], run.stdout)
        binary = os.path.join(self.home, ".local", "lib", "lindenmoor-native-host", "lindenmoor-native-host")
        self.check_manifest(os.path.join(self.home, USER_DIRS["chromium"], HOST_NAME + ".json"), binary,
                            origins=["chrome-extension://%s/" % ids["EXTENSION_ID"]])
        self.check_manifest(os.path.join(self.home, USER_DIRS["firefox"], HOST_NAME + ".json"), binary,
                            extensions=[ids["FIREFOX_EXTENSION_ID"]])
        # An ID given replaces both of the example's.
        run = self.install_ok(env={"EXTENSION_ID": CHROME_ID})
        self.assertNotIn("example extension", run.stdout)
        self.check_manifest(os.path.join(self.home, USER_DIRS["chromium"], HOST_NAME + ".json"), binary,
                            origins=["chrome-extension://%s/" % CHROME_ID])

    def test_no_browser_found(self):
        run = self.install("--binary", hosttest.HOST, env={"EXTENSION_ID": CHROME_ID})
        self.assertEqual(run.returncode, 2)
        self.assertIn("found no browser", run.stderr)
        self.assertEqual(os.listdir(self.home), [])

    def test_a_browser_found_by_its_program(self):
        # Brave installed but never started: no configuration directory yet.
        program = os.path.join(self.bin, "brave-browser")
        with open(program, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(program, 0o755)
        self.install_ok(env={"EXTENSION_ID": CHROME_ID})
        binary = os.path.join(self.home, ".local", "lib", "lindenmoor-native-host", "lindenmoor-native-host")
        self.check_manifest(os.path.join(self.home, USER_DIRS["brave"], HOST_NAME + ".json"), binary,
                            origins=["chrome-extension://%s/" % CHROME_ID])
        self.assertEqual(sorted(os.listdir(os.path.join(self.home, ".config"))), ["BraveSoftware"])

    def test_a_snap_browser_gets_no_manifest_it_never_reads(self):
        # Ubuntu's chromium-browser and firefox: wrappers that start snaps.
        for name, snap in (("chromium-browser", "chromium"), ("firefox", "firefox")):
            program = os.path.join(self.bin, name)
            with open(program, "w") as f:
                f.write("#!/bin/sh\nexec /snap/bin/%s \"$@\"\n" % snap)
            os.chmod(program, 0o755)
        run = self.install_ok(env={"EXTENSION_ID": CHROME_ID, "FIREFOX_EXTENSION_ID": FIREFOX_ID})
        self.assertIn("Chromium on PATH (%s) is a snap: it reads no host manifest outside its sandbox and cannot "
                      "start the host, so none is written for it" % os.path.join(self.bin, "chromium-browser"),
                      run.stdout)
        self.assertIn("flatpak permission-set webextensions %s snap.firefox yes" % HOST_NAME, run.stdout)
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config")))
        self.assertTrue(os.path.isfile(os.path.join(self.home, USER_DIRS["firefox"], HOST_NAME + ".json")))

    def test_prefix_and_the_setup_check_beside_the_host(self):
        destdir = os.path.join(self.tmp, "stage")
        env = {"EXTENSION_ID": CHROME_ID, "DESTDIR": destdir, "PREFIX": "/usr"}
        self.install_ok("--system", "--browsers=chromium", env=env)
        binary = "/usr/lib/lindenmoor-native-host/lindenmoor-native-host"
        self.check_manifest(os.path.join(destdir, SYSTEM_DIRS["chromium"], HOST_NAME + ".json"), binary,
                            origins=["chrome-extension://%s/" % CHROME_ID])
        doctor = destdir + "/usr/lib/lindenmoor-native-host/doctor"
        with open(doctor, "rb") as a, open(os.path.join(ROOT, "scripts", "doctor"), "rb") as b:
            self.assertEqual(a.read(), b.read())
        self.assertTrue(os.access(doctor, os.X_OK))
        self.assertFalse(os.path.exists(os.path.join(destdir, "usr", "local")))
        run = self.install("uninstall", "--system", env={"DESTDIR": destdir, "PREFIX": "/usr"})
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(os.listdir(destdir), [])
        run = self.install("--system", "--dry-run", env=dict(env, PREFIX="usr"))
        self.assertEqual(run.returncode, 2)
        self.assertIn("PREFIX 'usr' is not an absolute path", run.stderr)

    def test_another_users_release_build_is_left_alone(self):
        # As sudo make install --system leaves it: owned by someone else (as
        # root the test hands it to another user; otherwise it is read-only).
        build = os.path.join(self.tmp, "build-release")
        os.mkdir(build)
        if os.geteuid() == 0:
            os.chown(build, 4321, 4321)
        else:
            os.chmod(build, 0o555)
        os.makedirs(os.path.join(self.home, ".config", "chromium"))
        run = self.install("--dry-run", env={"EXTENSION_ID": CHROME_ID, "RELEASE_BUILD_DIR": build})
        self.assertEqual(run.returncode, 0, run.stderr)
        own = "%s-uid%d" % (build, os.geteuid())
        self.assertIn("would build the host in %s\n" % own, run.stdout)
        self.assertIn("%s belongs to another user" % build, run.stdout)
        os.chmod(build, 0o755)
        if os.geteuid() == 0:
            os.chown(build, 0, 0)
        run = self.install("--dry-run", env={"EXTENSION_ID": CHROME_ID, "RELEASE_BUILD_DIR": build})
        self.assertIn("would build the host in %s\n" % build, run.stdout)


if __name__ == "__main__":
    hosttest.main()
