"""Durability of a commit, checked on the system calls the host makes: every
file that a rename or link puts in place in the git directory was flushed
to disk first, and so was the directory that holds it afterwards."""

import os
import re
import shutil
import subprocess
import unittest

import hosttest
from hosttest import frames, page_message as page

CALL_RE = re.compile(r'^(\d+) +(\w+)\((.*)\) += (-?\d+)')
PATH_RE = re.compile(r'"((?:[^"\\]|\\.)*)"')


UNFINISHED = " <unfinished ...>"
RESUMED_RE = re.compile(r'^(\d+) +<\.\.\. \w+ resumed>(.*)$')


def trace_calls(log_text):
    """(name, arguments, result) for each complete system call of the trace.
    A call that another thread's call interrupted in the trace (its line cut
    at "<unfinished ...>" and ended by "<... resumed>") counts when it ends."""
    calls = []
    unfinished = {}  # thread -> the start of its cut line
    for line in log_text.splitlines():
        if line.endswith(UNFINISHED):
            unfinished[line.split(" ", 1)[0]] = line[:-len(UNFINISHED)]
            continue
        resumed = RESUMED_RE.match(line)
        if resumed and resumed.group(1) in unfinished:
            line = unfinished.pop(resumed.group(1)) + resumed.group(2)
        m = CALL_RE.match(line)
        if m:
            calls.append((m.group(2), m.group(3), int(m.group(4))))
    return calls


def read_text(path):
    with open(path) as f:
        return f.read()


def strace_works():
    """Whether strace is installed and allowed to trace here (containers may forbid ptrace)."""
    if not shutil.which("strace"):
        return False
    return subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True).returncode == 0


@unittest.skipUnless(strace_works(), "strace is not installed or cannot trace here")
class DurabilityTest(hosttest.HostTestCase):
    def traced_page(self, repo, path):
        """The calls of one host run on a page (path relative to repo)."""
        trace = os.path.join(self.tmp, "trace.txt")
        stream = frames(page(os.path.join(repo, path), repo))
        subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e",
                        "trace=openat,open,fsync,fdatasync,rename,renameat,renameat2,link,linkat,close",
                        os.path.abspath(hosttest.HOST)], input=stream, check=True,
                       env=dict(os.environ, TMPDIR=self.tmpdir, ASAN_OPTIONS="detect_leaks=0"),
                       capture_output=True)
        with open(trace) as f:
            return trace_calls(f.read())

    def test_page_left_as_staged_has_its_name_flushed(self):
        # The index holds the page's new text already (a commit undone with
        # reset --soft), so staging changes nothing and the page takes its
        # text only after the commit: its directory is flushed after that.
        repo = self.make_repo()
        os.makedirs(os.path.join(repo, "content"))
        self.traced_page(repo, "content/a.md")
        self.git(repo, "reset", "-q", "--soft", "HEAD~1")
        calls = self.traced_page(repo, "content/a.md")
        renames = [(p, args.split(",", 1)[0]) for p, (name, args, result) in enumerate(calls)
                   if name == "renameat" and result == 0 and args.endswith('"a.md"')]
        self.assertEqual(len(renames), 1, renames)
        page_at, page_directory = renames[0]
        self.assertTrue([p for p, (name, args, result) in enumerate(calls)
                         if name == "fsync" and p > page_at and args == page_directory],
                        "the page's directory was not flushed after its rename")
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        self.assertEqual(self.git(repo, "diff", "HEAD~1", "--name-only"), "content/a.md\n")

    def test_page_takes_its_text_under_the_index_lock(self):
        # Whatever the index's size, the page takes its new text only while
        # the index lock is held, after the text is on the disk, and before
        # the new index, which holds the page as it is under its name.
        for entries in (0, 30000):
            with self.subTest(entries=entries):
                repo = self.make_repo("site%d" % entries)
                git = lambda *args, text: subprocess.run(
                    ["git", "-C", repo, *args], input=text.encode(), capture_output=True,
                    check=True).stdout.decode()
                if entries:
                    blob = git("hash-object", "-w", "--stdin", text="bulk\n").strip()
                    git("update-index", "--index-info", text="".join(
                        "100644 %s\tbulk/f%05d\n" % (blob, i) for i in range(entries)))
                    self.git(repo, "commit", "-qm", "bulk")
                    self.assertGreater(os.path.getsize(os.path.join(repo, ".git/index")), 2 << 20)
                os.makedirs(os.path.join(repo, "content"))
                calls = self.traced_page(repo, "content/a.md")
                open_fds = {}
                flushed = set()
                page_at = None
                for position, (name, args, result) in enumerate(calls):
                    if name in ("openat", "open") and result >= 0:
                        open_fds[result] = PATH_RE.findall(args)[0]
                    elif name == "fsync" and result == 0:
                        flushed.add(open_fds.get(int(args), ""))
                    elif name == "renameat" and result == 0 and args.endswith('"a.md"'):
                        text, page_at = PATH_RE.findall(args)[0], position
                        self.assertIn(text, flushed, "the page took its new text unflushed")
                self.assertIsNotNone(page_at, "the page never took its new text")
                locked_at = min(p for p, (name, args, result) in enumerate(calls)
                                if name == "openat" and result >= 0
                                and args.split(",")[1].strip().endswith('index.lock"'))
                new_index_at = min(p for p, (name, args, result) in enumerate(calls)
                                   if name == "openat" and "index.lock.new" in args)
                placed_at = min(p for p, (name, args, result) in enumerate(calls)
                                if name in ("rename", "renameat", "renameat2")
                                and "index.lock.new" in args)
                self.assertLess(locked_at, page_at)
                self.assertLess(page_at, new_index_at)
                self.assertLess(new_index_at, placed_at)
                self.assertEqual(self.git(repo, "show", "HEAD:content/a.md"),
                                 read_text(os.path.join(repo, "content/a.md")))
                self.assertEqual(self.git(repo, "diff-files", "--name-only", "--", "content"), "")
                self.git(repo, "fsck", "--no-progress")

    def test_everything_put_in_place_was_flushed(self):
        # Loose objects where objects/pack may take no more packs, else one
        # pack of the page's objects.
        for name, packed, limit in (("loose", False, "0"), ("packed", True, "50")):
            with self.subTest(name):
                repo = self.make_repo(name)
                self.git(repo, "config", "gc.autoPackLimit", limit)
                self.check_everything_put_in_place_was_flushed(repo, packed)

    def check_everything_put_in_place_was_flushed(self, repo, packed):
        os.makedirs(os.path.join(repo, "content/new"))
        trace = os.path.join(self.tmp, "trace.txt")
        stream = frames(page(os.path.join(repo, "content/new/a.md"), repo, protocol="file",
                             publishpath="/new/a.md"))
        subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e",
                        "trace=openat,open,fsync,fdatasync,rename,renameat,renameat2,link,linkat,"
                        "close,write", "-e", "write=1", os.path.abspath(hosttest.HOST)],
                       input=stream, check=True,
                       # A sanitized build's leak check cannot run under ptrace.
                       env=dict(os.environ, TMPDIR=self.tmpdir, ASAN_OPTIONS="detect_leaks=0"),
                       capture_output=True)
        with open(trace) as f:
            calls = trace_calls(f.read())
        gitdir = os.path.join(repo, ".git")
        # The reply: the first write to standard output.
        reply_at = min(p for p, (name, args, result) in enumerate(calls)
                       if name == "write" and args.startswith("1,"))

        open_fds = {}      # descriptor -> path
        synced = set()     # paths flushed since they were last written
        placed = []        # (path put in place, position in the trace)
        flushed_at = {}    # path -> position of its first flush
        sources = {}       # path put in place -> the file renamed there
        for position, (name, args, result) in enumerate(calls):
            paths = PATH_RE.findall(args)
            if name in ("openat", "open") and result >= 0:
                open_fds[result] = paths[0]
            elif name in ("fsync", "fdatasync") and result == 0:
                synced.add(open_fds.get(int(args), ""))
                flushed_at.setdefault(open_fds.get(int(args), ""), position)
            elif name == "close":
                open_fds.pop(int(args), None)
            elif name in ("rename", "renameat", "renameat2", "link", "linkat") and result == 0:
                source, target = paths[0], paths[1]
                if target.startswith(gitdir):
                    self.assertIn(source, synced, "%s put in place unflushed" % target)
                    placed.append((target, position))
                    sources[target] = source
        # Each file put in place is followed by a flush of its directory.
        self.assertTrue(any(t.endswith("/refs/heads/main") for t, _ in placed), placed)
        self.assertTrue(any(t.endswith("/.git/index") for t, _ in placed), placed)
        objects = [t for t, _ in placed if "/objects/" in t]
        if packed:
            # The pack, then its index, by which readers find it.
            self.assertEqual([os.path.splitext(t)[1] for t in objects], [".pack", ".idx"], objects)
            listed = self.git(repo, "verify-pack", "-v", objects[1])
            self.assertEqual(len(re.findall(r"^[0-9a-f]{40} (?:blob|tree|commit) ", listed, re.M)),
                             5)  # blob, 3 trees, commit
        else:
            self.assertGreaterEqual(len(objects), 5)  # blob, 3 trees, commit
        for target, position in placed:
            directory = os.path.dirname(target)
            later_dir_syncs = set()
            fds = {}
            for name, args, result in calls[position:]:
                if name in ("openat", "open") and result >= 0:
                    fds[result] = PATH_RE.findall(args)[0]
                elif name == "fsync":
                    later_dir_syncs.add(os.path.normpath(fds.get(int(args), "")))
            self.assertIn(directory, later_dir_syncs, "directory of %s not flushed" % target)
        # Everything is on the disk before the reply says the page is done.
        last_flush = max(p for p, (name, args, result) in enumerate(calls) if name == "fsync")
        self.assertLess(last_flush, reply_at, "a flush came after the reply")
        # The branch moved only after the commit's objects were in place.
        ref_at = [p for t, p in placed if t.endswith("/refs/heads/main")][0]
        self.assertTrue(all(p < ref_at for t, p in placed if "/objects/" in t))
        # The page's new text, the blob, the trees, the commit and the
        # branch's new value reach the disk in one batch: every one of them
        # was flushed before the first object was put in place. The new index
        # holds the page's file under its own name, so it is written once the
        # page has it, and flushed with the objects' directories: before it
        # is put in place, after the first object.
        first_object_at = min(p for t, p in placed if "/objects/" in t)
        index_at = [p for t, p in placed if t.endswith("/.git/index")][0]
        batch = [t for t, _ in placed if "/objects/" in t or t.endswith("/refs/heads/main")]
        for target in batch:
            self.assertLess(flushed_at[sources[target]], first_object_at,
                            "%s flushed after the first object was placed" % target)
        index_source = sources[[t for t, _ in placed if t.endswith("/.git/index")][0]]
        self.assertGreater(flushed_at[index_source], first_object_at)
        page_at, page_directory, text = [
            (p, args.split(",", 1)[0], PATH_RE.findall(args)[0])
            for p, (name, args, result) in enumerate(calls)
            if name == "renameat" and result == 0 and args.endswith('"a.md"')][0]
        self.assertLess(flushed_at[text], first_object_at, "the page's new text flushed late")
        self.assertLess(flushed_at[text], page_at, "the page took its new text unflushed")
        # The page's own directory is flushed once the page has its name,
        # before the index that holds the page is put in place.
        flushes = [p for p, (name, args, result) in enumerate(calls)
                   if name == "fsync" and p > page_at and args == page_directory]
        self.assertTrue(flushes, "the page's directory was not flushed after its rename")
        self.assertLess(flushes[0], index_at)


if __name__ == "__main__":
    hosttest.main()
