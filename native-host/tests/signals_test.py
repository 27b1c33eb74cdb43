"""A host ended by a signal while it holds files in the repository (the
index lock, the new index, the branch lock, object temporaries, the page's
temporary copy) removes every one of them and ends as the signal would; an
index cut short in place under the host is a failure of its reading."""

import os
import resource
import signal
import sys
import subprocess
import time

import hosttest
from hosttest import frames, page_message as page

NOT_COMMITTED = "Page not committed: "
CUT_UNDER_THE_HOST = " changed under the host: another program cut it short in place while the " \
    "host read it, so nothing is committed from it"
TRIALS = int(os.environ.get("LINDENMOOR_SIGNAL_TRIALS", "40"))
PAGE = os.sysconf("SC_PAGE_SIZE")


def held_files(repo):
    """The files a host holds only for a while, left in repo."""
    found = []
    for d, _, files in os.walk(repo):
        for f in files:
            if f.endswith(".lock") or f.endswith(".lock.new") or f.startswith(("tmp_obj_", "tmp_pack_", "tmp_idx_")) or (
                    f.startswith(".lindenmoor-") and f.endswith(".tmp")):
                found.append(os.path.relpath(os.path.join(d, f), repo))
    return sorted(found)


def no_core_files():
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class SignalCase(hosttest.HostTestCase):
    def start(self, repo, name="page.md", body="Body.\n"):
        os.makedirs(os.path.join(repo, "content"), exist_ok=True)
        proc = subprocess.Popen([os.path.abspath(hosttest.HOST)], stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                env=hosttest.host_environment(self.tmpdir), cwd=self.tmp,
                                preexec_fn=no_core_files)
        self.addCleanup(lambda: proc.poll() is None and proc.kill())
        proc.stdin.write(frames(page(os.path.join(repo, "content", name), repo, body)))
        proc.stdin.close()
        return proc

    @staticmethod
    def wait_for(path, proc, seconds=30):
        """Whether path appeared while proc was still running."""
        deadline = time.monotonic() + seconds
        while not os.path.exists(path):
            if proc.poll() is not None or time.monotonic() > deadline:
                return False
        return True

    def large_index_site(self, name="site"):
        repo = os.path.join(self.tmp, name)
        hosttest.make_large_index_site(repo)
        return repo

    def assertNextPageCommits(self, repo, name):
        run = self.run_host(frames(page(os.path.join(repo, "content", name), repo, "Next.\n")))
        self.assertEqual([m for m in run.errors() if "post-commit" not in m], [])
        self.assertIn("content/" + name, self.git(repo, "ls-tree", "-r", "--name-only", "HEAD"))


class HeldFilesTest(SignalCase):
    def test_first_commit_of_many_directories_stopped_while_the_branch_is_locked(self):
        """A first commit holds a tree object for every directory: the held
        list takes them all and the branch lock besides."""
        template = os.path.join(self.tmp, "template")
        os.makedirs(template)
        self.git(template, "init", "-q", "-b", "main")
        for i in range(400):
            directory = os.path.join(template, "content", "d%03d" % i)
            os.makedirs(directory)
            with open(os.path.join(directory, "p.md"), "w") as f:
                f.write("Page %d.\n" % i)
        self.git(template, "add", ".")
        stopped = 0
        for trial in range(10):
            repo = os.path.join(self.tmp, "site%d" % trial)
            subprocess.run(["cp", "-a", template, repo], check=True)
            proc = self.start(repo)
            if self.wait_for(os.path.join(repo, ".git", "refs", "heads", "main.lock"), proc):
                proc.send_signal(signal.SIGTERM)
            returncode = proc.wait(60)
            self.assertIn(returncode, (0, -signal.SIGTERM))
            self.assertEqual(held_files(repo), [], "trial %d" % trial)
            if returncode == -signal.SIGTERM:
                stopped += 1
                # Without a lock left, the next page finds none in its way.
                self.assertNextPageCommits(repo, "next.md")
                # The 400 pages and the next one; and the stopped page too
                # when its index was in place before the signal came (a first
                # commit holds the whole index).
                committed = set(self.git(repo, "ls-tree", "-r", "--name-only", "HEAD").split())
                expected = {"content/d%03d/p.md" % i for i in range(400)} | {"content/next.md"}
                self.assertIn(committed, (expected, expected | {"content/page.md"}))
        self.assertGreater(stopped, 0, "no SIGTERM reached a host holding the branch lock")

    def test_each_ending_signal_removes_the_held_files(self):
        """Stopping signals and crash signals alike: the files go, and the
        host ends by the signal, as it would have without a handler."""
        repo = self.large_index_site()
        ending = [signal.SIGTERM, signal.SIGPIPE]
        # A sanitizer takes the crash signals for its own report.
        if not hosttest.sanitized():
            ending += [signal.SIGSEGV, signal.SIGBUS, signal.SIGABRT]
        for sig in ending:
            with self.subTest(signal=sig.name):
                for _ in range(TRIALS):
                    proc = self.start(repo, "p-%s.md" % sig.name)
                    if self.wait_for(os.path.join(repo, ".git", "index.lock"), proc):
                        proc.send_signal(sig)
                    returncode = proc.wait(60)
                    self.assertEqual(held_files(repo), [])
                    if returncode != 0:
                        break
                self.assertEqual(returncode, -sig, "no %s reached a host holding the index "
                                 "lock" % sig.name)
        self.git(repo, "fsck", "--no-progress")

    def test_index_cut_short_under_the_host_is_a_failed_read(self):
        """Another program truncates the index in place while the host reads
        it: the host does not crash, commits nothing from what it read, and
        says so; or it had read it whole already and commits as usual."""
        repo = self.large_index_site()
        index = os.path.join(repo, ".git", "index")
        # Cut at a page's start: the bytes of a page that the cut goes
        # through read as zeros, and a reader that stops there (a malformed
        # index) would never touch the pages that are gone.
        cut_at = os.path.getsize(index) // 2 // PAGE * PAGE
        cut = 0
        for trial in range(TRIALS):
            before = self.git(repo, "rev-parse", "HEAD").strip()
            offset = hosttest.log_size(self.tmpdir)
            proc = self.start(repo, "p%02d.md" % trial, "Trial %d.\n" % trial)
            if self.wait_for(os.path.join(repo, ".git", "index.lock"), proc):
                os.truncate(index, cut_at)
            returncode = proc.wait(60)
            self.assertEqual(returncode, 0, "trial %d" % trial)
            errors = [e.message for e in hosttest.parse_log(hosttest.read_log(self.tmpdir, offset))
                      if e.level == "ERROR"]
            said = [m for m in errors if m.startswith(NOT_COMMITTED)]
            if any(CUT_UNDER_THE_HOST in m for m in errors):
                cut += 1
                self.assertEqual(len(said), 1, errors)
            if said:
                self.assertEqual(self.git(repo, "rev-parse", "HEAD").strip(), before)
            else:
                self.assertIn("content/p%02d.md" % trial,
                              self.git(repo, "ls-tree", "-r", "--name-only", "HEAD"))
            self.assertEqual(held_files(repo), [])
            # A whole index again for the next trial.
            os.remove(index)
            self.git(repo, "read-tree", "HEAD")
        print("%d of %d trials cut the index" % (cut, TRIALS), file=sys.stderr)
        self.assertGreater(cut, 0, "no trial cut the index while the host read it")
        self.git(repo, "fsck", "--no-progress")


class KilledHostTest(SignalCase):
    def test_temporary_copy_left_by_a_killed_host_goes_with_a_later_page(self):
        """A host holds its page's temporary copy locked while it writes it:
        another host leaves it alone then, and removes it once the host that
        wrote it was killed."""
        repo = self.make_repo()
        content = os.path.join(repo, "content")
        os.makedirs(content)
        parts = 400  # 24 MB: a while to write
        stream = b"".join(hosttest.frame({"multipart": True, "multipartid": "big",
                                          "multipartnext": True, "hugocontent": "z" * 60000})
                          for _ in range(parts))
        stream += hosttest.frame(page(os.path.join(content, "big.md"), repo, "The end.\n",
                                      multipart=True, multipartid="big", multipartnext=False))
        def temporaries():
            return sorted(n for n in os.listdir(content) if n.startswith(".lindenmoor-"))

        def written_to(name):
            try:
                return os.path.getsize(os.path.join(content, name)) > 0
            except FileNotFoundError:  # it took the page's name
                return False
        for _ in range(TRIALS):
            writer = subprocess.Popen([os.path.abspath(hosttest.HOST)], stdin=subprocess.PIPE,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                      env=hosttest.host_environment(self.tmpdir), cwd=self.tmp)
            self.addCleanup(lambda p=writer: p.poll() is None and p.kill())
            writer.stdin.write(stream)
            writer.stdin.close()
            # Stopped once it writes the copy (it took the lock right after
            # making the file).
            while writer.poll() is None and not any(written_to(n) for n in temporaries()):
                pass
            writer.send_signal(signal.SIGSTOP)
            left = temporaries()
            if left:
                break
            writer.send_signal(signal.SIGCONT)
            writer.wait(60)
        self.assertTrue(left, "no trial stopped the host while it wrote its temporary copy")
        old = time.time() - 60
        os.utime(os.path.join(content, left[0]), (old, old))
        # Another host's page beside it, while the writer is stopped.
        other = os.path.join(self.tmp, "other")
        os.mkdir(other)
        run = self.run_host(frames(page(os.path.join(content, "a.md"), repo)), tmpdir=other)
        self.assertEqual([m for m in run.errors() if "post-commit" not in m], [])
        self.assertEqual(temporaries(), left)
        writer.send_signal(signal.SIGKILL)
        writer.wait(60)
        self.assertEqual(temporaries(), left)
        os.utime(os.path.join(content, left[0]), (old, old))
        run = self.run_host(frames(page(os.path.join(content, "b.md"), repo)), tmpdir=other)
        self.assertEqual(temporaries(), [])
        self.assertIn("Removed %s, a page's temporary copy left by a host that ended before it "
                      "was done" % os.path.join(content, left[0]), run.messages())
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")


if __name__ == "__main__":
    hosttest.main()
