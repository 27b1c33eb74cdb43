"""The host under a real Chromium: a test extension (tests/browser/extension)
sends pages through connectNative and sendNativeMessage, reports what came
back to a loopback HTTP server run here, and the repository is then checked
with the git CLI. The host is installed by make install into a throwaway
HOME, whose Chromium profile reads the manifest the installer wrote. A
Chromium that cannot start fails the test."""

import base64
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import threading
import time

import browsertest
import hosttest

CHROMIUM = browsertest.CHROMIUM
EXTENSION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser", "extension")
PARTS_SOURCE = os.path.join(browsertest.ROOT, "examples", "extension", "src", "parts.js")
HOST_NAME = "com.lindenmoor.native_host"
DEADLINE = 45  # seconds for the browser to run every scenario
PART_LIMIT = 60000  # JSON bytes of one part, under the 64 KiB the host reads whole

# Text that must come through byte for byte: escapes, multi-byte characters,
# characters the browser's JSON writer escapes.
MIXED = "Zeile \"eins\" \\ tab\there, é ü € 漢字 🙂 <b>&amp;</b>\n"


def extension_id(manifest):
    """The ID an unpacked extension gets from its key: the SHA-256 of the
    key's DER bytes, first 32 hex digits, 0-f written as a-p."""
    digest = hashlib.sha256(base64.b64decode(manifest["key"])).hexdigest()[:32]
    return "".join(chr(ord("a") + int(c, 16)) for c in digest)


class ReportServer:
    """Collects the JSON reports the extension posts, on 127.0.0.1 only."""

    def __init__(self):
        self.reports = []
        self.done = threading.Event()
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length", "0"))
                data = json.loads(self.rfile.read(length))
                if data.get("done"):
                    outer.done.set()
                else:
                    outer.reports.append(data)
                self.send_response(204)
                self.send_header("Access-Control-Allow-Origin", "*")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d/report" % self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def page(repo, name, body, title, publish, offline):
    return {"hugocontent": body, "hugofrontmatter": json.dumps({"title": title}),
            "filepath": os.path.join(repo, "content", name + ".md"), "gitpath": repo,
            "publishpath": "/%s/" % name, "publish": publish, "offline": offline, "protocol": "file"}


def expected_file(title, body):
    return ('+++\ntitle = "%s"\n+++\n' % title + body).encode()


class BrowserTest(hosttest.HostTestCase):
    def setUp(self):
        super().setUp()
        self.repo = self.make_repo()
        os.mkdir(os.path.join(self.repo, "content"))
        self.requests = os.path.join(self.tmp, "hook-requests")
        self.hook_cwd = os.path.join(self.tmp, "hook-cwd")
        hook = os.path.join(self.repo, ".git", "hooks", "post-commit")
        with open(hook, "w") as f:
            f.write("#!/bin/sh\n{ cat; printf '\\n'; } >> '%s'\npwd >> '%s'\n" % (self.requests, self.hook_cwd))
        os.chmod(hook, 0o755)
        self.pages = {
            "single": ("Single", MIXED * 20),
            "big": ("Big", MIXED * 5600),  # about 300 KB
            "sent": ("Sent", MIXED * 30),
        }

    def scenarios(self):
        single_title, single_body = self.pages["single"]
        big_title, big_body = self.pages["big"]
        sent_title, sent_body = self.pages["sent"]
        sent = page(self.repo, "sent", sent_body[len(MIXED) * 10:], sent_title, False, False)
        sent.update({"multipart": True, "multipartid": "sent-page", "multipartnext": False})
        return [
            {"name": "single", "mode": "port",
             "page": page(self.repo, "single", single_body, single_title, True, False)},
            {"name": "multipart", "mode": "port", "multipartId": "big-page",
             "page": page(self.repo, "big", big_body, big_title, False, True)},
            # A transfer across two host processes: the first part is
            # spooled by one, the final part completes it in the next.
            {"name": "send", "mode": "send", "messages": [
                {"multipart": True, "multipartid": "sent-page", "multipartnext": True,
                 "hugocontent": sent_body[:len(MIXED) * 10]},
                sent]},
        ]

    def prepare_browser(self, server):
        extension = os.path.join(self.tmp, "extension")
        shutil.copytree(EXTENSION, extension)
        shutil.copy(PARTS_SOURCE, os.path.join(extension, "parts.js"))
        with open(os.path.join(extension, "manifest.json")) as f:
            ext_id = extension_id(json.load(f))
        config = {"report": server.url, "host": HOST_NAME, "partLimit": PART_LIMIT, "replyTimeoutMs": 10000,
                  "scenarios": self.scenarios()}
        with open(os.path.join(extension, "config.json"), "w") as f:
            json.dump(config, f)
        # The profile of a throwaway HOME (named, as headless Chromium takes
        # a temporary one otherwise); make install registers the host there.
        self.home = os.path.join(self.tmp, "home")
        profile = os.path.join(self.home, ".config", "chromium")
        os.makedirs(profile)
        output, self.installed = browsertest.install_host(self.home, {"EXTENSION_ID": ext_id})
        self.assertIn("wrote " + os.path.join(profile, "NativeMessagingHosts", HOST_NAME + ".json"), output)
        return extension, profile

    def run_browser(self, extension, profile, server):
        args = [CHROMIUM, "--headless=new", "--no-first-run", "--no-default-browser-check",
                "--disable-background-networking", "--disable-component-update", "--disable-sync",
                "--disable-default-apps", "--disable-gpu", "--disable-quic",
                "--user-data-dir=" + profile, "--load-extension=" + extension,
                # No name resolves, so that nothing leaves the machine.
                "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1"]
        if os.geteuid() == 0:
            args.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        args.append("about:blank")
        env = dict(os.environ, TMPDIR=self.tmpdir, HOME=self.home)
        env.pop("XDG_CONFIG_HOME", None)
        stderr_path = os.path.join(self.tmp, "chromium-stderr")
        with open(stderr_path, "wb") as stderr:
            browser = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=stderr, stderr=stderr,
                                       start_new_session=True)
        try:
            finished = server.done.wait(DEADLINE)
        finally:
            browsertest.end_process_group(browser)
        with open(stderr_path, "rb") as f:
            self.browser_output = f.read().decode("utf-8", "replace")
        return finished

    def test_pages_through_chromium(self):
        server = ReportServer()
        self.addCleanup(server.close)
        extension, profile = self.prepare_browser(server)
        started = time.monotonic()
        finished = self.run_browser(extension, profile, server)
        elapsed = time.monotonic() - started
        self.assertTrue(finished, "the extension did not finish within %d s; reports %r; browser said:\n%s"
                        % (DEADLINE, server.reports, self.browser_output[-3000:]))
        print("browser ran the scenarios in %.1f s" % elapsed, file=sys.stderr)
        reports = {r["name"]: r for r in server.reports}
        self.assertEqual(sorted(reports), ["multipart", "send", "single"])
        self.check_replies(reports)
        self.check_repository()
        self.check_host_log(reports["multipart"]["parts"])

    def check_replies(self, reports):
        self.assertEqual(reports["single"]["error"], None)
        self.assertEqual(reports["single"]["replies"], [{"action": "redirect", "actionid": "/single/"}])
        multipart = reports["multipart"]
        self.assertEqual(multipart["error"], None)
        self.assertGreaterEqual(multipart["parts"], 5)
        self.assertEqual(multipart["replies"],
                         [{"action": "nextMessage", "actionid": "big-page"}] * (multipart["parts"] - 1)
                         + [{"action": "redirect", "actionid": "/big/"}])
        self.assertEqual(reports["send"]["error"], None)
        self.assertEqual(reports["send"]["responses"], [
            {"response": {"action": "nextMessage", "actionid": "sent-page"}, "error": None},
            {"response": {"action": "redirect", "actionid": "/sent/"}, "error": None}])

    def check_repository(self):
        subjects = self.git(self.repo, "log", "--format=%s", "HEAD~3..HEAD").splitlines()
        self.assertEqual(len(subjects), 3)
        for subject in subjects:
            self.assertTrue(subject.startswith("lindenmoor-ext - "), subject)
        self.assertEqual(self.git(self.repo, "rev-list", "--count", "HEAD"), "4\n")
        for name, (title, body) in self.pages.items():
            path = "content/%s.md" % name
            commits = self.git(self.repo, "log", "--format=%H", "--", path).split()
            self.assertEqual(len(commits), 1, path)
            shown = subprocess.run(["git", "-C", self.repo, "show", "%s:%s" % (commits[0], path)],
                                   capture_output=True, check=True).stdout
            self.assertEqual(shown, expected_file(title, body), path)
        with open(self.requests, "rb") as f:
            self.assertEqual(f.read(), b"lindenmoor-ext publish nope file\n"
                                       b"lindenmoor-ext nope offline file\n"
                                       b"lindenmoor-ext nope nope file\n")
        # The browser starts the installed host in the host's own directory,
        # and the hook runs where the host runs.
        with open(self.hook_cwd) as f:
            self.assertEqual(set(f.read().split()), {os.path.dirname(os.path.realpath(self.installed))})
        leftovers = [n for n in os.listdir(self.tmpdir) if n.startswith("lindenmoor_hugocontent_")]
        self.assertEqual(leftovers, [])

    def check_host_log(self, parts):
        with open(os.path.join(self.tmpdir, hosttest.LOG_NAME), encoding="utf-8") as f:
            entries = hosttest.parse_log(f.read())
        errors = [e.message for e in entries if e.level == "ERROR"]
        self.assertEqual(errors, [])
        sizes = [int(e.message.rsplit(" ", 1)[1]) for e in entries
                 if e.message.startswith("Message size in bytes: ")]
        self.assertEqual(len(sizes), 1 + parts + 2)
        self.assertLess(max(sizes), 65536)
        starts = [e for e in entries if e.message.startswith("Chrome native messaging host started.")]
        self.assertEqual(len(starts), 4, "one host process per port and per sendNativeMessage")


if __name__ == "__main__":
    hosttest.main()
