"""Hosts committing to one repository at once, and locks of other git
processes: every page's commit lands in the history, a foreign lock file is
waited for a short time and never touched."""

import os
import subprocess
import threading
import time

import hosttest
from hosttest import frames, page_message as page

HOSTS = int(os.environ.get("LINDENMOOR_TEST_HOSTS", "4"))
PAGES_PER_HOST = int(os.environ.get("LINDENMOOR_TEST_PAGES", "10"))


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, data):
    with open(path, "w") as f:
        f.write(data)


HOOK_SOURCES = ("post_commit_hook.cpp", "hook_input.cpp")


class LockCase(hosttest.HostTestCase):
    def errors(self, run):
        """The run's errors but the post-commit hook's: these repositories have none."""
        return [e.message for e in run.entries if e.level == "ERROR" and e.file not in HOOK_SOURCES]

    def run_page(self, repo, name, content="Body.\n"):
        os.makedirs(os.path.join(repo, "content"), exist_ok=True)
        return self.run_host(frames(page(os.path.join(repo, "content", name), repo, content)))

    def git_errors(self, run):
        return [m for m in run.errors() if m.startswith("ERROR: libgit2")]

    def files(self, repo, rev="HEAD"):
        return self.git(repo, "ls-tree", "-r", "--name-only", rev).split()

    def fsck(self, repo):
        proc = subprocess.run(["git", "-C", repo, "fsck", "--full", "--strict", "--no-dangling"],
                              capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode() + proc.stdout.decode())

    def lock_files(self, repo):
        found = []
        for root, _, names in os.walk(os.path.join(repo, ".git")):
            found += [os.path.join(root, n) for n in names if n.endswith(".lock")]
        return found


class ConcurrentHostsTest(LockCase):
    def test_every_page_of_every_host_is_in_the_history(self):
        repo = self.make_repo()
        os.makedirs(os.path.join(repo, "content"))
        procs = []
        for host in range(HOSTS):
            tmpdir = os.path.join(self.tmp, "tmp%d" % host)
            os.mkdir(tmpdir)
            stream = frames(*[page(os.path.join(repo, "content/h%d-p%02d.md" % (host, i)), repo,
                                   "host %d page %d\n" % (host, i)) for i in range(PAGES_PER_HOST)])
            proc = subprocess.Popen([os.path.abspath(hosttest.HOST)], stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                    env=dict(os.environ, TMPDIR=tmpdir))
            procs.append((proc, stream, tmpdir))
        # Feed all hosts at once, so their pages interleave.
        feeders = [threading.Thread(target=p.communicate, args=(s,)) for p, s, _ in procs]
        for t in feeders:
            t.start()
        for t in feeders:
            t.join(300)
        for proc, _, tmpdir in procs:
            self.assertEqual(proc.returncode, 0)
            run = hosttest.Run(proc, tmpdir, 0)
            self.assertEqual(self.errors(run), [])

        total = HOSTS * PAGES_PER_HOST
        self.assertEqual(int(self.git(repo, "rev-list", "--count", "HEAD")), total + 1)
        self.assertEqual(self.git(repo, "rev-list", "--min-parents=2", "HEAD"), "")
        added = self.git(repo, "log", "--format=", "--name-only", "--diff-filter=A", "HEAD~%d.." % total)
        self.assertEqual(sorted(added.split()),
                         sorted("content/h%d-p%02d.md" % (h, i) for h in range(HOSTS)
                                for i in range(PAGES_PER_HOST)))
        self.assertEqual(len(self.files(repo)), total + 1)
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        self.assertEqual(self.lock_files(repo), [])
        self.fsck(repo)


class ForeignLockTest(LockCase):
    def test_held_index_lock_is_waited_for_then_left_alone(self):
        repo = self.make_repo()
        lock = os.path.join(repo, ".git/index.lock")
        write(lock, "another git process\n")
        before = self.git(repo, "rev-parse", "HEAD").strip()
        started = time.monotonic()
        run = self.run_page(repo, "a.md")
        elapsed = time.monotonic() - started
        errors = self.git_errors(run)
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].startswith("ERROR: libgit2 Add: open %s: file exists" % lock), errors)
        self.assertGreaterEqual(elapsed, 2.0)
        self.assertLess(elapsed, 10.0)
        self.assertEqual(read(lock), "another git process\n")
        # The commit is still made, from the index as it stands.
        self.assertEqual(self.git(repo, "rev-parse", "HEAD^").strip(), before)
        self.assertEqual(self.files(repo), ["README"])

        os.remove(lock)
        run = self.run_page(repo, "b.md")
        self.assertEqual(self.git_errors(run), [])
        self.assertEqual(self.files(repo), ["README", "content/b.md"])
        # The first page stayed on disk, untracked, as the failed staging left it.
        self.assertEqual(self.git(repo, "status", "--porcelain"), "?? content/a.md\n")
        self.fsck(repo)

    def test_held_branch_lock_fails_the_commit_and_keeps_the_page_staged(self):
        repo = self.make_repo()
        lock = os.path.join(repo, ".git/refs/heads/main.lock")
        write(lock, "another git process\n")
        before = read(os.path.join(repo, ".git/refs/heads/main"))
        run = self.run_page(repo, "a.md")
        errors = self.git_errors(run)
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].startswith("ERROR: libgit2 Commit: open %s: file exists" % lock), errors)
        self.assertEqual(read(lock), "another git process\n")
        self.assertEqual(read(os.path.join(repo, ".git/refs/heads/main")), before)
        self.assertEqual(self.git(repo, "diff", "--cached", "--name-only"), "content/a.md\n")

        os.remove(lock)
        run = self.run_page(repo, "b.md")
        self.assertEqual(self.git_errors(run), [])
        self.assertEqual(self.files(repo), ["README", "content/a.md", "content/b.md"])
        self.assertEqual(self.lock_files(repo), [])
        self.fsck(repo)

    def test_branch_moved_while_waiting_is_not_overwritten(self):
        # Another git process holds the branch lock and moves the branch
        # before letting go: the host's commit no longer has the branch's
        # commit as parent and must not replace it.
        repo = self.make_repo()
        parent = self.git(repo, "rev-parse", "HEAD").strip()
        theirs = self.git(repo, "commit-tree", "-p", parent, "-m", "theirs", "HEAD^{tree}").strip()
        branch = os.path.join(repo, ".git/refs/heads/main")
        write(branch + ".lock", theirs + "\n")
        os.makedirs(os.path.join(repo, "content"))
        proc = subprocess.Popen([os.path.abspath(hosttest.HOST)], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, env=dict(os.environ, TMPDIR=self.tmpdir))
        proc.stdin.write(frames(page(os.path.join(repo, "content/a.md"), repo)))
        proc.stdin.close()
        time.sleep(0.7)
        os.rename(branch + ".lock", branch)
        proc.wait(30)
        run = hosttest.Run(proc, self.tmpdir, 0)
        self.assertEqual(self.git_errors(run), [
            "ERROR: libgit2 Commit: cannot lock ref 'refs/heads/main': is at %s but expected %s"
            % (theirs, parent)])
        self.assertEqual(read(branch), theirs + "\n")
        # The page stayed staged and goes into the next commit, on top of theirs.
        run = self.run_page(repo, "b.md")
        self.assertEqual(self.git_errors(run), [])
        self.assertEqual(self.git(repo, "rev-parse", "HEAD^").strip(), theirs)
        self.assertEqual(self.files(repo), ["README", "content/a.md", "content/b.md"])

    def test_lock_released_within_the_wait_is_taken(self):
        repo = self.make_repo()
        lock = os.path.join(repo, ".git/index.lock")
        write(lock, "")
        remover = threading.Timer(0.5, os.remove, args=(lock,))
        remover.start()
        run = self.run_page(repo, "a.md")
        remover.join()
        self.assertEqual(self.git_errors(run), [])
        self.assertEqual(self.files(repo), ["README", "content/a.md"])


if __name__ == "__main__":
    hosttest.main()
