"""The content file under faults of the file system: a full disk, an I/O
error at the flush or the rename, or the host killed at any of them, never
leave the page on disk cut short. Each fault is put into the real host with
strace at the very call that writes, flushes or renames the page's new text:
a first run records the calls, a second one fails that call."""

import os
import re
import shutil
import subprocess
import tempfile

import hosttest
from hosttest import frames, page_message, write_hook

STRACE = shutil.which("strace")
OLD_PAGE = b"+++\ntitle = \"old\"\n+++\n" + b"The old page, longer than the new one.\n" * 200
NEW_BODY = "The new page.\n" * 100
CALLS = ("openat", "write", "fsync", "rename", "renameat", "renameat2")
# A line of strace -f: the thread, the call and its arguments.
LINE_RE = re.compile(r"^(\d+) +(\w+)\((.*)$")
TEMPORARY_RE = re.compile(r'^openat\((\d+), "(\.lindenmoor-[0-9a-f]{16}\.tmp)", [^)]*O_CREAT')


class ContentFileFaultTest(hosttest.HostTestCase):
    def setUp(self):
        super().setUp()
        if STRACE is None:
            self.skipTest("strace is missing (scripts/install-deps test installs it)")
        self.repo = self.make_repo()
        self.page = os.path.join(self.repo, "content", "page.md")
        os.makedirs(os.path.dirname(self.page))
        with open(self.page, "wb") as f:
            f.write(OLD_PAGE)
        self.git(self.repo, "add", ".")
        self.git(self.repo, "commit", "-q", "-m", "old page")
        self.mark = os.path.join(self.tmpdir, "hook-saw")
        # The hook publishes whatever the page is when it runs.
        write_hook(self.repo, '#!/bin/sh\ncat "%s" > "%s"\n' % (self.page, self.mark))
        self.stdin = frames(page_message(self.page, self.repo, content=NEW_BODY,
                                         frontmatter='{"title":"new"}'))

    def strace(self, *options, follow=False):
        """Runs the host under strace with the page on its input; follow
        traces the threads the host starts too (and the hook)."""
        with tempfile.NamedTemporaryFile(dir=self.tmp, prefix="strace-", delete=False) as out:
            trace = out.name
        # Unless asked, only the host's first thread is traced (no -f): it
        # writes the page, and the faults must not reach the hook or other
        # threads. The new text is flushed on a thread of its own.
        command = [STRACE, "-qq", "-o", trace, *(["-f"] if follow else []), *options, hosttest.HOST]
        # A sanitized build's leak check cannot run under ptrace.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        run = self.run_host(self.stdin, command=command, timeout=120, env={"ASAN_OPTIONS": asan})
        with open(trace, errors="replace") as f:
            lines = f.readlines()
        os.remove(trace)
        return run, lines

    def ordinals(self):
        """Which call of its kind, in the thread that makes it, writes,
        flushes and renames the page's temporary file (1 for the first such
        call), and whether that thread is the host's first."""
        run, lines = self.strace("-e", "trace=" + ",".join(CALLS), follow=True)
        self.assertEqual(run.returncode, 0, run.stderr)
        calls = [m.groups() for m in map(LINE_RE.match, lines) if m]
        first = calls[0][0]
        counts = {}
        found = {}
        fd = None
        temporary = None
        for thread, name, rest in calls:
            counts[thread, name] = counts.get((thread, name), 0) + 1
            ordinal = (counts[thread, name], thread == first)
            opened = TEMPORARY_RE.match(name + "(" + rest)
            if opened and fd is None:
                temporary = opened.group(2)
                fd = rest.rsplit("= ", 1)[1].split()[0]
            elif fd is not None and name in ("write", "fsync") and re.match(fd + r"[,) ]", rest):
                found.setdefault(name, ordinal)
            elif temporary is not None and name.startswith("rename") and '"%s"' % temporary in rest:
                found.setdefault("rename", (name,) + ordinal)
        self.assertEqual(sorted(found), ["fsync", "rename", "write"], "calls not seen: %r" % found)
        # The hook would be traced too: the page's own calls come before it.
        self.assertTrue(found["write"][1] and found["rename"][2], found)
        # Back to the old page for the runs under a fault.
        self.git(self.repo, "reset", "-q", "--hard", "HEAD~1")
        os.remove(self.mark)
        return found

    def assert_old_page_whole(self):
        with open(self.page, "rb") as f:
            self.assertEqual(f.read(), OLD_PAGE)
        proc = subprocess.run(["git", "-C", self.repo, "fsck", "--strict"], capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        blob = subprocess.run(["git", "-C", self.repo, "cat-file", "blob", "HEAD:content/page.md"],
                              capture_output=True, check=True).stdout
        self.assertEqual(blob, OLD_PAGE)

    def temporary_files(self):
        return [n for n in os.listdir(os.path.dirname(self.page)) if n.startswith(".lindenmoor-")]

    def test_failed_write_flush_or_rename_keeps_the_old_page(self):
        found = self.ordinals()
        rename_call, rename_at, _ = found["rename"]
        cases = [
            ("full disk", "write", found["write"], "ENOSPC",
             "write %s: no space left on device"),
            ("flush fails", "fsync", found["fsync"], "EIO", "fsync %s: input/output error"),
            ("rename fails", rename_call, (rename_at, True), "EIO", "rename %s: input/output error"),
        ]
        for name, call, (ordinal, first_thread), error, line in cases:
            with self.subTest(name):
                # On a thread of its own, the call is that thread's first of
                # its kind: so is every other thread's (the flushes of the
                # commit that follows), which then fail too.
                run, _ = self.strace("-e", "trace=" + call,
                                     "-e", "inject=%s:error=%s:when=%d" % (call, error, ordinal),
                                     follow=not first_thread)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("Write to file failed: " + line % self.page, run.errors())
                self.assert_old_page_whole()
                self.assertEqual(self.temporary_files(), [])
                # The hook published the old page, whole.
                with open(self.mark, "rb") as f:
                    self.assertEqual(f.read(), OLD_PAGE)
                os.remove(self.mark)

    def test_host_killed_while_writing_keeps_the_old_page(self):
        found = self.ordinals()
        rename_call, rename_at, _ = found["rename"]
        for call, (ordinal, first_thread) in (("write", found["write"]), ("fsync", found["fsync"]),
                                              (rename_call, (rename_at, True))):
            with self.subTest(call):
                run, _ = self.strace("-e", "trace=" + call,
                                     "-e", "inject=%s:signal=KILL:when=%d" % (call, ordinal),
                                     follow=not first_thread)
                self.assertNotIn("Chrome native messaging host exited.", run.messages("TRACE"))
                self.assert_old_page_whole()
                self.assertFalse(os.path.exists(self.mark), "the hook ran after the kill")
                # A killed host cannot remove its temporary file; it is a dot
                # file beside the page and the next page does not trip on it.
                for leftover in self.temporary_files():
                    os.remove(os.path.join(os.path.dirname(self.page), leftover))

    def test_the_next_page_after_a_failure_is_written(self):
        found = self.ordinals()
        run, _ = self.strace("-e", "trace=write",
                             "-e", "inject=write:error=ENOSPC:when=%d" % found["write"][0])
        self.assertEqual(run.returncode, 0, run.stderr)
        run = self.run_host(self.stdin)
        self.assertEqual([e for e in run.errors() if "Write to file" in e], [])
        with open(self.page, "rb") as f:
            self.assertTrue(f.read().endswith(NEW_BODY.encode()))
        self.assertEqual(self.git(self.repo, "status", "--porcelain"), "")


if __name__ == "__main__":
    hosttest.main()
