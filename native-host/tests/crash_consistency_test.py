"""One page with one of its opens or existence checks of a file in the
repository failing with EIO, each in turn, made to fail by strace's fault
injection in the host as the browser runs it. Most are the host's own, which
the unit tests' fault file system fails too; the others are libgit2's, which
reads the repository's configuration, references and objects itself, past
the host's file-system seam. After each: the repository is
`git fsck --strict` clean, no temporary file of the host's is left, nor a
lock file that no line names, the next page commits, no page that was
answered without a word that it was not committed is missing from HEAD, nor
one that reached the history reverted, and the page committed before is
kept."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import hosttest

HOST = os.path.abspath(hosttest.HOST)
# The calls failed in turn; libgit2 makes every access(2) of a page, and
# some of its opens.
SYSCALLS = ("openat", "access")
NOT_COMMITTED = "Page not committed: "
LOCK_STAYS = "lock stays behind"
OLD_PAGE = "The page committed before.\n"
WORKERS = 4
CALL_RE = re.compile(r'^(\d+) +(\w+)\((?:AT_FDCWD|\d+), "([^"]*)"|^(\d+) +(\w+)\("([^"]*)"')


def strace_works():
    """Whether strace is installed and allowed to trace here (containers may forbid ptrace)."""
    if not shutil.which("strace"):
        return False
    return subprocess.run(["strace", "-o", os.devnull, "true"], capture_output=True).returncode == 0


def git(repo, *args):
    proc = subprocess.run(["git", "-C", repo, *args], capture_output=True)
    return proc.stdout.decode("utf-8", "replace")


def temporaries(repo):
    """Files the host makes only for a while: object and pack temporaries, the new
    index beside its lock, a content file's temporary."""
    found = []
    for d, _, files in os.walk(repo):
        for f in files:
            if f.startswith(("tmp_obj_", "tmp_pack_", "tmp_idx_")) or f.endswith(".lock.new") or (
                    f.startswith(".lindenmoor-") and f.endswith(".tmp")):
                found.append(os.path.relpath(os.path.join(d, f), repo))
    return sorted(found)


def make_template(directory):
    """A repository with one page committed."""
    repo = os.path.join(directory, "site")
    os.makedirs(os.path.join(repo, "content"))
    for args in (("init", "-q", "-b", "main"), ("config", "user.name", "Test"),
                 ("config", "user.email", "test@example.com")):
        subprocess.run(["git", "-C", repo, *args], check=True)
    with open(os.path.join(repo, "content", "old.md"), "w") as f:
        f.write(OLD_PAGE)
    subprocess.run(["git", "-C", repo, "add", "."], check=True)
    subprocess.run(["git", "-C", repo, "commit", "-q", "-m", "initial"], check=True)
    return repo


def run_page(repo, tmpdir, name, text, strace=()):
    """One page, under strace with the options given; the run, its log
    removed afterwards so that the next run's log is its own."""
    message = hosttest.page(repo, name=name, content=text)
    env = hosttest.host_environment(tmpdir)
    if strace:
        # The leak checker stops the process's threads with ptrace, which a
        # traced process cannot take.
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    proc = subprocess.run([*strace, HOST], input=hosttest.frame(message), capture_output=True,
                          env=env, timeout=120)
    run = hosttest.Run(proc, tmpdir, 0)
    log = os.path.join(tmpdir, hosttest.LOG_NAME)
    if os.path.exists(log):
        os.remove(log)
    return run


def call_points(template, work):
    """(syscall, n, path) for the host's thread's calls of SYSCALLS, numbered
    per syscall as strace numbers them for its injection, that name a file
    in the repository: relative to a directory the host holds open, or under
    the repository. (strace counts each thread's calls apart; the host's
    other threads only flush.)"""
    case = os.path.join(work, "count")
    repo = os.path.join(case, "site")
    shutil.copytree(template, repo, symlinks=True)
    tmpdir = os.path.join(case, "tmp")
    os.mkdir(tmpdir)
    trace = os.path.join(case, "trace")
    run_page(repo, tmpdir, "a.md", "A\n",
             ["strace", "-f", "-qq", "-o", trace, "-e", "trace=" + ",".join(SYSCALLS)])
    points, counts, main = [], {}, None
    with open(trace) as f:
        for line in f:
            m = CALL_RE.match(line)
            if not m:
                continue
            pid, name, path = m.group(1, 2, 3) if m.group(1) else m.group(4, 5, 6)
            main = main or pid
            if pid != main:
                continue
            counts[name] = counts.get(name, 0) + 1
            if not path.startswith("/") or path.startswith(repo + "/"):
                points.append((name, counts[name], os.path.relpath(path, repo)
                               if path.startswith("/") else path))
    shutil.rmtree(case)
    return points


def run_case(template, work, syscall, at):
    """The broken promises of one page whose call at fails."""
    problems = []
    case = os.path.join(work, "%s-%d" % (syscall, at))
    repo = os.path.join(case, "site")
    shutil.copytree(template, repo, symlinks=True)
    tmpdir = os.path.join(case, "tmp")
    os.mkdir(tmpdir)
    base = git(repo, "rev-parse", "HEAD").strip()
    page_a = "Page A at %s %d.\n" % (syscall, at)
    run = run_page(repo, tmpdir, "a.md", page_a, [
        "strace", "-f", "-qq", "-o", os.devnull,
        "-e", "inject=%s:error=EIO:when=%d" % (syscall, at)])
    try:
        answered = any(r.get("action") == "redirect" for r in run.replies())
    except (AssertionError, ValueError):
        answered = False
    errors = run.errors()
    said_not_committed = any(NOT_COMMITTED in m for m in errors)

    fsck = hosttest.fsck_problems(repo)
    if fsck:
        problems.append("fsck: " + fsck[:300])
    left = temporaries(repo)
    if left:
        problems.append("temporaries left: %s" % left)
    locks = hosttest.lock_files(repo)
    if locks and not any(LOCK_STAYS in m for m in errors):
        problems.append("locks left unsaid: %s" % locks)
    for lock in locks:
        os.remove(os.path.join(repo, ".git", lock))

    page_b = "Page B after %s %d.\n" % (syscall, at)
    run_b = run_page(repo, tmpdir, "b.md", page_b)
    if not hosttest.holds(repo, "content/b.md", page_b):
        problems.append("next page not committed: %s" % hosttest.page_errors(run_b)[:3])
    if hosttest.committed(repo, "content/old.md") != OLD_PAGE:
        problems.append("earlier page lost")
    in_head = hosttest.holds(repo, "content/a.md", page_a)
    if answered and not said_not_committed and not in_head:
        problems.append("answered page missing from HEAD")
    history = git(repo, "rev-list", base + "..HEAD").split()
    if not in_head and any(hosttest.holds(repo, "content/a.md", page_a, c) for c in history):
        problems.append("committed page reverted")
    shutil.rmtree(case, ignore_errors=True)
    return problems, said_not_committed


@unittest.skipUnless(strace_works(), "strace is not installed or cannot trace here")
class CrashConsistencyTest(unittest.TestCase):
    def test_a_failed_open_or_check_of_any_repository_file_loses_no_page(self):
        with tempfile.TemporaryDirectory(prefix="lindenmoor-crash-") as work:
            template = make_template(os.path.join(work, "template"))
            points = call_points(template, work)
            # libgit2 opens the configuration, HEAD, the branch and objects.
            opened = {path for name, _, path in points if name == "openat"}
            self.assertTrue({".git/config", ".git/HEAD", ".git/refs/heads/main"} <= opened, points)
            with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
                futures = {(name, at, path): pool.submit(run_case, template, work, name, at)
                           for name, at, path in points}
                outcomes = {point: f.result() for point, f in futures.items()}
            broken = {point: problems for point, (problems, _) in outcomes.items() if problems}
            self.assertEqual(broken, {})
            # The faults did reach the commit: some pages were not committed,
            # and said so.
            self.assertTrue(any(said for _, said in outcomes.values()))


if __name__ == "__main__":
    hosttest.main()
