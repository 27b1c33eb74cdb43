"""The status reply, which a message asks for with its "statusreply" key:
"received" once the host has the whole page, then one "status" that says
what became of it and of the hook; saves that must not overwrite an edit
made on disk; pages sent in parts that must arrive whole. Without the key
every reply is byte for byte what it always was."""

import json
import os
import re
import subprocess

import hosttest
from hosttest import frame, frames, page, write_hook

KEYS = ["action", "actionid", "outcome", "commit", "branch", "time", "merged", "reason", "fix",
        "written", "hook", "file", "log"]
ISO_TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$")
HEADER = '+++\ntitle = "page.md"\n+++\n'
BODY = "".join("line %d\n" % n for n in range(1, 10))


def part(message_id, content, final=False, **fields):
    message = {"multipart": True, "multipartid": message_id, "multipartnext": not final,
               "hugocontent": content}
    message.update(fields)
    return message


def raw_replies(stdout):
    """The reply bodies as bytes, frame by frame."""
    bodies, pos = [], 0
    while pos < len(stdout):
        length = int.from_bytes(stdout[pos:pos + 4], "little")
        bodies.append(stdout[pos + 4:pos + 4 + length])
        pos += 4 + length
    return bodies


class StatusCase(hosttest.HostTestCase):
    def setUp(self):
        super().setUp()
        self.repo = self.make_repo()
        self.path = os.path.join(self.repo, "content", "page.md")
        self.hooked = os.path.join(self.tmp, "hooked")
        write_hook(self.repo, '#!/bin/sh\necho ran >> "%s"\necho rendered\n' % self.hooked)

    def log_path(self):
        return os.path.join(self.tmpdir, hosttest.LOG_NAME)

    def save(self, *messages, **fields):
        """Sends the pages (one page of this repository by default) with the
        status reply asked for; checks "received" and the status reply's
        shape and gives back the status replies and the run."""
        if not messages:
            messages = [page(self.repo, statusreply=1, **fields)]
        run = self.run_host(frames(*messages))
        self.assertEqual(run.returncode, 0, run.stderr)
        replies = run.replies()
        statuses = [r for r in replies if r["action"] == "status"]
        for reply in statuses:
            self.assertEqual([k for k in reply if k != "redirect"], KEYS, reply)
            self.assertEqual(reply["log"], self.log_path())
        return statuses, run

    def hook_runs(self):
        if not os.path.exists(self.hooked):
            return 0
        with open(self.hooked) as f:
            return len(f.read().split())

    def disk(self):
        with open(self.path, "rb") as f:
            return f.read()

    def write_disk(self, text):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        with open(self.path, "w") as f:
            f.write(text)

    def commit_disk(self, text):
        self.write_disk(text)
        self.git(self.repo, "add", "content/page.md")
        self.git(self.repo, "-c", "core.hooksPath=/dev/null", "commit", "-q", "-m", "base")
        return self.blob_of(text)

    def blob_of(self, text):
        return subprocess.run(["git", "hash-object", "--stdin"], input=text.encode(),
                              capture_output=True, check=True).stdout.decode().strip()

    def head(self):
        return self.git(self.repo, "rev-parse", "HEAD").strip()

    def index_bytes(self):
        with open(os.path.join(self.repo, ".git", "index"), "rb") as f:
            return f.read()


class WithoutTheKeyTest(StatusCase):
    def test_replies_are_byte_for_byte_as_before(self):
        # The keys that need "statusreply" change nothing without it: a
        # wrong length is not checked, a changed disk is not compared.
        ignored = {"loadedblob": "0" * 40, "newpage": True, "contentlength": 1, "overwrite": False}
        cases = [
            ("single, file", [page(self.repo)], [b'{"action":"redirect","actionid":"/page.md"}']),
            ("single, http", [page(self.repo, protocol="http")], []),
            ("statusreply 0", [page(self.repo, statusreply=0)],
             [b'{"action":"redirect","actionid":"/page.md"}']),
            ("other keys alone", [page(self.repo, **ignored)],
             [b'{"action":"redirect","actionid":"/page.md"}']),
            ("parts, file", [part("m", "one|"), part("m", "two|"),
                             dict(page(self.repo), **part("m", "three", final=True))],
             [b'{"action":"nextMessage","actionid":"m"}'] * 2 +
             [b'{"action":"redirect","actionid":"/page.md"}']),
            ("parts, http", [part("h", "one|"),
                             dict(page(self.repo, protocol="http"), **part("h", "2", final=True))],
             [b'{"action":"nextMessage","actionid":"h"}']),
        ]
        for name, messages, expected in cases:
            with self.subTest(name):
                self.write_disk("edited on disk\n")
                run = self.run_host(frames(*messages))
                self.assertEqual(raw_replies(run.stdout), expected)
                self.assertNotEqual(self.disk(), b"edited on disk\n")


class OutcomeTest(StatusCase):
    def test_committed_on_every_protocol(self):
        for protocol, redirect in (("file", "/page.md"), ("http", None), ("", None)):
            with self.subTest(protocol=protocol):
                statuses, run = self.save(protocol=protocol, content="Body %s\n" % protocol)
                received = run.replies()[0]
                self.assertEqual(received, {"action": "received", "actionid": "",
                                            "log": self.log_path()})
                (status,) = statuses
                self.assertEqual(status["outcome"], "committed", status)
                self.assertEqual(status["commit"], self.head())
                self.assertEqual(status["branch"], "main")
                self.assertRegex(status["time"], ISO_TIME)
                self.assertEqual((status["merged"], status["written"], status["reason"],
                                  status["fix"]), (False, True, "", ""))
                written = HEADER + "Body %s\n" % protocol
                self.assertEqual(status["file"], {
                    "text": written, "bytes": len(written), "truncated": False,
                    "blob": self.git(self.repo, "rev-parse", "HEAD:content/page.md").strip(),
                    "exists": True})
                self.assertEqual(status.get("redirect"), redirect)
                self.assertEqual(status["hook"], {"state": "exited", "exitcode": 0,
                                                  "output": "rendered\n", "outputbytes": 9,
                                                  "truncated": False})
                self.assertEqual(len(run.replies()), 2)

    def test_detached_head_names_no_branch(self):
        self.git(self.repo, "checkout", "-q", "--detach")
        (status,), _ = self.save()
        self.assertEqual((status["outcome"], status["branch"]), ("committed", "HEAD"))
        self.assertEqual(status["commit"], self.head())

    def test_not_committed_says_why_and_what_to_do(self):
        # Each state keeps the page out of the history; the reply carries the
        # log's lines and a fix that names the way out.
        def merge_in_progress():
            with open(os.path.join(self.repo, ".git", "MERGE_HEAD"), "w") as f:
                f.write(self.head() + "\n")

        def index_locked():
            with open(os.path.join(self.repo, ".git", "index.lock"), "w") as f:
                f.write("another git\n")

        cases = [
            ("merge", merge_in_progress, "a merge is in progress (MERGE_HEAD)", "finish or abort"),
            ("lock", index_locked, "index.lock: file exists", "remove the lock file"),
        ]
        for name, arrange, cause, fix in cases:
            with self.subTest(name):
                before = self.head()
                arrange()
                (status,), run = self.save(content="Body %s\n" % name)
                self.assertEqual(status["outcome"], "notcommitted", status)
                self.assertIn(cause, status["reason"])
                not_committed = [m for m in run.errors() if m.startswith("Page not committed")]
                self.assertEqual(len(not_committed), 1)
                self.assertTrue(status["reason"].endswith(not_committed[0]), status["reason"])
                self.assertIn(fix, status["fix"])
                self.assertTrue(status["written"])
                self.assertEqual(self.disk(), (HEADER + "Body %s\n" % name).encode())
                self.assertEqual((status["commit"], status.get("redirect")), ("", None))
                self.assertEqual(status["hook"]["state"], "exited")
                self.assertEqual(self.head(), before)
                for leftover in ("MERGE_HEAD", "index.lock"):
                    if os.path.exists(os.path.join(self.repo, ".git", leftover)):
                        os.remove(os.path.join(self.repo, ".git", leftover))

    def test_refused_pages(self):
        outside = os.path.join(self.tmp, "outside.md")
        cases = [
            ("outside the tree", [page(self.repo, filepath=outside, statusreply=1)], ""),
            ("no file path", [{"statusreply": 1, "gitpath": self.repo}], ""),
            ("identifier with a slash",
             [dict(page(self.repo, statusreply=1), **part("a/b", "x", final=True))], "a/b"),
            ("part with a slash", [part("a/b", "x", statusreply=1)], None),
        ]
        for name, messages, received in cases:
            with self.subTest(name):
                statuses, run = self.save(*messages)
                replies = run.replies()
                if received is not None:
                    self.assertEqual(replies[0], {"action": "received", "actionid": received,
                                                  "log": self.log_path()})
                (status,) = statuses
                self.assertEqual(replies[-1], status)
                self.assertEqual(status["outcome"], "refused")
                self.assertIn(status["reason"], run.errors())
                self.assertNotEqual(status["fix"], "")
                self.assertEqual((status["written"], status["hook"]), (False, None))
        self.assertFalse(os.path.exists(outside))
        self.assertEqual(self.hook_runs(), 0)


class HookOutcomeTest(StatusCase):
    def test_each_end_of_the_hook(self):
        # 10001 bytes: the last 8192 begin inside a character, which is left out.
        long_tail = "\u00e9" * 5000 + "a"
        cases = [
            ("exit 0", '#!/bin/sh\necho fine\n',
             {"state": "exited", "exitcode": 0, "output": "fine\n", "outputbytes": 5,
              "truncated": False}),
            ("exit 1", '#!/bin/sh\necho "Error: building site" >&2\nexit 1\n',
             {"state": "exited", "exitcode": 1, "output": "Error: building site\n",
              "outputbytes": 21, "truncated": False}),
            ("signal", '#!/bin/sh\necho dying\nkill -TERM $$\n',
             {"state": "signaled", "signal": 15, "output": "dying\n", "outputbytes": 6,
              "truncated": False}),
            ("long output", "#!/bin/sh\nexec python3 -c \"import sys; "
                            "sys.stdout.buffer.write(b'\\xc3\\xa9' * 5000 + b'a')\"\n",
             {"state": "exited", "exitcode": 0, "output": long_tail.encode()[-8191:].decode(),
              "outputbytes": len(long_tail.encode()), "truncated": True}),
        ]
        for name, script, expected in cases:
            with self.subTest(name):
                write_hook(self.repo, script)
                (status,), _ = self.save(content="Body %s\n" % name)
                self.assertEqual(status["outcome"], "committed")
                self.assertEqual(status["hook"], expected)

    def test_hook_that_does_not_start(self):
        hook = os.path.join(self.repo, ".git", "hooks", "post-commit")
        os.chmod(hook, 0o644)
        (status,), _ = self.save()
        self.assertEqual(status["hook"], {"state": "notstarted",
                                          "why": "fork/exec %s: permission denied" % hook,
                                          "output": "", "outputbytes": 0, "truncated": False})
        os.remove(hook)
        (status,), _ = self.save(content="Again.\n")
        self.assertEqual(status["hook"], {"state": "missing", "output": "", "outputbytes": 0,
                                          "truncated": False})
        self.assertEqual(status["outcome"], "committed")


class ConflictSafeSaveTest(StatusCase):
    def setUp(self):
        super().setUp()
        self.base = HEADER + BODY
        self.loaded = self.commit_disk(self.base)

    def test_unchanged_file_is_saved_as_before(self):
        mine = self.base.replace("line 5", "line five")
        (status,), run = self.save(content=BODY.replace("line 5", "line five"),
                                   loadedblob=self.loaded)
        self.assertEqual((status["outcome"], status["merged"]), ("committed", False))
        self.assertEqual(self.disk(), mine.encode())
        message = self.git(self.repo, "log", "-1", "--format=%B", "HEAD").rstrip("\n")
        self.assertTrue(message.endswith("editing via browser..."), message)

    def test_edit_made_on_disk_is_merged(self):
        self.write_disk(self.base.replace("line 1", "line one (on disk)"))
        (status,), run = self.save(content=BODY.replace("line 8", "line eight"),
                                   loadedblob=self.loaded)
        merged = self.base.replace("line 1", "line one (on disk)").replace("line 8", "line eight")
        self.assertEqual((status["outcome"], status["merged"], status["written"]),
                         ("committed", True, True), status)
        self.assertEqual(self.disk(), merged.encode())
        self.assertEqual(self.git(self.repo, "show", "HEAD:content/page.md"), merged)
        message = self.git(self.repo, "log", "-1", "--format=%B", "HEAD")
        self.assertIn("editing via browser...\n\nMerged with the changes made to the file on disk",
                      message)
        self.assertEqual(self.hook_runs(), 1)
        # The reply gives the merge and its blob: the editor takes them, and
        # its next save merges the next edit on disk from there.
        self.assertEqual(status["file"]["text"], merged)
        self.assertEqual(status["file"]["blob"], self.blob_of(merged))
        self.write_disk(merged.replace("line 2", "line two (on disk)"))
        body = merged.removeprefix(HEADER).replace("line 9", "line nine")
        (again,), _ = self.save(content=body, loadedblob=status["file"]["blob"])
        self.assertEqual((again["outcome"], again["merged"]), ("committed", True), again)
        self.assertEqual(self.disk(), merged.replace("line 2", "line two (on disk)")
                         .replace("line 9", "line nine").encode())

    def assert_conflict(self, status, disk_text, reason, hook_runs=0):
        """A conflict leaves the file, the index and the branch as they were,
        and carries the file's text and blob id."""
        self.assertEqual(status["outcome"], "conflict", status)
        self.assertIn(reason, status["reason"])
        self.assertIn("keep yours", status["fix"])
        self.assertEqual((status["written"], status["hook"], status["commit"]), (False, None, ""))
        self.assertEqual(status["file"], {"text": disk_text, "bytes": len(disk_text.encode()),
                                          "truncated": False,
                                          "blob": self.blob_of(disk_text) if disk_text else "",
                                          "exists": bool(disk_text)})
        self.assertEqual(self.hook_runs(), hook_runs)

    def test_changes_that_cannot_be_merged_leave_everything_alone(self):
        on_disk = self.base.replace("line 4", "line 4, as the text editor has it")
        cases = [
            ("overlapping", {"loadedblob": self.loaded}, "the changes overlap"),
            ("base not in the repository", {"loadedblob": "1" * 40}, "cannot be merged with"),
            ("base not a blob id", {"loadedblob": "HEAD"}, "cannot be merged with"),
        ]
        for name, fields, reason in cases:
            with self.subTest(name):
                self.write_disk(on_disk)
                index, head = self.index_bytes(), self.head()
                (status,), run = self.save(content=BODY.replace("line 4", "line 4, from the browser"),
                                           **fields)
                self.assert_conflict(status, on_disk, reason)
                self.assertEqual(self.disk(), on_disk.encode())
                self.assertEqual((self.index_bytes(), self.head()), (index, head))
                self.assertIn(status["reason"], run.errors())
                self.assertEqual(os.listdir(os.path.dirname(self.path)), ["page.md"])

    def test_page_removed_on_disk(self):
        os.remove(self.path)
        (status,), _ = self.save(content="Mine.\n", loadedblob=self.loaded)
        self.assert_conflict(status, "", "removed on disk")
        self.assertFalse(os.path.exists(self.path))

    def test_new_page_that_exists_meanwhile(self):
        self.path = os.path.join(self.repo, "content", "new.md")
        cases = [
            ("no file yet", None, "committed", HEADER.replace("page", "new") + "Mine.\n"),
            ("made meanwhile", "Someone else's.\n", "conflict", "Someone else's.\n"),
        ]
        for name, meanwhile, outcome, on_disk in cases:
            with self.subTest(name):
                if meanwhile is not None:
                    self.write_disk(meanwhile)
                (status,), _ = self.save(page(self.repo, name="new.md", content="Mine.\n",
                                              statusreply=1, newpage=True))
                self.assertEqual(status["outcome"], outcome, status)
                self.assertEqual(self.disk(), on_disk.encode())
        self.assert_conflict(status, "Someone else's.\n", "made on disk meanwhile", hook_runs=1)

    def test_keep_mine_overwrites(self):
        self.write_disk(self.base.replace("line 4", "line 4 on disk"))
        mine = BODY.replace("line 4", "line 4 mine")
        (status,), _ = self.save(content=mine, loadedblob=self.loaded, overwrite=True)
        self.assertEqual((status["outcome"], status["merged"]), ("committed", False))
        self.assertEqual(self.disk(), (HEADER + mine).encode())

    def test_conflicting_file_text_is_cut_to_fit_the_reply(self):
        # Control characters take six bytes each in JSON: a large file of
        # them would make a reply the browser refuses.
        on_disk = "\x01" * (400 << 10)
        self.write_disk(on_disk)
        (status,), run = self.save(content="Mine.\n", loadedblob=self.loaded)
        self.assertEqual(status["outcome"], "conflict")
        self.assertTrue(status["file"]["truncated"])
        self.assertEqual(status["file"]["bytes"], len(on_disk))
        self.assertTrue(on_disk.startswith(status["file"]["text"]))
        self.assertLess(max(len(b) for b in raw_replies(run.stdout)), 800 << 10)


class WholeOrNotWrittenTest(StatusCase):
    def final(self, message_id, content, **fields):
        message = page(self.repo, statusreply=1, **fields)
        message.update(part(message_id, content, final=True))
        return message

    def kept(self):
        return sorted(n for n in os.listdir(self.tmpdir) if n.startswith("lindenmoor_kept_"))

    def test_series_with_a_lost_part_is_not_written(self):
        self.write_disk("as it was\n")
        whole = "one|two|three"
        cases = [
            # (name, parts sent before the last, spool removed, kept aside)
            ("part missing", ["one|"], False, b"one|"),
            ("spool removed", ["one|", "two|"], True, None),
        ]
        for name, parts, removed, kept in cases:
            with self.subTest(name):
                host = self.start_host()
                for piece in parts:
                    host.send(part(name, piece, statusreply=1))
                    self.assertEqual(host.reply(), {"action": "nextMessage", "actionid": name})
                if removed:
                    os.remove(os.path.join(self.tmpdir, "lindenmoor_hugocontent_" + name))
                before = self.kept()
                host.send(self.final(name, "three", contentlength=len(whole)))
                self.assertEqual(host.reply()["action"], "received")
                status = host.reply()
                host.finish()
                self.assertEqual(status["outcome"], "notcommitted", status)
                self.assertIn("parts of it were lost", status["reason"])
                self.assertIn("Save the page again", status["fix"])
                self.assertFalse(status["written"])
                self.assertEqual(status["hook"]["state"], "notstarted")
                self.assertEqual(self.disk(), b"as it was\n")
                new_kept = sorted(set(self.kept()) - set(before))
                if kept is None:
                    self.assertEqual(new_kept, [])
                else:
                    with open(os.path.join(self.tmpdir, new_kept[0]), "rb") as f:
                        self.assertEqual(f.read(), kept)
        self.assertEqual(self.hook_runs(), 0)

    def test_single_message_of_another_length(self):
        self.write_disk("as it was\n")
        message = page(self.repo, content="four", statusreply=1)
        for length in ("5", "3.5", "-4", "1e400"):
            with self.subTest(length=length):
                body = json.dumps(message)[:-1] + ', "contentlength": %s}' % length
                run = self.run_host(frame(body.encode()))
                status = run.replies()[-1]
                self.assertEqual(status["outcome"], "notcommitted", status)
                self.assertIn("it came to 4 bytes", status["reason"])
                self.assertEqual(self.disk(), b"as it was\n")
        (status,), _ = self.save(content="four", contentlength=4)
        self.assertEqual(status["outcome"], "committed")

    def test_whole_series_is_committed(self):
        text = "\u00e9t\u00e9|" * 3
        statuses, run = self.save(part("w", text[:4], statusreply=1),
                                  part("w", text[4:8], statusreply=1),
                                  self.final("w", text[8:], contentlength=len(text.encode())))
        self.assertEqual([r["action"] for r in run.replies()],
                         ["nextMessage", "nextMessage", "received", "status"])
        self.assertEqual(run.replies()[2]["actionid"], "w")
        self.assertEqual((statuses[0]["outcome"], statuses[0]["actionid"]), ("committed", "w"))
        self.assertEqual(self.disk(), (HEADER + text).encode())


if __name__ == "__main__":
    hosttest.main()
