"""Where a page may be written: hostile file paths through the real host
against a real repository change nothing at all (neither outside the working
tree nor under .git), are refused with one line, and get no commit, no hook
and no reply; the ordinary pages beside them still work."""

import hashlib
import json
import os
import stat
import subprocess

import hosttest
from hosttest import frame, frames, page_message, write_hook

REFUSED = "Refused the page %s: %s; nothing is written, committed or published"
IN_GIT = "it lies inside a .git directory, which belongs to the repository"
REPAIRED = ("its path did not decode cleanly (bytes that are not UTF-8, or a lone surrogate "
            "escape, became U+FFFD), so it is not the path that was sent")
OLD_PAGE = b"+++\ntitle = \"old\"\n+++\nThe old page.\n"
# A FIFO page bigger than a pipe holds: writing it would block for good.
BIG = 100 * 1024
TIMEOUT = 30


def snapshot(top, skip):
    """Everything below top but the directory skip: per path its kind, mode,
    owner, inode, size, modification time, and its content's or link's hash."""
    state = {}
    for dirpath, dirnames, filenames in os.walk(top):
        dirnames[:] = [d for d in dirnames if os.path.join(dirpath, d) != skip]
        for name in [""] + dirnames + filenames:
            path = os.path.join(dirpath, name) if name else dirpath
            info = os.lstat(path)
            digest = None
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as f:
                    digest = hashlib.sha1(f.read()).hexdigest()
            elif stat.S_ISLNK(info.st_mode):
                digest = os.readlink(path)
            state[os.path.relpath(path, top)] = (info.st_mode, info.st_uid, info.st_ino,
                                                 info.st_size, info.st_mtime_ns, digest)
    return state


def raw_page(filepath, gitpath, protocol="file"):
    """A page message built from bytes, so that its paths may hold bytes that
    are not UTF-8 (which no JSON encoder writes)."""
    def text(value):
        if isinstance(value, bytes):
            return b'"' + value + b'"'
        return json.dumps(value).encode()
    fields = {b"filepath": filepath, b"gitpath": gitpath, b"hugocontent": "Body.\n",
              b"hugofrontmatter": '{"title":"new"}', b"publishpath": "/p", b"protocol": protocol}
    return b"{" + b",".join(text(k) + b":" + text(v) for k, v in fields.items()) + b"}"


class SiteCase(hosttest.HostTestCase):
    """A site with a committed page, an ignored secret, a link to a page
    outside and a link to a directory outside, a FIFO where a page could be,
    and a hook that leaves a mark in the temporary directory."""

    def setUp(self):
        super().setUp()
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(self.outside)
        self.write(os.path.join(self.outside, "outside.txt"), b"outside\n")
        self.write(os.path.join(self.outside, "content", "page.md"), b"not the site's\n")
        self.repo = self.make_repo()
        self.write(self.path("content/page.md"), OLD_PAGE)
        self.write(self.path(".gitignore"), b"*.env\n")
        self.write(self.path("secret.env"), b"token\n")
        os.makedirs(self.path("content/a/b/c"))
        self.write(self.path("content/a/b/c/deep.md"), OLD_PAGE)
        os.symlink("../../outside/outside.txt", self.path("content/about.md"))
        os.symlink(self.outside, self.path("content/posts"))
        self.git(self.repo, "add", ".")
        self.git(self.repo, "commit", "-q", "-m", "site")
        os.mkfifo(self.path("content/fifo.md"))
        self.mark = os.path.join(self.tmpdir, "hook-ran")
        write_hook(self.repo, '#!/bin/sh\necho ran >> "%s"\n' % self.mark)

    def path(self, relative):
        return os.path.join(self.repo, relative)

    @staticmethod
    def write(path, data):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)

    def read(self, relative):
        with open(self.path(relative), "rb") as f:
            return f.read()

    def hook_ran(self):
        return os.path.exists(self.mark)

    def fsck(self):
        proc = subprocess.run(["git", "-C", self.repo, "fsck", "--full", "--strict"],
                              capture_output=True)
        return proc.returncode, proc.stdout + proc.stderr

    def status(self):
        return self.git(self.repo, "--no-optional-locks", "status", "--porcelain",
                        "--untracked-files=all")

    def blob(self, relative):
        return subprocess.run(["git", "-C", self.repo, "cat-file", "blob", "HEAD:" + relative],
                              capture_output=True, check=True).stdout


class HostilePathTest(SiteCase):
    def rows(self):
        """(name, input frames, cwd, the path the line names, the reason)."""
        repo, tmp = self.repo, self.tmp
        outside = os.path.join(tmp, "outside.md")
        spooled = [frame({"multipart": True, "multipartid": "fifo", "multipartnext": True,
                          "hugocontent": "x" * (BIG // 2)})] * 2
        fifo = self.path("content/fifo.md")
        fifo_final = dict(page_message(fifo, repo, content="end", protocol="file"),
                          multipart=True, multipartid="fifo", multipartnext=False)
        linked_dir = self.path("content/posts")

        def single(filepath, gitpath=repo):
            return frames(page_message(filepath, gitpath, protocol="file"))

        return [
            (".git/config", single(self.path(".git/config")), None, self.path(".git/config"),
             IN_GIT),
            (".git/HEAD", single(self.path(".git/HEAD")), None, self.path(".git/HEAD"), IN_GIT),
            (".GIT/config", single(self.path(".GIT/config")), None, self.path(".GIT/config"),
             IN_GIT),
            ("content/../.git/index", single(self.path("content/../.git/index")), None,
             self.path("content/../.git/index"), IN_GIT),
            ("a working tree inside .git", single(self.path(".git/hooks/post-commit"),
                                                  self.path(".git")), None,
             self.path(".git/hooks/post-commit"),
             "its working tree %s lies inside a .git directory" % self.path(".git")),
            ("../outside.md", single(self.path("../outside.md")), None,
             self.path("../outside.md"), "it lies outside the working tree " + repo),
            ("absolute path outside", single(os.path.join(self.outside, "outside.txt")), None,
             os.path.join(self.outside, "outside.txt"), "it lies outside the working tree " + repo),
            ("relative path from the host's directory",
             single("content/page.md"), self.outside, "content/page.md",
             "it lies outside the working tree " + repo),
            ("symbolic-link page", single(self.path("content/about.md")), None,
             self.path("content/about.md"), "it is a symbolic link, not a regular file"),
            ("symbolic-link directory on the way", single(os.path.join(linked_dir, "new.md")),
             None, os.path.join(linked_dir, "new.md"),
             "the way to it passes %s, which is a symbolic link, not a directory" % linked_dir),
            ("the working tree itself", single(repo), None, repo, "it is the working tree itself"),
            ("the working tree with a slash", single(repo + "/"), None, repo + "/",
             "it is the working tree itself"),
            ("a directory", single(self.path("content")), None, self.path("content"),
             "it is a directory, not a regular file"),
            ("a FIFO with a page over 64 KiB", b"".join(spooled) + frame(fifo_final), None, fifo,
             "it is a FIFO, not a regular file"),
            ("a device", single(self.path("content/null.md")), None, self.path("content/null.md"),
             "it is a character device, not a regular file"),
            ("invalid UTF-8 in the file path",
             frame(raw_page(self.path("content/p").encode() + b"\xff.md", repo.encode())), None,
             self.path("content/p") + "\ufffd.md", REPAIRED),
            ("a lone surrogate in the working tree path",
             frame(raw_page(self.path("content/page.md"), repo.encode() + b"\\udc80")), None,
             self.path("content/page.md"), REPAIRED),
        ]

    def test_hostile_paths_change_nothing(self):
        # The repaired path names an existing page, which must stay as it is.
        self.write(self.path("content/p\ufffd.md"), OLD_PAGE)
        can_mknod = os.geteuid() == 0
        if can_mknod:
            os.mknod(self.path("content/null.md"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        fsck_before, status_before = self.fsck(), self.status()
        self.assertEqual(fsck_before[0], 0, fsck_before[1])
        for name, stdin, cwd, shown, reason in self.rows():
            with self.subTest(name):
                if name == "a device" and not can_mknod:
                    self.skipTest("a device node needs root to be made (mknod)")
                before = snapshot(self.tmp, self.tmpdir)
                run = self.run_host(stdin, cwd=cwd or self.tmp, timeout=TIMEOUT)
                self.assertEqual(run.returncode, 0, run.stderr)
                after = snapshot(self.tmp, self.tmpdir)
                changed = sorted(p for p in set(before) | set(after) if before.get(p) != after.get(p))
                self.assertEqual(changed, [], "paths changed, created or removed")
                self.assertEqual(self.fsck(), fsck_before)
                self.assertEqual(self.status(), status_before)
                self.assertFalse(self.hook_ran(), "the hook ran for a refused page")
                replies = [r for r in run.replies() if r["action"] != "nextMessage"]
                self.assertEqual(replies, [])
                refusals = [e for e in run.errors() if e.startswith("Refused the page")]
                self.assertEqual(refusals, [REFUSED % (shown, reason)])
                # Nothing else failed: no write, stage or commit was tried.
                others = [e for e in run.errors()
                          if not e.startswith(("Refused the page", "Kept the spool file"))]
                self.assertEqual(others, [])


class OrdinaryPageTest(SiteCase):
    def publish(self, filepath, gitpath, cwd=None, body="New body.\n"):
        message = page_message(filepath, gitpath, content=body, protocol="file",
                               publishpath="/p")
        return self.run_host(frames(message), cwd=cwd or self.tmp, timeout=TIMEOUT)

    def assert_published(self, run, relative, body):
        self.assertEqual(run.errors(), [])
        self.assertEqual(run.replies(), [{"action": "redirect", "actionid": "/p"}])
        text = self.read(relative)
        self.assertEqual(text.split(b"+++\n", 2)[2], body.encode())
        self.assertEqual(self.blob(relative), text)
        self.assertEqual(self.git(self.repo, "show", "--name-only", "--format=", "HEAD").split(),
                         [relative])
        self.assertEqual(self.status(), "")
        self.assertEqual(self.fsck()[0], 0, self.fsck()[1])
        self.assertTrue(self.hook_ran())
        os.remove(self.mark)

    def test_ordinary_pages(self):
        os.remove(self.path("content/fifo.md"))
        cases = [
            ("a new page", self.path("content/new.md"), self.repo, None, "content/new.md"),
            ("an existing page", self.path("content/page.md"), self.repo, None,
             "content/page.md"),
            ("several directories deep", self.path("content/a/b/c/deep.md"), self.repo, None,
             "content/a/b/c/deep.md"),
            ("a working tree with a trailing slash", self.path("content/page.md"),
             self.repo + "/", None, "content/page.md"),
            ("a relative working tree", "site/content/a/new.md", "site", self.tmp,
             "content/a/new.md"),
            ("the host's directory as the working tree", "content/a/b/rel.md", "",
             self.repo, "content/a/b/rel.md"),
        ]
        for n, (name, filepath, gitpath, cwd, relative) in enumerate(cases):
            with self.subTest(name):
                body = "Body %d of %s.\n" % (n, name)
                run = self.publish(filepath, gitpath, cwd=cwd, body=body)
                self.assert_published(run, relative, body)
                # No temporary file is left beside the page.
                directory = os.path.dirname(self.path(relative))
                self.assertEqual([f for f in os.listdir(directory) if f.startswith(".")], [])

    def test_existing_page_keeps_its_mode(self):
        os.chmod(self.path("content/page.md"), 0o640)
        run = self.publish(self.path("content/page.md"), self.repo)
        self.assertEqual(run.errors(), [])
        self.assertEqual(stat.S_IMODE(os.stat(self.path("content/page.md")).st_mode), 0o640)

    def test_missing_directories_are_not_created(self):
        target = self.path("content/x/y/new.md")
        head = self.git(self.repo, "rev-parse", "HEAD")
        run = self.publish(target, self.repo)
        self.assertIn("Write to file failed: open %s: no such file or directory" % target,
                      run.errors())
        self.assertFalse(os.path.exists(self.path("content/x")))
        # The commit still comes, with nothing new in it.
        self.assertEqual(self.git(self.repo, "rev-parse", "HEAD^"), head)
        self.assertEqual(self.git(self.repo, "rev-parse", "HEAD^{tree}"),
                         self.git(self.repo, "rev-parse", "HEAD^^{tree}"))


if __name__ == "__main__":
    hosttest.main()
