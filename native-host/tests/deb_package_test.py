"""scripts/build-deb: what the package installs (the host and its setup check
under /usr/lib, a manifest per browser family in its system directory for the
given extension IDs), its control data, and that lintian has nothing to say."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

import hosttest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
SCRIPT = os.path.join(ROOT, "scripts", "build-deb")
HOST_NAME = "com.lindenmoor.native_host"
CHROME_ID = "abcdefghijklmnopabcdefghijklmnop"
FIREFOX_ID = "edit-page@lindenmoor.example"
LIB = "usr/lib/lindenmoor-native-host"
# Each browser family's system directory, and the package's manifest that
# its link names.
MANIFEST_DIRS = {
    "etc/opt/chrome/native-messaging-hosts": "chrome",
    "etc/chromium/native-messaging-hosts": "chromium",
    "etc/opt/brave/native-messaging-hosts": "brave",
    "etc/opt/vivaldi/native-messaging-hosts": "vivaldi",
    "etc/opt/edge/native-messaging-hosts": "edge",
    "usr/lib/mozilla/native-messaging-hosts": "firefox",
}
MANIFESTS = "etc/lindenmoor-native-host"


def project_version():
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"^project\(\w+ VERSION (\S+)", f.read(), re.M).group(1)


class DebPackageTest(hosttest.HostTestCase):
    @classmethod
    def setUpClass(cls):
        if not shutil.which("dpkg-deb"):
            raise unittest.SkipTest("dpkg-deb is missing")

    def build(self, ids_text, env=None, lintian=False):
        ids = os.path.join(self.tmp, "ids.env")
        with open(ids, "w") as f:
            f.write(ids_text)
        out = os.path.join(self.tmp, "out")
        full = dict(os.environ, **(env or {}))
        for key in ("EXTENSION_ID", "FIREFOX_EXTENSION_ID"):
            if key not in (env or {}):
                full.pop(key, None)
        args = [sys.executable, SCRIPT, "--ids", ids, "--binary", hosttest.HOST, "--out", out]
        run = subprocess.run(args + ([] if lintian else ["--no-lintian"]), capture_output=True, text=True,
                             env=full, timeout=300)
        debs = os.listdir(out) if os.path.isdir(out) else []
        return run, [os.path.join(out, d) for d in debs]

    def test_contents_and_control(self):
        run, debs = self.build("# the extension's IDs\nEXTENSION_ID=%s\nFIREFOX_EXTENSION_ID=%s\n"
                               % (CHROME_ID, FIREFOX_ID))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(len(debs), 1)
        deb = debs[0]
        self.assertRegex(os.path.basename(deb), r"^lindenmoor-native-host_%s_[a-z0-9]+\.deb$"
                         % re.escape(project_version()))

        listing = subprocess.run(["dpkg-deb", "-c", deb], capture_output=True, text=True, check=True).stdout
        entries = {}
        for line in listing.splitlines():
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            entries[path[2:].rstrip("/")] = (mode, owner)
        self.assertTrue(all(owner == "root/root" for _, owner in entries.values()), listing)
        files = {p: m for p, (m, _) in entries.items() if not m.startswith("d")}
        expected = {LIB + "/lindenmoor-native-host": "-rwxr-xr-x", LIB + "/doctor": "-rwxr-xr-x",
                    "usr/share/doc/lindenmoor-native-host/copyright": "-rw-r--r--",
                    "usr/share/doc/lindenmoor-native-host/changelog.gz": "-rw-r--r--",
                    "usr/share/lintian/overrides/lindenmoor-native-host": "-rw-r--r--"}
        for family in MANIFEST_DIRS.values():
            expected["%s/%s.json" % (MANIFESTS, family)] = "-rw-r--r--"
        self.assertEqual(files, expected)

        info = subprocess.run(["dpkg-deb", "-f", deb], capture_output=True, text=True, check=True).stdout
        fields = dict(re.findall(r"^([A-Za-z-]+): (.*)$", info, re.M))
        self.assertEqual(fields["Package"], "lindenmoor-native-host")
        self.assertEqual(fields["Version"], project_version())
        self.assertRegex(fields["Depends"], r"^libc6 \(>= 2\.\d+\), python3$")
        conffiles = subprocess.run(["dpkg-deb", "--ctrl-tarfile", deb], capture_output=True, check=True).stdout
        control = os.path.join(self.tmp, "control")
        os.mkdir(control)
        subprocess.run(["tar", "-x", "-C", control], input=conffiles, check=True)
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(sorted(f.read().split()),
                             sorted("/%s/%s.json" % (MANIFESTS, family) for family in MANIFEST_DIRS.values()))

        unpacked = os.path.join(self.tmp, "unpacked")
        subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
        for kind in MANIFEST_DIRS.values():
            with open(os.path.join(unpacked, MANIFESTS, kind + ".json")) as f:
                manifest = json.load(f)
            self.assertEqual(manifest["name"], HOST_NAME)
            self.assertEqual(manifest["path"], "/" + LIB + "/lindenmoor-native-host")
            if kind == "firefox":
                self.assertEqual(manifest["allowed_extensions"], [FIREFOX_ID])
            else:
                self.assertEqual(manifest["allowed_origins"], ["chrome-extension://%s/" % CHROME_ID])
        host = os.path.join(unpacked, LIB, "lindenmoor-native-host")
        version = subprocess.run([host, "--version"], capture_output=True, text=True, check=True).stdout
        self.assertEqual(version, "lindenmoor-native-host %s\n" % project_version())
        with open(os.path.join(unpacked, LIB, "doctor")) as f:
            self.assertEqual(f.readline(), "#!/usr/bin/python3\n")

    def test_the_environment_wins_over_the_ids_file(self):
        other = "ponmlkjihgfedcbaponmlkjihgfedcba"
        run, debs = self.build("EXTENSION_ID=%s\nFIREFOX_EXTENSION_ID=%s\n" % (CHROME_ID, FIREFOX_ID),
                               env={"EXTENSION_ID": other})
        self.assertEqual(run.returncode, 0, run.stderr)
        unpacked = os.path.join(self.tmp, "unpacked")
        subprocess.run(["dpkg-deb", "-x", debs[0], unpacked], check=True)
        with open(os.path.join(unpacked, MANIFESTS, "chromium.json")) as f:
            self.assertEqual(json.load(f)["allowed_origins"], ["chrome-extension://%s/" % other])

    def dpkg(self, root, *args):
        """dpkg on the system under root, its maintainer scripts run outside
        a chroot with DPKG_ROOT (the scratch system has no shell of its own);
        the packages it depends on are not in its database."""
        command = ["dpkg", "--root=" + root, "--log=/dev/null", "--force-script-chrootless", "--force-depends"]
        run = subprocess.run(command + list(args), capture_output=True, text=True, timeout=120)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)

    @unittest.skipIf(os.geteuid() != 0, "dpkg installs files owned by root only as root")
    def test_install_links_every_family_and_purge_leaves_the_system_as_it_was(self):
        run, debs = self.build("EXTENSION_ID=%s\nFIREFOX_EXTENSION_ID=%s\n" % (CHROME_ID, FIREFOX_ID))
        self.assertEqual(run.returncode, 0, run.stderr)
        # A system that had /etc/opt (empty, as another package's removal
        # may leave it) and Chromium's host directory with another host in
        # it, but no Firefox directory.
        root = os.path.join(self.tmp, "system")
        for directory in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "etc/opt",
                          "etc/chromium/native-messaging-hosts"):
            os.makedirs(os.path.join(root, directory))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        # The directories every Debian system has, held by a package as
        # base-files and others hold them.
        base = os.path.join(self.tmp, "base")
        for directory in ("DEBIAN", "etc", "usr/lib", "usr/share/doc", "usr/share/lintian/overrides", "var/lib"):
            os.makedirs(os.path.join(base, directory))
        with open(os.path.join(base, "DEBIAN/control"), "w") as f:
            f.write("Package: base\nVersion: 1\nArchitecture: all\nMaintainer: nobody <nobody@example.org>\n"
                    "Description: the base directories\n")
        subprocess.run(["dpkg-deb", "--root-owner-group", "--build", base, base + ".deb"], check=True,
                       capture_output=True)
        self.dpkg(root, "--install", base + ".deb")
        os.chmod(os.path.join(root, "etc/opt"), 0o750)
        with open(os.path.join(root, "etc/chromium/native-messaging-hosts/org.other.host.json"), "w") as f:
            f.write("{}\n")

        def system():
            """Every path outside dpkg's database, with its mode and owner."""
            found = {}
            for dirpath, dirnames, filenames in os.walk(root):
                dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) != os.path.join(root, "var/lib/dpkg")]
                for name in dirnames + filenames:
                    path = os.path.join(dirpath, name)
                    info = os.lstat(path)
                    found[os.path.relpath(path, root)] = (info.st_mode, info.st_uid)
            return found

        before = system()
        for removal in ("--purge", "--remove"):
            with self.subTest(removal):
                self.dpkg(root, "--install", debs[0])
                for directory, family in MANIFEST_DIRS.items():
                    link = os.path.join(root, directory, HOST_NAME + ".json")
                    self.assertEqual(os.readlink(link), "/%s/%s.json" % (MANIFESTS, family))
                    with open(root + os.readlink(link)) as f:
                        self.assertEqual(json.load(f)["path"], "/" + LIB + "/lindenmoor-native-host")
                self.dpkg(root, removal, "lindenmoor-native-host")
                after = system()
                if removal == "--remove":
                    # The manifests stay as configuration until a purge; no
                    # browser is pointed at the removed host.
                    self.assertEqual(sorted(set(after) - set(before)),
                                     [MANIFESTS] + sorted("%s/%s.json" % (MANIFESTS, f) for f in MANIFEST_DIRS.values()))
                    self.dpkg(root, "--purge", "lindenmoor-native-host")
                    after = system()
                self.assertEqual(after, before)

    def test_refused_without_both_ids(self):
        for name, text in [("no Firefox ID", "EXTENSION_ID=%s\n" % CHROME_ID),
                           ("bad Chromium ID", "EXTENSION_ID=xyz\nFIREFOX_EXTENSION_ID=%s\n" % FIREFOX_ID)]:
            with self.subTest(name):
                run, debs = self.build(text)
                self.assertEqual(run.returncode, 1)
                self.assertTrue(run.stderr.startswith("build-deb: "), run.stderr)
                self.assertEqual(debs, [])

    @unittest.skipIf(hosttest.sanitized(), "lintian judges the packaged host, not a sanitizer build")
    def test_lintian_is_clean(self):
        if not shutil.which("lintian"):
            self.fail("lintian is missing: scripts/install-deps test installs it")
        run, debs = self.build("EXTENSION_ID=%s\nFIREFOX_EXTENSION_ID=%s\n" % (CHROME_ID, FIREFOX_ID), lintian=True)
        self.assertEqual(run.returncode, 0, run.stdout + run.stderr)
        self.assertIn("lintian found nothing to report", run.stdout)


if __name__ == "__main__":
    hosttest.main()
