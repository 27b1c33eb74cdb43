"""Hosts committing to one repository at once, and locks of other git
processes: every page's commit lands in the history, a foreign lock file is
waited for a short time and never touched."""

import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import hosttest
from hosttest import frames, page_message

HOSTS = int(os.environ.get("LINDENMOOR_TEST_HOSTS", "4"))
PAGES_PER_HOST = int(os.environ.get("LINDENMOOR_TEST_PAGES", "10"))


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, data):
    with open(path, "w") as f:
        f.write(data)


NOT_COMMITTED = "Page not committed: "

# The load run: hosts started one per page, as the browser starts them, from
# this many workers at once for this long, on a site of this many files.
LOAD_HOSTS = int(os.environ.get("LINDENMOOR_LOAD_HOSTS", "8"))
LOAD_SECONDS = float(os.environ.get("LINDENMOOR_LOAD_SECONDS", "3"))
LOAD_FILES = int(os.environ.get("LINDENMOOR_LOAD_FILES", "1000"))


def make_site(repo, files):
    """A repository whose one commit holds files pages in directories of 100."""
    os.makedirs(repo)
    subprocess.run(["git", "-C", repo, "init", "-q", "-b", "main"], check=True)
    for i in range(files):
        directory = os.path.join(repo, "content", "d%03d" % (i // 100))
        os.makedirs(directory, exist_ok=True)
        with open(os.path.join(directory, "p%05d.md" % i), "w") as f:
            f.write("+++\ntitle = \"%d\"\n+++\nPage %d.\n" % (i, i))
    subprocess.run(["git", "-C", repo, "add", "."], check=True)
    subprocess.run(["git", "-C", repo, "-c", "user.name=Test", "-c", "user.email=t@example.com",
                    "commit", "-q", "-m", "site"], check=True)


class LoadResult:
    def __init__(self):
        self.pages = []  # (name, body, answered, said not committed)
        self.lock = threading.Lock()


def load(repo, work, hosts, seconds):
    """Workers that each start one host per page until the time is up; gives
    the pages sent with what the host answered and logged."""
    result = LoadResult()
    deadline = time.monotonic() + seconds

    def worker(number):
        tmpdir = os.path.join(work, "tmp%d" % number)
        os.makedirs(tmpdir, exist_ok=True)
        log = os.path.join(tmpdir, hosttest.LOG_NAME)
        i = 0
        while time.monotonic() < deadline:
            name = "new/w%02d-%04d.md" % (number, i)
            body = "Worker %d page %d.\n" % (number, i)
            i += 1
            os.makedirs(os.path.join(repo, "content", "new"), exist_ok=True)
            message = page_message(os.path.join(repo, "content", name), repo, body, protocol="file")
            proc = subprocess.run([os.path.abspath(hosttest.HOST)], input=frames(message),
                                  capture_output=True, env=dict(os.environ, TMPDIR=tmpdir),
                                  timeout=300)
            run = hosttest.Run(proc, tmpdir, 0)
            os.remove(log)
            answered = any(r.get("action") == "redirect" for r in run.replies())
            said = any(NOT_COMMITTED in m for m in run.errors())
            with result.lock:
                result.pages.append(("content/" + name, body, answered, said))

    threads = [threading.Thread(target=worker, args=(n,)) for n in range(hosts)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return result


def load_figures(repo, result):
    """(pages sent, answered, said not committed, answered and silently
    missing from HEAD, committed once and missing from HEAD later)."""
    def git(*args):
        return subprocess.run(["git", "-C", repo, *args], capture_output=True, check=True,
                              text=True).stdout
    in_head = set(git("ls-tree", "-r", "--name-only", "HEAD", "content/new").split())
    ever = set(git("log", "--format=", "--name-only", "--diff-filter=A", "HEAD", "--",
                   "content/new").split())
    answered = [p for p in result.pages if p[2]]
    said = [p for p in result.pages if p[3]]
    lost = [p for p in answered if not p[3] and p[0] not in in_head]
    deleted = sorted(ever - in_head)
    return len(result.pages), len(answered), len(said), lost, deleted


class LockCase(hosttest.HostTestCase):
    def errors(self, run):
        """The run's errors but the post-commit hook's: these repositories have none."""
        return hosttest.page_errors(run)

    def run_page(self, repo, name, content="Body.\n"):
        os.makedirs(os.path.join(repo, "content"), exist_ok=True)
        return self.run_host(frames(page_message(os.path.join(repo, "content", name), repo, content)))

    def git_errors(self, run):
        return [m for m in run.errors() if m.startswith("ERROR: libgit2")]

    def files(self, repo, rev="HEAD"):
        return self.git(repo, "ls-tree", "-r", "--name-only", rev).split()

    def fsck(self, repo):
        self.assertIsNone(hosttest.fsck_problems(repo, "--full", "--no-dangling"))

    def lock_files(self, repo):
        return [os.path.join(repo, ".git", lock) for lock in hosttest.lock_files(repo)]


class ConcurrentHostsTest(LockCase):
    def test_every_page_of_every_host_is_in_the_history(self):
        repo = self.make_repo()
        os.makedirs(os.path.join(repo, "content"))
        procs = []
        for host in range(HOSTS):
            tmpdir = os.path.join(self.tmp, "tmp%d" % host)
            os.mkdir(tmpdir)
            stream = frames(*[page_message(os.path.join(repo, "content/h%d-p%02d.md" % (host, i)), repo,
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


class LoadTest(LockCase):
    def test_hosts_started_per_page_at_once_lose_no_page(self):
        """Hosts started one per page from several workers at once for a few
        seconds: every page answered without a word of failure is in HEAD,
        and no committed page is deleted by a later commit."""
        repo = os.path.join(self.tmp, "site")
        make_site(repo, LOAD_FILES)
        result = load(repo, self.tmp, LOAD_HOSTS, LOAD_SECONDS)
        sent, answered, said, lost, deleted = load_figures(repo, result)
        self.assertGreater(sent, LOAD_HOSTS)
        self.assertEqual(answered, sent)
        self.assertEqual(lost, [])
        self.assertEqual(deleted, [])
        self.assertEqual(said, 0, "pages not committed under load")
        self.assertEqual(self.lock_files(repo), [])
        self.fsck(repo)


# Two hosts saving one page at once, trial after trial, on a large index.
SAME_PAGE_TRIALS = int(os.environ.get("LINDENMOOR_SAME_PAGE_TRIALS", "60"))


def same_page_trials(repo, work, trials):
    """Each trial sends the page content/p.md to two hosts at once, each with
    a text of its own. Gives the trials that broke a promise: the page on
    disk is not the one in HEAD, or a text answered without a word of
    failure is in neither of the two commits."""
    def git(*args):
        return subprocess.run(["git", "-C", repo, *args], capture_output=True, text=True)

    filepath = os.path.join(repo, "content", "p.md")
    broken = []
    for trial in range(trials):
        texts = ["Trial %d, host %d.\n" % (trial, h) for h in range(2)]
        procs = []
        for h, text in enumerate(texts):
            tmpdir = os.path.join(work, "same%d" % h)
            os.makedirs(tmpdir, exist_ok=True)
            procs.append((subprocess.Popen(
                [os.path.abspath(hosttest.HOST)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, env=dict(os.environ, TMPDIR=tmpdir)), tmpdir))
        stream = [frames(page_message(filepath, repo, text, protocol="file")) for text in texts]
        for (proc, _), data in zip(procs, stream):
            proc.stdin.write(data)
        for proc, _ in procs:
            proc.stdin.close()
        said = []
        for proc, tmpdir in procs:
            proc.wait(60)
            proc.stdout.close()
            proc.stderr.close()
            run = hosttest.Run(proc, tmpdir, 0)
            os.remove(os.path.join(tmpdir, hosttest.LOG_NAME))
            said.append(any(NOT_COMMITTED in m for m in run.errors()))
        problems = []
        if git("status", "--porcelain", "--", "content/p.md").stdout:
            problems.append("the page on disk differs from HEAD")
        commits = [git("show", "%s:content/p.md" % rev).stdout for rev in ("HEAD", "HEAD~1")]
        for text, not_committed in zip(texts, said):
            if not not_committed and not any(c.endswith("+++\n" + text) for c in commits):
                problems.append("%r is in no commit" % text)
        if problems:
            broken.append((trial, problems))
    return broken


class SamePageTest(LockCase):
    def test_two_hosts_saving_one_page_on_a_large_index(self):
        """The page takes its new text only under the index lock, so the
        page on disk is the one the last commit holds, and each host's text
        is in its own commit."""
        repo = os.path.join(self.tmp, "site")
        hosttest.make_large_index_site(repo, [("content/p.md", "The first text.\n")], "site")
        self.assertGreater(os.path.getsize(os.path.join(repo, ".git", "index")), 2 << 20)
        self.assertEqual(same_page_trials(repo, self.tmp, SAME_PAGE_TRIALS), [])
        self.assertEqual(self.lock_files(repo), [])
        self.assertEqual(int(self.git(repo, "rev-list", "--count", "HEAD")),
                         1 + 2 * SAME_PAGE_TRIALS)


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
        self.assertEqual(errors[0], "ERROR: libgit2 Add: open %s: file exists (another git command "
                         "may be using the repository, or a process that ended left the lock "
                         "behind: when no git command is running there, remove %s)" % (lock, lock))
        self.assertIn("Page not committed: %s (the index lock could not be had; nothing was "
                      "committed). Save it again once the cause above is gone."
                      % os.path.join(repo, "content", "a.md"), run.errors())
        self.assertGreaterEqual(elapsed, 10.0)
        self.assertLess(elapsed, 20.0)
        self.assertEqual(read(lock), "another git process\n")
        # Nothing is committed from an index read without the lock.
        self.assertEqual(self.git(repo, "rev-parse", "HEAD").strip(), before)
        self.assertEqual(self.files(repo), ["README"])

        os.remove(lock)
        run = self.run_page(repo, "b.md")
        self.assertEqual(self.git_errors(run), [])
        self.assertEqual(self.files(repo), ["README", "content/b.md"])
        # The first page stayed on disk, untracked.
        self.assertEqual(self.git(repo, "status", "--porcelain"), "?? content/a.md\n")
        self.fsck(repo)

    def test_index_lock_left_with_the_branch_lock_names_both(self):
        """A host killed in the middle of a commit leaves both locks: the
        line names both, so that one wait tells the user all there is to
        remove."""
        repo = self.make_repo()
        index_lock = os.path.join(repo, ".git", "index.lock")
        branch_lock = os.path.join(repo, ".git", "refs", "heads", "main.lock")
        write(index_lock, "")
        write(branch_lock, "")
        run = self.run_page(repo, "a.md")
        self.assertEqual(self.git_errors(run), [
            "ERROR: libgit2 Add: open %s: file exists (another git command may be using the "
            "repository, or a process that ended left the lock behind: when no git command is "
            "running there, remove %s and %s, which is there too)"
            % (index_lock, index_lock, branch_lock)])
        os.remove(index_lock)
        os.remove(branch_lock)
        run = self.run_page(repo, "b.md")
        self.assertEqual(self.git_errors(run), [])
        self.assertEqual(self.files(repo), ["README", "content/b.md"])

    def test_index_changed_by_another_host_during_the_commit_is_not_overwritten(self):
        """A host that finds the index locked by another host in the middle
        of its commit waits for it, and then commits on top of that commit
        from the index that holds the other page: nothing is deleted."""
        repo = self.make_repo()
        lock = os.path.join(repo, ".git/index.lock")
        os.makedirs(os.path.join(repo, "content"))
        # The other host, frozen while it holds the lock: its staged page is
        # already in the index beside the lock, its branch not yet moved.
        first = subprocess.Popen([os.path.abspath(hosttest.HOST)], stdin=subprocess.PIPE,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 env=dict(os.environ, TMPDIR=self.tmpdir))
        second_tmp = os.path.join(self.tmp, "second")
        os.mkdir(second_tmp)
        self.addCleanup(lambda: first.poll() is None and first.kill())
        write(lock, "")  # holds the first host off until it is stopped
        first.stdin.write(frames(page_message(os.path.join(repo, "content/p.md"), repo, "First.\n")))
        first.stdin.close()
        time.sleep(0.3)
        os.kill(first.pid, signal.SIGSTOP)
        os.remove(lock)
        deadline = time.monotonic() + 5
        while not os.path.exists(lock) and time.monotonic() < deadline:
            os.kill(first.pid, signal.SIGCONT)
            time.sleep(0.0005)
            os.kill(first.pid, signal.SIGSTOP)
        self.assertTrue(os.path.exists(lock), "the first host never took the lock")
        second = subprocess.Popen([os.path.abspath(hosttest.HOST)], stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                  env=dict(os.environ, TMPDIR=second_tmp))
        second.stdin.write(frames(page_message(os.path.join(repo, "content/q.md"), repo, "Second.\n")))
        second.stdin.close()
        # Longer than a host once waited before it committed an index read
        # without the lock.
        time.sleep(2.5)
        os.kill(first.pid, signal.SIGCONT)
        first.wait(30)
        second.wait(30)
        self.assertEqual(self.files(repo), ["README", "content/p.md", "content/q.md"])
        log = self.git(repo, "log", "--format=", "--name-status", "HEAD~2..")
        self.assertNotIn("D\t", log)
        self.assertEqual(self.lock_files(repo), [])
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

        # The next page's commit holds that page alone; the first stays
        # staged until it is saved again.
        os.remove(lock)
        run = self.run_page(repo, "b.md")
        self.assertEqual(self.git_errors(run), [])
        self.assertEqual(self.files(repo), ["README", "content/b.md"])
        self.assertEqual(self.git(repo, "diff", "--cached", "--name-only"), "content/a.md\n")
        run = self.run_page(repo, "a.md")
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
        proc.stdin.write(frames(page_message(os.path.join(repo, "content/a.md"), repo)))
        proc.stdin.close()
        time.sleep(0.7)
        os.rename(branch + ".lock", branch)
        proc.wait(30)
        run = hosttest.Run(proc, self.tmpdir, 0)
        self.assertEqual(self.git_errors(run), [
            "ERROR: libgit2 Commit: cannot lock ref 'refs/heads/main': is at %s but expected %s"
            % (theirs, parent)])
        self.assertEqual(read(branch), theirs + "\n")
        # The page stayed staged; the next commit, on top of theirs, holds
        # the next page alone.
        self.assertEqual(self.git(repo, "diff", "--cached", "--name-only"), "content/a.md\n")
        run = self.run_page(repo, "b.md")
        self.assertEqual(self.git_errors(run), [])
        self.assertEqual(self.git(repo, "rev-parse", "HEAD^").strip(), theirs)
        self.assertEqual(self.files(repo), ["README", "content/b.md"])
        self.assertEqual(self.git(repo, "diff", "--cached", "--name-only"), "content/a.md\n")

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


def measure_load():
    """Prints the figures of one load run with LINDENMOOR_LOAD_* as set."""
    with tempfile.TemporaryDirectory(prefix="lindenmoor-load-") as work:
        repo = os.path.join(work, "site")
        make_site(repo, LOAD_FILES)
        started = time.monotonic()
        result = load(repo, work, LOAD_HOSTS, LOAD_SECONDS)
        elapsed = time.monotonic() - started
        sent, answered, said, lost, deleted = load_figures(repo, result)
        fsck = subprocess.run(["git", "-C", repo, "fsck", "--strict", "--no-progress"],
                              capture_output=True)
        print("%d hosts, %d files, %.0f s: %d pages sent, %d answered, %d said not committed, "
              "%d answered and missing from HEAD, %d committed and deleted later, fsck %s"
              % (LOAD_HOSTS, LOAD_FILES, elapsed, sent, answered, said, len(lost), len(deleted),
                 "clean" if fsck.returncode == 0 else "FAILED"))


if __name__ == "__main__":
    if "--load" in sys.argv:
        measure_load()
    else:
        hosttest.main()
