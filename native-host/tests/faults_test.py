"""Faults around the host: full disks, read-only and locked repositories,
corrupt indexes, a browser that goes away, and hooks that misbehave. In every
case nothing is lost, the repository stays `git fsck --strict` clean, and the
next page works once the cause is gone."""

import contextlib
import os
import signal
import struct
import subprocess
import time
import unittest

import hosttest

IS_ROOT = os.geteuid() == 0
ROOT_ONLY = "needs root to mount file systems (CI runs as root)"


def page_message(repo, content="Body.\n", name="page.md", **fields):
    """A single-frame page for content/<name> in repo."""
    return hosttest.page(repo, name=name, content=content, **fields)


def part_message(multipart_id, content, more):
    return {"multipart": True, "multipartid": multipart_id, "multipartnext": more,
            "hugocontent": content}


@contextlib.contextmanager
def mounted(path, *mount_args):
    """Mounts over path for the block; skips the test when mounting is not
    allowed here."""
    proc = subprocess.run(["mount", *mount_args, path], capture_output=True)
    if proc.returncode != 0:
        raise unittest.SkipTest("cannot mount here: %s" % proc.stderr.decode().strip())
    try:
        yield path
    finally:
        subprocess.run(["umount", "-l", path], check=True)


def free_bytes(path):
    info = os.statvfs(path)
    return info.f_bavail * info.f_frsize


def fill(directory, leave):
    """Fills the file system of directory until only about leave bytes are
    free; returns the filler's path."""
    path = os.path.join(directory, "filler")
    with open(path, "wb") as f:
        f.write(b"\0" * max(0, free_bytes(directory) - leave))
    return path


class FaultTestCase(hosttest.HostTestCase):
    def setUp(self):
        super().setUp()
        self.mounts = contextlib.ExitStack()

    def tearDown(self):
        self.mounts.close()  # before the directories below go
        super().tearDown()

    def init_repo(self, path):
        """A repository with one commit at path, which may already exist."""
        os.makedirs(path, exist_ok=True)
        self.git(path, "init", "-q", "-b", "main")
        self.git(path, "config", "user.name", "Test")
        self.git(path, "config", "user.email", "test@example.com")
        with open(os.path.join(path, "README"), "w") as f:
            f.write("site\n")
        self.git(path, "add", "README")
        self.git(path, "commit", "-q", "-m", "initial")
        return path

    def head(self, repo):
        return self.git(repo, "rev-parse", "HEAD").strip()

    def committed(self, repo, path="content/page.md", rev="HEAD"):
        """The committed bytes of path at rev, or None."""
        proc = subprocess.run(["git", "-C", repo, "show", "%s:%s" % (rev, path)],
                              capture_output=True)
        return proc.stdout if proc.returncode == 0 else None

    def assertFsckClean(self, repo):
        proc = subprocess.run(["git", "-C", repo, "fsck", "--strict", "--no-progress"],
                              capture_output=True, text=True)
        self.assertEqual(proc.returncode, 0, proc.stdout + proc.stderr)
        self.assertNotIn("error", proc.stdout + proc.stderr)

    def assertPageCommitted(self, repo, content):
        body = self.committed(repo)
        self.assertIsNotNone(body, "page not in HEAD")
        self.assertTrue(body.endswith(content.encode()), body[-80:])

    def assertNextPageWorks(self, repo, content="Works again.\n"):
        before = self.head(repo)
        run = self.run_host(hosttest.frame(page_message(repo, content)))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotEqual(self.head(repo), before)
        self.assertPageCommitted(repo, content)
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        self.assertFsckClean(repo)

    def assertNoLockLeft(self, repo):
        """No lock file of the host's stays behind after a failed step."""
        git_dir = os.path.join(repo, ".git")
        left = [os.path.join(d, f) for d, _, files in os.walk(git_dir) for f in files
                if f.endswith(".lock")]
        self.assertEqual(left, [])

    def errors_mentioning(self, run, text):
        return [e for e in run.errors() if text in e]


class FullDisk(FaultTestCase):
    """The temporary directory or the site on a small tmpfs that fills up."""

    def setUp(self):
        super().setUp()
        if not IS_ROOT:
            self.skipTest(ROOT_ONLY)
        if hosttest.sanitized() == "tsan":
            self.skipTest("ThreadSanitizer keeps a file of its own in TMPDIR and fills a small disk")

    def test_part_that_does_not_fit_gets_no_reply_and_leaves_nothing(self):
        self.mounts.enter_context(mounted(self.tmpdir, "-t", "tmpfs", "-o", "size=256k", "tmpfs"))
        run = self.run_host(hosttest.frame(part_message("big", "a" * 1000, True)))
        self.assertEqual(run.replies(), [{"action": "nextMessage", "actionid": "big"}])
        spool = os.path.join(self.tmpdir, "lindenmoor_hugocontent_big")
        filler = fill(self.tmpdir, leave=16 * 1024)
        run = self.run_host(hosttest.frame(part_message("big", "b" * 60000, True)))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.replies(), [])
        with open(spool, "rb") as f:
            self.assertEqual(f.read(), b"a" * 1000, "partial part left in the spool file")
        os.remove(filler)
        run = self.run_host(hosttest.frame(part_message("big", "b" * 60000, True)))
        self.assertEqual(run.replies(), [{"action": "nextMessage", "actionid": "big"}])
        self.assertEqual(os.path.getsize(spool), 61000)

    def test_part_that_does_not_fit_gets_the_status_reply_that_asks_for_it(self):
        self.mounts.enter_context(mounted(self.tmpdir, "-t", "tmpfs", "-o", "size=256k", "tmpfs"))
        self.run_host(b"")  # the log file is there
        filler = fill(self.tmpdir, leave=16 * 1024)
        self.addCleanup(lambda: os.path.exists(filler) and os.remove(filler))
        message = dict(part_message("full", "b" * 60000, True), statusreply=1)
        run = self.run_host(hosttest.frame(message))
        self.assertEqual(run.returncode, 0, run.stderr)
        (status,) = run.replies()
        self.assertEqual((status["action"], status["actionid"], status["outcome"], status["written"]),
                         ("status", "full", "notcommitted", False), status)
        self.assertIn("no space left on device", status["reason"])
        self.assertIn("Free space", status["fix"])
        self.assertEqual(status["hook"]["state"], "notstarted")

    def test_page_not_committed_on_a_full_log_disk_is_told_on_standard_error(self):
        """The log's disk is full: the line that the page is not committed
        goes to standard error as well, where the browser keeps it."""
        self.mounts.enter_context(mounted(self.tmpdir, "-t", "tmpfs", "-o", "size=256k", "tmpfs"))
        repo = self.init_repo(os.path.join(self.tmp, "site"))
        # A merge in progress: the page is written but not committed.
        head = self.head(repo)
        with open(os.path.join(repo, ".git", "MERGE_HEAD"), "w") as f:
            f.write(head + "\n")
        self.run_host(b"")  # the log file is there
        fill(self.tmpdir, leave=0)
        # The log's last block too, which the filler did not take.
        with open(os.path.join(self.tmpdir, hosttest.LOG_NAME), "ab", buffering=0) as log:
            with contextlib.suppress(OSError):
                while True:
                    log.write(b"\n")
        run = self.run_host(hosttest.frame(page_message(repo)))
        self.assertEqual(run.returncode, 0, run.stderr)
        stderr = run.stderr.decode()
        self.assertIn("Page not committed: %s (it could not be staged)"
                      % os.path.join(repo, "content", "page.md"), stderr)
        self.assertEqual(self.head(repo), head)

    def site_on_tmpfs(self, size):
        site = os.path.join(self.tmp, "site")
        os.mkdir(site)
        self.mounts.enter_context(mounted(site, "-t", "tmpfs", "-o", "size=%s" % size, "tmpfs"))
        return self.init_repo(site)

    def test_content_file_that_does_not_fit_is_reported(self):
        repo = self.site_on_tmpfs("1m")
        fill(repo, leave=8 * 1024)
        run = self.run_host(hosttest.frame(page_message(repo, "x" * 60000)))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(self.errors_mentioning(run, "no space left on device"), run.errors())
        # The page cut short in the working tree is not what gets committed.
        self.assertTrue(self.errors_mentioning(run, "Add: not staged: the content file"), run.errors())
        self.assertIsNone(self.committed(repo))
        self.assertNoLockLeft(repo)
        os.remove(os.path.join(repo, "filler"))
        self.assertFsckClean(repo)
        self.assertNextPageWorks(repo)

    def test_commit_that_cannot_be_written_leaves_the_repository_as_it_was(self):
        repo = self.site_on_tmpfs("1m")
        before = self.head(repo)
        refs = self.git(repo, "for-each-ref")
        # Room for the content file, none for the objects and the index.
        content = os.urandom(12000).hex()  # does not compress
        fill(repo, leave=28 * 1024)
        run = self.run_host(hosttest.frame(page_message(repo, content)))
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(self.errors_mentioning(run, "no space left on device"), run.errors())
        self.assertEqual(self.head(repo), before)
        self.assertEqual(self.git(repo, "for-each-ref"), refs)
        self.assertNoLockLeft(repo)
        self.assertFsckClean(repo)
        os.remove(os.path.join(repo, "filler"))
        self.assertNextPageWorks(repo)


class DamagedRepository(FaultTestCase):
    def test_corrupt_index_is_reported_and_not_overwritten(self):
        # (A checksum that does not match is no damage that git reads as
        # such: only git fsck verifies it.)
        def bad_version(data):
            return data[:7] + bytes([9]) + data[8:]

        def bad_signature(data):
            return b"DIRX" + data[4:]

        for damage in (bad_version, bad_signature):
            with self.subTest(damage=damage.__name__):
                repo = self.init_repo(os.path.join(self.tmp, damage.__name__))
                index = os.path.join(repo, ".git", "index")
                with open(index, "rb") as f:
                    good = f.read()
                with open(index, "wb") as f:
                    f.write(damage(good))
                before = self.head(repo)
                run = self.run_host(hosttest.frame(page_message(repo)))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertTrue(any("index" in e or "checksum" in e for e in run.errors()),
                                run.errors())
                self.assertEqual(self.head(repo), before)
                with open(index, "rb") as f:
                    self.assertEqual(f.read(), damage(good), "damaged index rewritten")
                with open(index, "wb") as f:
                    f.write(good)
                self.assertNextPageWorks(repo)

    def test_index_shorter_than_its_header_is_refused(self):
        """An index cut short (to nothing, or inside its header) is refused
        as git refuses it: nothing is committed from it, which would delete
        every other file of the site, and the line says what to run."""
        for size in (0, 20, 31):
            with self.subTest(size=size):
                repo = self.init_repo(os.path.join(self.tmp, "site%d" % size))
                os.makedirs(os.path.join(repo, "content"))
                for i in range(100):
                    with open(os.path.join(repo, "content", "p%03d.md" % i), "w") as f:
                        f.write("Page %d.\n" % i)
                self.git(repo, "add", ".")
                self.git(repo, "commit", "-q", "-m", "site")
                index = os.path.join(repo, ".git", "index")
                os.truncate(index, size)
                before = self.head(repo)
                git_status = subprocess.run(["git", "-C", repo, "status"], capture_output=True,
                                            text=True)
                self.assertNotEqual(git_status.returncode, 0)
                self.assertIn("index file smaller than expected", git_status.stderr)
                run = self.run_host(hosttest.frame(page_message(repo, "Refused.\n")))
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(self.head(repo), before)
                self.assertEqual(os.path.getsize(index), size)
                filepath = os.path.join(repo, "content", "page.md")
                errors = [e for e in run.errors() if "post-commit" not in e]
                self.assertEqual(errors, [
                    "ERROR: libgit2 Add: %s: index file smaller than expected. Nothing is "
                    "committed from it: run \"git read-tree HEAD\" in %s to read the index "
                    "anew from HEAD (the files of the working tree stay as they are), then save "
                    "the page again" % (index, repo),
                    "Page not committed: %s (it could not be staged). Save it again once the "
                    "cause above is gone." % filepath])
                self.assertNoLockLeft(repo)
                self.git(repo, "read-tree", "HEAD")
                self.assertEqual(self.git(repo, "status", "--porcelain"), "?? content/page.md\n")
                self.assertNextPageWorks(repo)
                self.assertEqual(len(self.git(repo, "ls-files").split()), 102)

    def test_read_only_objects_directory(self):
        repo = self.init_repo(os.path.join(self.tmp, "site"))
        objects = os.path.join(repo, ".git", "objects")
        before = self.head(repo)
        if IS_ROOT:  # root writes through permission bits; a read-only mount stops it
            with mounted(objects, "--bind", objects):
                subprocess.run(["mount", "-o", "remount,bind,ro", objects], check=True)
                run = self.run_host(hosttest.frame(page_message(repo)))
        else:
            modes = {}
            for dirpath, _, _ in os.walk(objects):
                modes[dirpath] = os.stat(dirpath).st_mode
                os.chmod(dirpath, 0o555)
            try:
                run = self.run_host(hosttest.frame(page_message(repo)))
            finally:
                for dirpath, mode in modes.items():
                    os.chmod(dirpath, mode)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertTrue(self.errors_mentioning(run, objects), run.errors())
        self.assertEqual(self.head(repo), before, "branch moved to a commit never written")
        self.assertNoLockLeft(repo)
        self.assertFsckClean(repo)
        self.git(repo, "reset", "-q")
        self.assertNextPageWorks(repo)


class BrowserGoesAway(FaultTestCase):
    def test_closed_standard_output_ends_host_by_sigpipe_after_commit(self):
        repo = self.init_repo(os.path.join(self.tmp, "site"))
        proc = subprocess.Popen([os.path.abspath(hosttest.HOST)], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=hosttest.host_environment(self.tmpdir))
        proc.stdout.close()  # the browser is gone before the reply
        _, stderr = proc.communicate(hosttest.frame(page_message(repo, "Kept.\n")), timeout=60)
        self.assertEqual(proc.returncode, -signal.SIGPIPE, stderr)
        self.assertPageCommitted(repo, "Kept.\n")
        self.assertFsckClean(repo)

    def test_standard_input_closing_inside_a_frame(self):
        repo = self.init_repo(os.path.join(self.tmp, "site"))
        before = self.head(repo)
        whole = hosttest.frame(page_message(repo))
        for cut in (2, 4, 4 + len(whole) // 2):
            with self.subTest(cut=cut):
                run = self.run_host(hosttest.frame(page_message(repo, "First.\n")) + whole[:cut],
                                    cwd=self.tmp)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.messages()[-2:],
                                 ["Stdin closed.", "Chrome native messaging host exited."])
                self.assertEqual(self.git(repo, "rev-list", "--count", before + "..HEAD"), "1\n")
                self.assertPageCommitted(repo, "First.\n")
                before = self.head(repo)
        self.assertFsckClean(repo)


class UndecodableMessage(FaultTestCase):
    def test_publishes_nothing_in_the_working_directory(self):
        """A body that does not decode comes as an empty record, whose empty
        paths would name the host's working directory. When that is a
        repository, nothing of it may be committed and its hook not run."""
        cwd = self.init_repo(os.path.join(self.tmp, "unrelated"))
        with open(os.path.join(cwd, "private.txt"), "w") as f:
            f.write("not for the site\n")
        marker = os.path.join(self.tmp, "hook-ran")
        hook = os.path.join(cwd, ".git", "hooks", "post-commit")
        with open(hook, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\n" % marker)
        os.chmod(hook, 0o755)
        before = self.head(cwd)
        cut = hosttest.frame(page_message(cwd))
        for body in (struct.pack("<I", len(cut)) + cut[4:40], hosttest.frame(b"{}"),
                     hosttest.frame({"gitpath": cwd, "filepath": 7})):
            with self.subTest(body=body[:40]):
                run = self.run_host(body, cwd=cwd)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertIn("No file path in the message: nothing is published.", run.errors())
                self.assertEqual(self.head(cwd), before)
                self.assertEqual(self.git(cwd, "status", "--porcelain"), "?? private.txt\n")
                self.assertFalse(os.path.exists(marker), "hook of the working directory ran")


HOOKS = {
    # name: (hook script, least and most seconds the host waits for it)
    "killed": ("#!/bin/sh\nkill -KILL $$\n", 0, 1),
    "hangs": ("#!/bin/sh\nsleep 2\necho done\n", 2, 3),
    "closes_input": ("#!/bin/sh\nexec 0<&-\nsleep 0.2\necho closed\n", 0, 1),
    # A child that keeps the output open but stays silent is left behind
    # after a second.
    "forks_child": ("#!/bin/sh\n(sleep 3; echo late child) &\necho parent exits\n", 1, 2),
}


class MisbehavingHooks(FaultTestCase):
    def test_hooks(self):
        for name, (script, least_seconds, most_seconds) in HOOKS.items():
            with self.subTest(hook=name):
                repo = self.init_repo(os.path.join(self.tmp, name))
                hook = os.path.join(repo, ".git", "hooks", "post-commit")
                with open(hook, "w") as f:
                    f.write(script)
                os.chmod(hook, 0o755)
                tmpdir = os.path.join(self.tmp, "tmp-" + name)  # a log of its own
                os.mkdir(tmpdir)
                start = time.monotonic()
                run = self.run_host(hosttest.frames(page_message(repo, "One.\n", "one.md"),
                                                    page_message(repo, "Two.\n", "two.md")),
                                    tmpdir=tmpdir)
                elapsed = time.monotonic() - start
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertEqual(run.replies(), [{"action": "redirect", "actionid": "/one.md"},
                                                 {"action": "redirect", "actionid": "/two.md"}])
                self.assertIsNotNone(self.committed(repo, "content/one.md"))
                self.assertIsNotNone(self.committed(repo, "content/two.md"))
                self.assertGreaterEqual(elapsed, 2 * least_seconds)
                self.assertLess(elapsed, 2 * most_seconds + 1)
                outputs = [m for m in run.messages("TRACE")
                           if m.startswith("Git Hook Combined Output: ")]
                self.assertEqual(len(outputs), 2, run.messages())
                if name == "killed":
                    self.assertEqual(len(self.errors_mentioning(run, "signal: killed")), 2)
                if name == "forks_child":
                    self.assertTrue(all(m.endswith("\nparent exits") for m in outputs), outputs)
                    self.assertEqual(len(self.errors_mentioning(run, "output was cut off")), 2)
                self.assertFsckClean(repo)


if __name__ == "__main__":
    hosttest.main()
