"""One page under a fault at each of the host's file-system calls in turn
(a SIGTERM or SIGKILL at the call, or the call failing with EIO or ENOSPC),
injected by the fault shim (tools/fault_shim.c) loaded into the host. After
each: the repository is `git fsck --strict` clean, no lock file is left
after a signal the host can catch, the next page commits, and no page that
was answered without a word that it was not committed is missing from HEAD,
nor one that reached the history reverted; and after a failed call or a
caught signal no temporary file of the host's is left behind.

`crash_consistency_test.py --survey` runs every call point with every fault
and prints the figures instead of asserting."""

import concurrent.futures
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import hosttest

SHIM = os.environ.get("LINDENMOOR_FAULT_SHIM") or os.path.join(
    os.path.dirname(__file__), "..", "..", "build", "native-host", "tests", "libfault_shim.so")
# LD_PRELOAD reaches only a host that loads glibc as a shared library: where
# the host is linked static, the build gives a copy linked that way.
HOST = os.path.abspath(os.environ.get("LINDENMOOR_PRELOADABLE_HOST") or hosttest.HOST)
FAULTS = ("term", "kill", "eio", "enospc")
CATCHABLE = ("term",)
ERRORS = ("eio", "enospc")
NOT_COMMITTED = "Page not committed: "
OLD_PAGE = "The page committed before.\n"
WORKERS = 4


def git(repo, *args):
    proc = subprocess.run(["git", "-C", repo, *args], capture_output=True)
    return proc.returncode, proc.stdout.decode("utf-8", "replace"), proc.stderr.decode("utf-8", "replace")


committed = hosttest.committed
holds = hosttest.holds
lock_files = hosttest.lock_files


def temporaries(repo):
    """Files the host makes only for a while: object temporaries, the new
    index beside its lock, a content file's temporary."""
    found = []
    for d, _, files in os.walk(repo):
        for f in files:
            if f.startswith("tmp_obj_") or f.endswith(".lock.new") or (
                    f.startswith(".lindenmoor-") and f.endswith(".tmp")):
                found.append(os.path.relpath(os.path.join(d, f), repo))
    return sorted(found)


def make_template(directory):
    """A repository with one page committed, and the two pages each case
    sends: A (under the fault) and B (the next page)."""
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


def host_env(tmpdir, extra):
    return hosttest.preloaded_environment(tmpdir, extra)


def run_page(repo, tmpdir, name, text, extra=None):
    message = hosttest.page(repo, name=name, content=text)
    proc = subprocess.run([HOST], input=hosttest.frame(message),
                          capture_output=True, env=host_env(tmpdir, extra), timeout=120)
    run = hosttest.Run(proc, tmpdir, 0)
    os.remove(os.path.join(tmpdir, hosttest.LOG_NAME)) if os.path.exists(
        os.path.join(tmpdir, hosttest.LOG_NAME)) else None
    return run


def count_calls(template, work):
    """The number of file-system calls of one page, and their names."""
    repo = os.path.join(work, "count", "site")
    shutil.copytree(template, repo, symlinks=True)
    tmpdir = os.path.join(work, "count", "tmp")
    os.mkdir(tmpdir)
    record = os.path.join(work, "count", "calls")
    run_page(repo, tmpdir, "a.md", "A\n", {"LD_PRELOAD": SHIM, "LINDENMOOR_FAULT_CALLS": record})
    if not os.path.exists(record):
        raise AssertionError("the fault shim did not load into %s: a static executable does not heed "
                             "LD_PRELOAD" % HOST)
    with open(record) as f:
        return [line.split()[1] for line in f]


class Outcome:
    """What one faulted page left behind; problems() lists the broken promises."""

    def __init__(self, at, fault, call):
        self.at, self.fault, self.call = at, fault, call
        self.fsck_error = None
        self.locks = []
        self.temporaries = []
        self.answered = False
        self.said_not_committed = False
        self.next_page_error = None
        self.lost = False       # answered, not said to have failed, not in HEAD
        self.reverted = False   # in the history once, not in HEAD
        self.old_page_lost = False

    def problems(self):
        found = []
        if self.fsck_error:
            found.append("fsck: " + self.fsck_error)
        if self.locks and self.fault in CATCHABLE:
            found.append("locks left: %s" % self.locks)
        # A failed call is a failure path, which cleans up after itself, and
        # a signal the host catches removes what it was writing.
        if self.fault in ERRORS + CATCHABLE and self.temporaries:
            found.append("temporaries left: %s" % self.temporaries)
        if self.next_page_error:
            found.append("next page: " + self.next_page_error)
        if self.lost:
            found.append("answered page missing from HEAD")
        if self.reverted:
            found.append("committed page reverted")
        if self.old_page_lost:
            found.append("earlier page lost")
        return found

    def __repr__(self):
        return "call %d (%s) under %s: %s" % (self.at, self.call, self.fault,
                                              "; ".join(self.problems()) or "fine")


def run_case(template, work, at, fault, call):
    outcome = Outcome(at, fault, call)
    case = os.path.join(work, "%s-%d" % (fault, at))
    repo = os.path.join(case, "site")
    shutil.copytree(template, repo, symlinks=True)
    tmpdir = os.path.join(case, "tmp")
    os.mkdir(tmpdir)
    base = git(repo, "rev-parse", "HEAD")[1].strip()
    page_a = "Page A at call %d under %s.\n" % (at, fault)
    run = run_page(repo, tmpdir, "a.md", page_a,
                   {"LD_PRELOAD": SHIM, "LINDENMOOR_FAULT_AT": str(at), "LINDENMOOR_FAULT": fault})
    try:
        outcome.answered = any(r.get("action") == "redirect" for r in run.replies())
    except (AssertionError, ValueError):
        outcome.answered = False  # a reply cut short by the fault
    outcome.said_not_committed = any(NOT_COMMITTED in m for m in run.errors())

    problems = hosttest.fsck_problems(repo)
    if problems:
        outcome.fsck_error = problems[:300]
    outcome.locks = lock_files(repo)
    outcome.temporaries = temporaries(repo)
    # Nothing can run on SIGKILL: the user removes what the log line names.
    for lock in outcome.locks:
        os.remove(os.path.join(repo, ".git", lock))

    page_b = "Page B after call %d under %s.\n" % (at, fault)
    run_b = run_page(repo, tmpdir, "b.md", page_b)
    if not holds(repo, "content/b.md", page_b):
        outcome.next_page_error = "not committed: %s" % [
            m for m in run_b.errors() if "post-commit" not in m][:3]
    if committed(repo, "content/old.md") != OLD_PAGE:
        outcome.old_page_lost = True
    in_head = holds(repo, "content/a.md", page_a)
    if outcome.answered and not outcome.said_not_committed and not in_head:
        outcome.lost = True
    history = git(repo, "rev-list", base + "..HEAD")[1].split()
    if not in_head and any(holds(repo, "content/a.md", page_a, c) for c in history):
        outcome.reverted = True
    shutil.rmtree(case, ignore_errors=True)
    return outcome


def call_points(calls):
    """Every call point; under a sanitizer, whose host is many times slower,
    every third one of each fault (shifted per fault, so that together they
    still cover every point)."""
    points = []
    step = 3 if hosttest.sanitized() else 1
    for shift, fault in enumerate(FAULTS):
        points += [(at, fault) for at in range(1, len(calls) + 1) if (at + shift) % step == 0]
    return points


def run_all(points, calls, template, work):
    with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
        futures = [pool.submit(run_case, template, work, at, fault, calls[at - 1])
                   for at, fault in points]
        return [f.result() for f in futures]


def shim_missing():
    if not os.path.exists(SHIM):
        return "the fault shim %s is not built" % SHIM
    return None


@unittest.skipIf(shim_missing(), shim_missing())
class CrashConsistencyTest(unittest.TestCase):
    def test_a_fault_at_any_call_loses_no_answered_page(self):
        with tempfile.TemporaryDirectory(prefix="lindenmoor-crash-") as work:
            template = make_template(os.path.join(work, "template"))
            calls = count_calls(template, work)
            self.assertGreater(len(calls), 50, calls)
            outcomes = run_all(call_points(calls), calls, template, work)
            broken = [o for o in outcomes if o.problems()]
            self.assertEqual(broken, [])
            # The faults did reach the commit: some pages were not committed,
            # and said so.
            self.assertTrue(any(o.said_not_committed for o in outcomes))

    def test_a_failed_flush_of_the_moved_branch_says_the_commit_is_made(self):
        """The last flush of a commit is the branch's directory, after the
        branch moved: when it fails, the page is committed and the line
        says that the commit may not survive a power cut."""
        with tempfile.TemporaryDirectory(prefix="lindenmoor-crash-") as work:
            template = make_template(os.path.join(work, "template"))
            calls = count_calls(template, work)
            # The branch's directory is among the last flushes, but the
            # flushing threads' calls interleave differently from run to run:
            # the flushes are tried from the last one back, a few times over,
            # until a run's failed flush is the one that names it.
            flushes = [i for i, name in enumerate(calls, 1) if name == "fsync"]
            for at in list(reversed(flushes)) * 3:
                repo = os.path.join(work, "site")
                tmpdir = os.path.join(work, "tmp")
                shutil.rmtree(repo, ignore_errors=True)
                shutil.rmtree(tmpdir, ignore_errors=True)
                shutil.copytree(template, repo, symlinks=True)
                os.mkdir(tmpdir)
                run = run_page(repo, tmpdir, "a.md", "A\n", {
                    "LD_PRELOAD": SHIM, "LINDENMOOR_FAULT_AT": str(at), "LINDENMOOR_FAULT": "eio"})
                errors = [m for m in run.errors() if "post-commit" not in m]
                if any("/refs/heads: input/output error" in m for m in errors):
                    break
            self.assertTrue(holds(repo, "content/a.md", "A\n"))
            self.assertEqual(len(errors), 1, errors)
            self.assertRegex(errors[0], r"^ERROR: libgit2 Commit: fsync .*/refs/heads: "
                             r"input/output error\. The page .*/content/a\.md is committed, but "
                             r"the branch's move to its commit may not survive a power cut: ")


def survey():
    with tempfile.TemporaryDirectory(prefix="lindenmoor-crash-") as work:
        template = make_template(os.path.join(work, "template"))
        calls = count_calls(template, work)
        points = [(at, fault) for fault in FAULTS for at in range(1, len(calls) + 1)]
        outcomes = run_all(points, calls, template, work)
    print("%d file-system calls per page" % len(calls))
    print("%-7s %5s %12s %11s %9s %10s %9s %9s %6s" % (
        "fault", "runs", "locks left", "temps left", "answered", "said-not", "lost", "reverted",
        "fsck"))
    for fault in FAULTS:
        mine = [o for o in outcomes if o.fault == fault]
        print("%-7s %5d %12d %11d %9d %10d %9d %9d %6d" % (
            fault, len(mine), sum(1 for o in mine if o.locks),
            sum(1 for o in mine if o.temporaries),
            sum(1 for o in mine if o.answered), sum(1 for o in mine if o.said_not_committed),
            sum(1 for o in mine if o.lost), sum(1 for o in mine if o.reverted),
            sum(1 for o in mine if o.fsck_error)))
        for o in mine:
            if o.problems():
                print("   ", o)


if __name__ == "__main__":
    if "--survey" in sys.argv:
        survey()
    else:
        hosttest.main()
