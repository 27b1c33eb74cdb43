"""The frame sender (tools/send-frames): how it cuts pages into parts, that it
waits for each reply the host owes before going on, that its exit status and
output tell of every error the host logged, and a large page sent through the
real host."""

import importlib.machinery
import importlib.util
import json
import os
import subprocess
import sys
import textwrap

import hosttest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TOOL = os.path.join(ROOT, "tools", "send-frames")


def load_tool():
    loader = importlib.machinery.SourceFileLoader("send_frames", TOOL)
    module_spec = importlib.util.spec_from_loader("send_frames", loader)
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    return module


tool = load_tool()

# A stand-in host that insists on the protocol: after a non-final part it
# checks that nothing more arrives until it has answered, and it records
# every body it got.
FAKE_HOST = textwrap.dedent("""\
    #!/usr/bin/env python3
    import json, os, select, struct, sys, time
    record = open(os.environ["FAKE_RECORD"], "a")
    answer = os.environ.get("FAKE_ANSWER", "yes") == "yes"
    stdin, stdout = sys.stdin.buffer, sys.stdout.buffer
    def read_exact(n):
        data = b""
        while len(data) < n:
            chunk = os.read(0, n - len(data))
            if not chunk:
                return data
            data += chunk
        return data
    while True:
        head = read_exact(4)
        if len(head) < 4:
            break
        body = read_exact(struct.unpack("=I", head)[0])
        message = json.loads(body)
        early = bool(select.select([0], [], [], 0.2)[0])
        record.write(json.dumps({"size": len(body), "early": early, "message": message}) + "\\n")
        record.flush()
        reply = None
        if message.get("multipart") and message.get("multipartnext"):
            reply = {"action": "nextMessage", "actionid": message["multipartid"]}
        elif message.get("protocol") == "file":
            reply = {"action": "redirect", "actionid": message.get("publishpath", "")}
        if reply and answer:
            out = json.dumps(reply).encode()
            stdout.write(struct.pack("=I", len(out)) + out)
            stdout.flush()
    """)

# Characters that cost one to six bytes in a JSON string, so that cuts land
# inside escapes and multi-byte sequences unless the splitter is careful.
MIXED = "plain text, \"quoted\" \\ back\tslash\nnew line, é ü € 漢字 🙂 \u0001 <&>\n"


class SplitTest(hosttest.HostTestCase):
    def test_pages_are_cut_into_frames_that_fit(self):
        page = {"hugocontent": "", "hugofrontmatter": "{\"title\":\"T\"}", "filepath": "/r/content/p.md",
                "gitpath": "/r", "publishpath": "/p/", "publish": True, "offline": False, "protocol": "file"}
        cases = [
            ("ascii", "a" * 200000, 65536),
            ("mixed characters", MIXED * 4000, 65536),
            ("small frames", MIXED * 50, 300),
            ("one byte over a frame", "b" * 65536, 65536),
        ]
        for name, content, limit in cases:
            with self.subTest(name):
                message = dict(page, hugocontent=content)
                parts = tool.split_page(message, "id-1", limit)
                self.assertGreater(len(parts), 1)
                for part in parts:
                    self.assertLessEqual(len(tool.encode(part)), limit)
                    self.assertEqual(part["multipartid"], "id-1")
                    self.assertTrue(part["multipart"])
                self.assertEqual("".join(p["hugocontent"] for p in parts), content)
                self.assertEqual([p["multipartnext"] for p in parts], [True] * (len(parts) - 1) + [False])
                final = parts[-1]
                for key in ("hugofrontmatter", "filepath", "gitpath", "publishpath", "publish", "offline", "protocol"):
                    self.assertEqual(final[key], page[key])
                    self.assertNotIn(key, parts[0])
                # Parts are filled up to the limit, less what one character
                # can take; only the one before the final part may hold less,
                # when the final part's other fields leave no room for its piece.
                for part in parts[:-2]:
                    self.assertGreater(len(tool.encode(part)), limit - 7)

    def test_a_page_that_fits_goes_unchanged(self):
        message = {"hugocontent": "x" * 1000, "protocol": "file"}
        self.assertEqual(tool.split_page(message, "id", 65536), [message])

    def test_fields_too_large_for_a_frame_are_refused(self):
        message = {"hugocontent": "x" * 100, "hugofrontmatter": "y" * 70000}
        with self.assertRaises(tool.TooLarge):
            tool.split_page(message, "id", 65536)


class ConversationTest(hosttest.HostTestCase):
    def setUp(self):
        super().setUp()
        self.fake = os.path.join(self.tmp, "fake-host")
        with open(self.fake, "w") as f:
            f.write(FAKE_HOST)
        os.chmod(self.fake, 0o755)
        self.record = os.path.join(self.tmp, "record")

    def send(self, *args, answer=True, timeout=60):
        env = dict(os.environ, FAKE_RECORD=self.record, FAKE_ANSWER="yes" if answer else "no")
        return subprocess.run([sys.executable, TOOL, "--host", self.fake, *args], capture_output=True,
                              env=env, timeout=timeout, text=True)

    def recorded(self):
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def test_each_part_waits_for_next_message(self):
        page = os.path.join(self.tmp, "page.json")
        with open(page, "w") as f:
            json.dump({"hugocontent": MIXED * 3000, "protocol": "file", "publishpath": "/p/"}, f)
        single = json.dumps({"hugocontent": "small", "protocol": "http"})
        run = self.send("--multipart-id", "demo", page, single)
        self.assertEqual(run.returncode, 0, run.stderr)
        got = self.recorded()
        parts = got[:-1]
        self.assertGreaterEqual(len(parts), 3)
        early = [i for i, g in enumerate(got) if g["early"] and g["message"].get("multipartnext")]
        self.assertEqual(early, [], "parts followed before these were answered")
        self.assertTrue(all(g["size"] <= 65536 for g in got))
        self.assertEqual("".join(g["message"]["hugocontent"] for g in parts), MIXED * 3000)
        self.assertEqual(got[-1]["message"], {"hugocontent": "small", "protocol": "http"})
        replies = [json.loads(line) for line in run.stdout.splitlines()]
        expected = [{"action": "nextMessage", "actionid": "demo"}] * (len(parts) - 1)
        self.assertEqual(replies, expected + [{"action": "redirect", "actionid": "/p/"}])

    def test_missing_next_message_stops_the_transfer(self):
        page = os.path.join(self.tmp, "page.json")
        with open(page, "w") as f:
            json.dump({"hugocontent": "z" * 200000}, f)
        run = self.send("--timeout", "0.5", page, answer=False)
        self.assertEqual(run.returncode, 1)
        self.assertIn("no nextMessage reply for part 1", run.stderr)
        self.assertEqual(len(self.recorded()), 1)

    def test_a_redirect_is_waited_for_before_the_next_page(self):
        first = json.dumps({"hugocontent": "one", "protocol": "file", "filepath": "/r/a.md", "publishpath": "/a/"})
        second = json.dumps({"hugocontent": "two", "protocol": "file", "filepath": "/r/b.md", "publishpath": "/b/"})
        run = self.send(first, second)
        self.assertEqual(run.returncode, 0, run.stderr)
        got = self.recorded()
        self.assertEqual([g["message"]["hugocontent"] for g in got], ["one", "two"])
        self.assertFalse(got[0]["early"], "the second page went out before the first one's redirect")
        self.assertEqual([json.loads(line) for line in run.stdout.splitlines()],
                         [{"action": "redirect", "actionid": "/a/"}, {"action": "redirect", "actionid": "/b/"}])

    def test_a_missing_redirect_fails(self):
        page = json.dumps({"hugocontent": "one", "protocol": "file", "filepath": "/r/a.md", "publishpath": "/a/"})
        run = self.send("--timeout", "0.5", page, answer=False)
        self.assertEqual(run.returncode, 1)
        self.assertIn("no redirect reply for message 1 within 0.5 s", run.stderr)

    def test_bad_input_is_refused_before_the_host_starts(self):
        # A file named like inline JSON must not be read in its place.
        with open(os.path.join(self.tmp, "[1,2]"), "w") as f:
            f.write('{"hugocontent": "from the file"}')
        good = '{"hugocontent": "fine"}'
        cases = [
            ("not JSON", [good, "{nope"], "argument 2 ({nope): not valid JSON"),
            ("not an object", [good, good, "-"], "argument 3 (standard input): not a JSON object but an array"),
            ("inline array", ["[1,2]"], "argument 1 ([1,2]): not a JSON object but an array"),
            ("missing file", ["/nonexistent.json"], "argument 1 (/nonexistent.json): cannot read it: No such file"),
            ("bad JSON in a file", [os.path.join(self.tmp, "record-not"), good], "argument 1 ("),
        ]
        with open(os.path.join(self.tmp, "record-not"), "w") as f:
            f.write('{"a": 1,}')
        for name, args, expected in cases:
            with self.subTest(name):
                proc = subprocess.run([sys.executable, TOOL, "--host", self.fake, *args], input="[1]",
                                      capture_output=True, text=True, timeout=30, cwd=self.tmp)
                self.assertEqual(proc.returncode, 2)
                self.assertTrue(proc.stderr.startswith("send-frames: " + expected), proc.stderr)
                self.assertFalse(os.path.exists(self.record))


class RealHostTest(hosttest.HostTestCase):
    def send(self, *messages, tmpdir=None):
        env = dict(os.environ, TMPDIR=tmpdir or self.tmpdir)
        return subprocess.run([sys.executable, TOOL, "--host", hosttest.HOST, "--timeout", "20",
                               *[json.dumps(m) for m in messages]],
                              capture_output=True, text=True, env=env, timeout=120, cwd=self.tmp)

    def test_errors_the_host_logged_fail_the_run(self):
        repo = self.make_repo()
        hosttest.write_hook(repo, "#!/bin/sh\ncat >/dev/null\n")
        # A working tree whose repository directory has no HEAD.
        not_repo = os.path.join(self.tmp, "broken")
        os.makedirs(os.path.join(not_repo, "content"))
        os.makedirs(os.path.join(not_repo, ".git", "objects"))
        cases = [
            ("no repository", hosttest.page(not_repo), ["repository does not exist"]),
            ("front matter no JSON", hosttest.page(repo, hugofrontmatter="title: x"),
             ["Unmarshaling frontmatter JSON failed"]),
            ("page without a content file", hosttest.page(repo, filepath=""), []),
        ]
        log = os.path.join(self.tmpdir, hosttest.LOG_NAME)
        for name, message, expected in cases:
            with self.subTest(name):
                before = hosttest.log_size(self.tmpdir)
                run = self.send(message)
                logged = hosttest.parse_log(hosttest.read_log(self.tmpdir, before))
                errors = ["%s: %s" % (e.level, e.message) for e in logged if e.level == "ERROR"]
                self.assertTrue(errors)
                self.assertEqual(run.returncode, 1, run.stderr)
                self.assertIn("the host logged %d error%s (log: %s):" % (len(errors), "s" * (len(errors) > 1), log),
                              run.stderr)
                printed = [line for line in run.stderr.splitlines() if line.startswith("ERROR: ")]
                self.assertEqual(len(printed), len(errors), run.stderr)
                for text in expected:
                    self.assertIn(text, run.stderr)

    def test_only_this_runs_errors_count(self):
        repo = self.make_repo()
        hosttest.write_hook(repo, "#!/bin/sh\ncat >/dev/null\n")
        with open(os.path.join(self.tmpdir, hosttest.LOG_NAME), "w") as f:
            f.write("ERROR: 2026/01/01 10:00:00 repo_commit.cpp:1: ERROR: an earlier run\n")
        run = self.send(hosttest.page(repo))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotIn("earlier run", run.stderr)
        self.assertEqual(self.git(repo, "show", "HEAD:content/page.md"), '+++\ntitle = "page.md"\n+++\nBody.\n')

    def test_errors_on_standard_error_count_without_a_log(self):
        repo = self.make_repo()
        run = self.send(hosttest.page(repo, hugofrontmatter="[1"), tmpdir=os.path.join(self.tmp, "missing"))
        self.assertEqual(run.returncode, 1, run.stderr)
        self.assertIn("Unable to create and/or open log file.", run.stderr)
        self.assertRegex(run.stderr, r"the host wrote \d+ ERROR lines to its standard error")

    def test_large_page_is_committed_whole(self):
        repo = self.make_repo()
        hosttest.write_hook(repo, "#!/bin/sh\ncat >/dev/null\n")
        os.makedirs(os.path.join(repo, "content"))
        body = MIXED * 3000
        page = {"hugocontent": body, "hugofrontmatter": json.dumps({"title": "Big"}),
                "filepath": os.path.join(repo, "content", "big.md"), "gitpath": repo,
                "publishpath": "/big/", "publish": False, "offline": True, "protocol": "file"}
        page_file = os.path.join(self.tmp, "page.json")
        with open(page_file, "w") as f:
            json.dump(page, f)
        env = dict(os.environ, TMPDIR=self.tmpdir)
        run = subprocess.run([sys.executable, TOOL, "--host", hosttest.HOST, "--timeout", "20",
                              "--multipart-id", "big", page_file],
                             capture_output=True, env=env, timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        replies = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertGreaterEqual(len(replies), 4)
        self.assertEqual(replies[:-1], [{"action": "nextMessage", "actionid": "big"}] * (len(replies) - 1))
        self.assertEqual(replies[-1], {"action": "redirect", "actionid": "/big/"})
        committed = subprocess.run(["git", "-C", repo, "show", "HEAD:content/big.md"], capture_output=True,
                                   check=True).stdout
        self.assertEqual(committed, ("+++\ntitle = \"Big\"\n+++\n" + body).encode())
        self.assertEqual(os.listdir(self.tmpdir), [hosttest.LOG_NAME])

    def test_large_page_with_the_status_reply(self):
        # Its parts ask for the reply too, the last one says how long the
        # page is, and the sender waits for "status", which has no redirect
        # to wait for.
        repo = self.make_repo()
        hosttest.write_hook(repo, "#!/bin/sh\ncat >/dev/null\n")
        body = MIXED * 3000
        page = hosttest.page(repo, name="big.md", content=body, statusreply=1)
        run = subprocess.run([sys.executable, TOOL, "--host", hosttest.HOST, "--timeout", "20",
                              "--multipart-id", "big", "-"], input=json.dumps(page).encode(),
                             capture_output=True, env=dict(os.environ, TMPDIR=self.tmpdir),
                             timeout=120)
        self.assertEqual(run.returncode, 0, run.stderr)
        replies = [json.loads(line) for line in run.stdout.splitlines()]
        self.assertEqual([r["action"] for r in replies[-2:]], ["received", "status"])
        self.assertEqual(replies[-1]["outcome"], "committed", replies[-1])
        self.assertEqual(replies[-1]["commit"], self.git(repo, "rev-parse", "HEAD").strip())
        self.assertEqual(set(r["action"] for r in replies[:-2]), {"nextMessage"})
        self.assertGreaterEqual(len(replies), 4)


if __name__ == "__main__":
    hosttest.main()
