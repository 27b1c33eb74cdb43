"""Repositories in the layouts users have, built with the git CLI: each row
makes one, sends two pages through the host (one run each, as the browser
does), and reads back with git what the host left: fsck, status, the index
against HEAD's tree, the pages' bytes, every entry's mode and flags; then
once more after `git gc`."""

import dataclasses
import os
import re
import stat
import subprocess
import tempfile
import time
from typing import Callable, Optional

import hosttest
from hosttest import frames, page_message

SITE_FILES = {
    "README": "site\n",
    "content/post/x.md": "+++\ntitle = \"x\"\n+++\nOld body.\n",
    "docs/a/y.md": "docs\n",
}
NEW_PAGE = "content/post/new.md"
OLD_PAGE = "content/post/x.md"
# What `git status` shows of the two pages when the host commits neither.
PAGES_UNSTAGED = ("?? " + NEW_PAGE, " M " + OLD_PAGE)
HOOK_SOURCES = ("post_commit_hook.cpp", "hook_input.cpp")
# The bits of `git ls-files --debug` flags a commit must keep: assume-valid,
# intent-to-add, skip-worktree.
KEPT_FLAGS = 0x8000 | 0x20000000 | 0x40000000
INTENT_TO_ADD = 0x20000000
SKIP_WORKTREE = 0x40000000
DEBUG_ENTRY_RE = re.compile(r"^(\d{6}) ([0-9a-f]+) (\d)\t(.*)$")
DEBUG_FLAGS_RE = re.compile(r"^\s+size: \d+\tflags: ([0-9a-f]+)$")


def write(path, data, mode=None):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)
    if mode is not None:
        os.chmod(path, mode)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def index_version(repo):
    with open(os.path.join(repo, ".git", "index"), "rb") as f:
        return int.from_bytes(f.read(8)[4:], "big")


def tree_snapshot(directory):
    """Every file below directory with its bytes and mode, and every directory."""
    snapshot = {}
    for root, dirs, files in os.walk(directory):
        for name in dirs + files:
            path = os.path.join(root, name)
            info = os.lstat(path)
            snapshot[os.path.relpath(path, directory)] = (
                info.st_mode, read(path) if stat.S_ISREG(info.st_mode) else None)
    return snapshot


@dataclasses.dataclass
class Row:
    name: str
    setup: Optional[Callable] = None        # (test, repo) -> None, after the initial commit
    config: tuple = ()                       # (key, value) pairs set before the initial commit
    init: tuple = ()                         # extra `git init` options
    pages: tuple = (NEW_PAGE, OLD_PAGE)
    refusal: Optional[str] = None            # regex of the one failure line; None: committed
    git_reads_it: bool = True                # whether the git CLI can work in the repository
    status: tuple = ()                       # `git status --porcelain` lines besides none
    page_mode: str = "100644"
    page_modes: tuple = ()                   # (path, mode) for pages with another mode
    spelled: tuple = ()                      # (path, path in the index) for pages git spells anew
    version: Optional[int] = None            # the index version after; None: as before
    check: Optional[Callable] = None         # (test, repo) -> None, extra checks
    umask: Optional[int] = None

    def indexed(self, path):
        return dict(self.spelled).get(path, path)


class FidelityCase(hosttest.HostTestCase):
    def errors(self, run):
        return [e.message for e in run.entries if e.level == "ERROR" and e.file not in HOOK_SOURCES]

    def rev(self, repo, rev):
        return self.git(repo, "rev-parse", "--verify", "-q", rev, check=False).strip()

    def make_site(self, row, name="site"):
        repo = os.path.join(self.tmp, name)
        os.makedirs(repo)
        self.git(repo, "init", "-q", "-b", "main", *row.init)
        self.git(repo, "config", "user.name", "Test")
        self.git(repo, "config", "user.email", "test@example.com")
        for key, value in row.config:
            self.git(repo, "config", key, value)
        for path, text in SITE_FILES.items():
            write(os.path.join(repo, path), text)
        self.git(repo, "add", ".")
        self.git(repo, "commit", "-q", "-m", "initial")
        if row.setup:
            row.setup(self, repo)
        return repo

    def debug_entries(self, repo):
        """path -> (mode, oid, stage, kept flags) from `git ls-files -s --debug`."""
        entries, current = {}, None
        for line in self.git(repo, "ls-files", "-s", "--debug").splitlines():
            m = DEBUG_ENTRY_RE.match(line)
            if m:
                current = m.group(4)
                entries[current] = [m.group(1), m.group(2), int(m.group(3)), None]
                continue
            m = DEBUG_FLAGS_RE.match(line)
            if m and current is not None:
                entries[current][3] = int(m.group(1), 16) & KEPT_FLAGS
        return {path: tuple(fields) for path, fields in entries.items()}

    def publish(self, repo, relpath, body, row):
        kwargs = {}
        if row.umask is not None:
            kwargs["preexec_fn"] = lambda: os.umask(row.umask)
        message = page_message(os.path.join(repo, relpath), repo, body)
        os.makedirs(os.path.dirname(os.path.join(repo, relpath)), exist_ok=True)
        return self.run_host(frames(message), **kwargs)

    def run_row(self, row):
        if row.umask is not None:
            old = os.umask(row.umask)
            self.addCleanup(os.umask, old)
        repo = self.make_site(row)
        gitdir = os.path.join(repo, ".git")
        index = os.path.join(gitdir, "index")
        before = {}
        if row.git_reads_it:
            before["entries"] = self.debug_entries(repo)
            before["version"] = index_version(repo)
            before["head"] = self.rev(repo, "HEAD")
        before["snapshot"] = tree_snapshot(gitdir)
        before["index"] = read(index) if os.path.exists(index) else None

        for number, relpath in enumerate(row.pages):
            body = "Page %d of the %s row.\n" % (number + 1, row.name)
            head = self.rev(repo, "HEAD") if row.git_reads_it else None
            run = self.publish(repo, relpath, body, row)
            self.assertEqual(run.returncode, 0)
            # The page is written whatever the repository allows.
            self.assertTrue(read(os.path.join(repo, relpath)).endswith(body.encode()))
            if row.refusal is None:
                self.assertEqual(self.errors(run), [])
                self.assertEqual(self.rev(repo, "HEAD^"), head, "one new commit on the last")
                self.assertEqual(self.git_blob(repo, "HEAD:" + row.indexed(relpath)),
                                 read(os.path.join(repo, relpath)))
            else:
                # The reason, then the line that says the page is not committed.
                errors = self.errors(run)
                self.assertEqual(len(errors), 2, errors)
                self.assertRegex(errors[0], row.refusal)
                self.assertRegex(errors[1], r"^Page not committed: %s \((it could not be staged|"
                                 r"its repository could not be opened)\)\. " % re.escape(
                                     os.path.join(repo, relpath)))
                if row.git_reads_it:
                    self.assertEqual(self.rev(repo, "HEAD"), before["head"], "nothing committed")
                self.assertEqual(read(index) if os.path.exists(index) else None, before["index"],
                                 "nothing staged")

        if not row.git_reads_it:
            after = tree_snapshot(gitdir)
            self.assertEqual(after, before["snapshot"], "nothing written to the repository")
            return
        self.check_repository(row, repo, before)
        self.git(repo, "gc", "-q")
        self.check_repository(row, repo, before)

    def git_blob(self, repo, revision):
        return subprocess.run(["git", "-C", repo, "cat-file", "blob", revision], capture_output=True,
                              check=True).stdout

    def check_repository(self, row, repo, before):
        proc = subprocess.run(["git", "-C", repo, "fsck", "--full", "--strict", "--no-dangling"],
                              capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode() + proc.stdout.decode())
        self.assertEqual(proc.stderr, b"")
        status = self.git(repo, "status", "--porcelain").splitlines()
        self.assertEqual(sorted(status), sorted(row.status))
        entries = self.debug_entries(repo)
        committed = row.refusal is None
        pages = {row.indexed(p): p for p in row.pages} if committed else {}
        # Every entry but the pages keeps its mode, object, stage and flags.
        self.assertEqual({p: e for p, e in entries.items() if p not in pages},
                         {p: e for p, e in before["entries"].items() if p not in pages})
        modes = dict(row.page_modes)
        for path, on_disk in pages.items():
            self.assertEqual(entries[path][0], modes.get(path, row.page_mode), path)
            self.assertEqual(entries[path][3], 0, "a staged page is a plain entry: " + path)
            self.assertEqual(self.git_blob(repo, "HEAD:" + path), read(os.path.join(repo, on_disk)))
            listed = self.git(repo, "ls-tree", "HEAD", path).split()
            self.assertEqual(listed[0], modes.get(path, row.page_mode), path)
        self.assertEqual(index_version(repo),
                         row.version if row.version is not None else before["version"])
        if committed:
            self.assertEqual(int(self.git(repo, "rev-list", "--count",
                                          before["head"] + "..HEAD").strip()), len(row.pages))
        if row.check:
            row.check(self, repo)
        if committed:
            # Last: write-tree adds the cache tree to the index.
            self.assertEqual(self.git(repo, "write-tree").strip(), self.rev(repo, "HEAD^{tree}"))


# --- the rows' set-ups and checks ---------------------------------------------------------------

def index_version_setup(version):
    def setup(t, repo):
        t.git(repo, "update-index", "--index-version", str(version))
    return setup


def skip_worktree_setup(t, repo):
    t.git(repo, "update-index", "--index-version", "4")
    t.git(repo, "update-index", "--skip-worktree", "docs/a/y.md")
    os.remove(os.path.join(repo, "docs/a/y.md"))


def version_3_setup(t, repo):
    t.git(repo, "update-index", "--index-version", "3")
    t.git(repo, "update-index", "--skip-worktree", "docs/a/y.md")


def check_skipped_docs(t, repo):
    tags = dict(line.split(" ", 1)[::-1] for line in t.git(repo, "ls-files", "-t").splitlines())
    t.assertEqual(tags["docs/a/y.md"], "S")
    t.assertEqual(tags[OLD_PAGE], "H")


def sparse_setup(*args):
    def setup(t, repo):
        t.git(repo, "sparse-checkout", "set", *args)
        t.assertFalse(os.path.exists(os.path.join(repo, "docs/a/y.md")))
    return setup


def check_sparse(t, repo):
    check_skipped_docs(t, repo)
    t.assertFalse(os.path.exists(os.path.join(repo, "docs/a/y.md")))


def check_sparse_index(t, repo):
    check_sparse(t, repo)
    listed = t.git(repo, "ls-files", "--sparse", "-s").splitlines()
    docs = t.rev(repo, "HEAD:docs")
    t.assertIn("040000 %s 0\tdocs/" % docs, listed, "the sparse directory entry stays")


def check_sparse_index_keeps_working(t, repo):
    check_sparse_index(t, repo)
    t.git(repo, "sparse-checkout", "add", "docs")
    t.assertEqual(read(os.path.join(repo, "docs/a/y.md")), b"docs\n")
    t.assertEqual(t.git(repo, "status", "--porcelain"), "")
    t.git(repo, "sparse-checkout", "set", "content")


def check_whole_index(t, repo):
    t.assertNotIn("link", hosttest.read_index(os.path.join(repo, ".git/index"))[2])


def split_index_setup(t, repo):
    t.assertEqual(index_version(repo), 4)
    # A change after the split, so that the split index holds entries of its own.
    write(os.path.join(repo, "README"), "site, again\n")
    t.git(repo, "add", "README")
    t.git(repo, "commit", "-q", "-m", "readme")
    t.assertIn("link", hosttest.read_index(os.path.join(repo, ".git/index"))[2])


def check_split_again(t, repo):
    """git goes on splitting the index the host wrote whole (in a copy)."""
    copy = os.path.join(t.tmp, "split-copy")
    subprocess.run(["cp", "-a", repo, copy], check=True)
    write(os.path.join(copy, "docs/a/y.md"), "docs, again\n")
    t.git(copy, "add", "docs/a/y.md")
    t.assertIn("link", hosttest.read_index(os.path.join(copy, ".git/index"))[2])
    t.git(copy, "commit", "-q", "-m", "docs")
    t.assertEqual(t.git(copy, "status", "--porcelain"), "")
    subprocess.run(["rm", "-rf", copy], check=True)


def zero_trailer_setup(t, repo):
    t.git(repo, "update-index", "--index-version", "4")
    path = os.path.join(repo, ".git/index")
    data = read(path)
    write(path, data[:-20] + b"\0" * 20)


def intent_to_add_other(t, repo):
    write(os.path.join(repo, "draft.md"), "draft\n")
    t.git(repo, "add", "-N", "draft.md")


def check_intent_to_add_other(t, repo):
    t.assertNotIn("draft.md", t.git(repo, "ls-tree", "-r", "--name-only", "HEAD").split())
    t.assertEqual(t.debug_entries(repo)["draft.md"][3], INTENT_TO_ADD)


def intent_to_add_page(t, repo):
    write(os.path.join(repo, NEW_PAGE), "not yet\n")
    t.git(repo, "add", "-N", NEW_PAGE)


def make_submodule(t, repo, path):
    """A repository committed as the submodule at path of repo."""
    sub = os.path.join(t.tmp, "sub-" + path.replace("/", "-"))
    os.makedirs(sub)
    t.git(sub, "init", "-q", "-b", "main")
    write(os.path.join(sub, "post/x.md"), "in the submodule\n")
    t.git(sub, "add", ".")
    t.git(sub, "-c", "user.name=T", "-c", "user.email=t@example.com", "commit", "-q", "-m", "s")
    if os.path.exists(os.path.join(repo, path)):
        t.git(repo, "rm", "-q", "-r", path)
    t.git(repo, "-c", "protocol.file.allow=always", "submodule", "add", "-q", sub, path)
    t.git(repo, "commit", "-q", "-m", "submodule " + path)


def submodule_beside(t, repo):
    make_submodule(t, repo, "themes/t")


def check_submodule_beside(t, repo):
    sub_head = t.rev(repo, "HEAD:themes/t")
    t.assertEqual(t.git(repo, "ls-tree", "HEAD", "themes/t").split()[:2], ["160000", "commit"])
    t.assertEqual(t.git(repo, "ls-files", "-s", "themes/t").split()[:2], ["160000", sub_head])


def submodule_around(t, repo):
    make_submodule(t, repo, "content")


def check_submodule_around(t, repo):
    t.assertEqual(t.git(repo, "ls-tree", "HEAD", "content").split()[:2], ["160000", "commit"])
    t.assertEqual(t.git(repo, "ls-files", "-s", "content").split()[0], "160000")
    t.assertEqual(t.git(repo, "ls-files", "content/"), "content\n")


def diverge(t, repo):
    """A branch "other" changing docs and README, main changing README."""
    t.git(repo, "checkout", "-q", "-b", "other")
    write(os.path.join(repo, "docs/a/y.md"), "docs from other\n")
    write(os.path.join(repo, "README"), "other readme\n")
    t.git(repo, "commit", "-q", "-am", "other")
    t.git(repo, "checkout", "-q", "main")
    write(os.path.join(repo, "README"), "main readme\n")
    t.git(repo, "commit", "-q", "-am", "main")


def merge_in_progress(t, repo):
    diverge(t, repo)
    t.git(repo, "merge", "-q", "other", check=False)
    t.assertTrue(os.path.exists(os.path.join(repo, ".git/MERGE_HEAD")))


def cherry_pick_in_progress(t, repo):
    diverge(t, repo)
    t.git(repo, "cherry-pick", "other", check=False)
    t.assertTrue(os.path.exists(os.path.join(repo, ".git/CHERRY_PICK_HEAD")))


def revert_in_progress(t, repo):
    write(os.path.join(repo, "README"), "second\n")
    t.git(repo, "commit", "-q", "-am", "second")
    write(os.path.join(repo, "README"), "third\n")
    t.git(repo, "commit", "-q", "-am", "third")
    t.git(repo, "revert", "--no-edit", "HEAD~1", check=False)
    t.assertTrue(os.path.exists(os.path.join(repo, ".git/REVERT_HEAD")))


def in_copy(t, repo, name, *commands):
    """Runs the git commands in a copy of repo, as its user would after the
    page: its files put back as HEAD and the index hold them. Returns the copy,
    removed at the test's end."""
    place = tempfile.mkdtemp(prefix=name + "-", dir=t.tmp)
    t.addCleanup(subprocess.run, ["rm", "-rf", place], check=True)
    copy = os.path.join(place, "site")
    subprocess.run(["cp", "-a", repo, copy], check=True)
    t.git(copy, "update-index", "-q", "--refresh", check=False)  # the copy has new stat data
    t.git(copy, "checkout", "-q", "--", OLD_PAGE)
    os.remove(os.path.join(copy, NEW_PAGE))
    for command in commands:
        proc = subprocess.run(["git", "-C", copy, *command], capture_output=True,
                              env=dict(os.environ, GIT_EDITOR="true"))
        t.assertEqual(proc.returncode, 0, proc.stderr.decode() + proc.stdout.decode())
    return copy


def rebase_stopped(*options):
    """Branch "other" rebased onto main, stopped on the conflict in README,
    which the user has resolved and added."""
    def setup(t, repo):
        diverge(t, repo)
        t.git(repo, "checkout", "-q", "other")
        t.git(repo, "rebase", *options, "main", check=False)
        write(os.path.join(repo, "README"), "resolved readme\n")
        t.git(repo, "add", "README")
    return setup


def check_rebase_goes_on(t, repo):
    """The rebase ends as it would have without the pages: the rebased
    commit is other's, by its author, on top of main."""
    copy = in_copy(t, repo, "rebased", ("rebase", "--continue"))
    t.assertEqual(t.git(copy, "log", "-1", "--format=%an %s", "other").strip(), "Test other")
    t.assertEqual(t.rev(copy, "other^"), t.rev(copy, "main"))
    t.assertEqual(read(os.path.join(copy, "README")), b"resolved readme\n")


def rebase_edit_stop(t, repo):
    write(os.path.join(repo, "README"), "second\n")
    t.git(repo, "commit", "-q", "-am", "second")
    env = dict(os.environ, GIT_SEQUENCE_EDITOR="sed -i 1s/^pick/edit/")
    subprocess.run(["git", "-C", repo, "rebase", "-q", "-i", "HEAD~1"], env=env, check=True,
                   capture_output=True)
    t.assertTrue(os.path.isdir(os.path.join(repo, ".git/rebase-merge")))


def check_rebase_aborts(t, repo):
    main = t.git(repo, "rev-parse", "main").strip()
    copy = in_copy(t, repo, "aborted", ("rebase", "--abort"))
    t.assertEqual(t.git(copy, "symbolic-ref", "HEAD").strip(), "refs/heads/main")
    t.assertEqual(t.rev(copy, "HEAD"), main)


def am_stopped(t, repo):
    """other's commit applied to main with git am -3, stopped on the conflict
    in README, which the user has resolved and added."""
    diverge(t, repo)
    patch = t.git(repo, "format-patch", "-1", "--stdout", "other")
    write(os.path.join(t.tmp, "other.patch"), patch)
    t.git(repo, "am", "-q", "-3", os.path.join(t.tmp, "other.patch"), check=False)
    t.assertTrue(os.path.exists(os.path.join(repo, ".git/rebase-apply/applying")))
    write(os.path.join(repo, "README"), "resolved readme\n")
    t.git(repo, "add", "README")


def check_am_goes_on(t, repo):
    main = t.rev(repo, "main")
    copy = in_copy(t, repo, "applied", ("am", "--continue"))
    t.assertEqual(t.git(copy, "log", "-1", "--format=%an %s").strip(), "Test other")
    t.assertEqual(t.rev(copy, "HEAD^"), main)


def bisecting(t, repo):
    for text in ("second\n", "third\n"):
        write(os.path.join(repo, "README"), text)
        t.git(repo, "commit", "-q", "-am", text.strip())
    t.git(repo, "bisect", "start", "HEAD", "HEAD~2")
    t.assertTrue(os.path.exists(os.path.join(repo, ".git/BISECT_LOG")))


def check_bisect_resets(t, repo):
    copy = in_copy(t, repo, "reset", ("bisect", "reset"))
    t.assertEqual(t.git(copy, "symbolic-ref", "HEAD").strip(), "refs/heads/main")
    t.assertEqual(t.git(copy, "log", "-1", "--format=%s").strip(), "third")


def series_between_commits(command):
    """A cherry-pick or revert of two commits, stopped on the conflict of the
    first, which the user has resolved and committed: only the series' own
    directory says that it goes on."""
    def setup(t, repo):
        for text in ("second\n", "third\n"):
            write(os.path.join(repo, "README"), text)
            t.git(repo, "commit", "-q", "-am", text.strip())
        if command == "cherry-pick":
            t.git(repo, "checkout", "-q", "-b", "picked", "main~2")
            t.git(repo, "cherry-pick", "main~0", "main~1", check=False)
        else:
            t.git(repo, "revert", "--no-edit", "HEAD~1", "HEAD", check=False)
        write(os.path.join(repo, "README"), "resolved\n")
        t.git(repo, "add", "README")
        subprocess.run(["git", "-C", repo, "commit", "-q", "--no-edit"], check=True,
                       capture_output=True)
        t.assertTrue(os.path.isdir(os.path.join(repo, ".git/sequencer")))
        for head in ("CHERRY_PICK_HEAD", "REVERT_HEAD"):
            t.assertFalse(os.path.exists(os.path.join(repo, ".git", head)))
    return setup


def inner_repository(*init):
    """notes/, a repository of its own with one commit, which the site's
    index tracks nothing of."""
    def setup(t, repo):
        notes = os.path.join(repo, "notes")
        os.makedirs(notes)
        t.git(notes, "init", "-q", "-b", "main", *[a.replace("TMP", t.tmp) for a in init])
        write(os.path.join(notes, "old.md"), "a note\n")
        t.git(notes, "add", "old.md")
        t.git(notes, "-c", "user.name=N", "-c", "user.email=n@example.com", "commit", "-q", "-m", "n")
    return setup


def check_inner_untouched(t, repo):
    notes = os.path.join(repo, "notes")
    t.assertEqual(t.git(notes, "ls-files"), "old.md\n")
    t.assertEqual(sorted(t.git(notes, "status", "--porcelain").splitlines()), ["?? new.md", "?? sub/"])
    t.assertNotIn("notes", t.git(repo, "ls-tree", "-r", "--name-only", "HEAD"))


def inner_repository_in_tracked_directory(t, repo):
    """content/post holds a repository of its own, made after the site
    tracked its files: git goes on staging them in the site."""
    t.git(os.path.join(repo, "content/post"), "init", "-q")


def renamed_directory_with_ignorecase(t, repo):
    """Blog/a.md committed, the directory renamed blog/ on disk, with
    core.ignorecase as on a file system that takes either name."""
    write(os.path.join(repo, "Blog/a.md"), "a\n")
    t.git(repo, "add", "Blog/a.md")
    t.git(repo, "commit", "-q", "-m", "blog")
    t.git(repo, "config", "core.ignorecase", "true")
    os.rename(os.path.join(repo, "Blog"), os.path.join(repo, "blog"))


def check_spelled_as_index(t, repo):
    t.assertEqual(sorted(t.git(repo, "ls-tree", "-r", "--name-only", "HEAD").splitlines()),
                  sorted(list(SITE_FILES) + ["Blog/a.md", "Blog/new.md"]))


def check_merge_aborts_cleanly(t, repo):
    head = t.rev(repo, "HEAD")
    t.assertEqual(t.rev(repo, "MERGE_HEAD"), t.rev(repo, "other"))
    clone = os.path.join(t.tmp, "aborted")
    subprocess.run(["cp", "-a", repo, clone], check=True)
    t.git(clone, "update-index", "-q", "--refresh", check=False)  # the copy has new stat data
    t.git(clone, "merge", "--abort")
    t.assertEqual(t.rev(clone, "HEAD"), head)
    t.assertEqual(read(os.path.join(clone, "docs/a/y.md")), b"docs\n")
    subprocess.run(["rm", "-rf", clone], check=True)


def filemode_off(t, repo):
    write(os.path.join(repo, "content/post/run.md"), "runs\n", mode=0o755)
    t.git(repo, "add", "content/post/run.md")
    t.git(repo, "commit", "-q", "-m", "an executable page")
    t.git(repo, "config", "core.filemode", "false")
    # As on a file system without modes: every file shows the same bits.
    os.chmod(os.path.join(repo, OLD_PAGE), 0o755)
    os.chmod(os.path.join(repo, "content/post/run.md"), 0o644)


def symlinks_off(t, repo):
    os.symlink("x.md", os.path.join(repo, "content/post/link.md"))
    t.git(repo, "add", "content/post/link.md")
    t.git(repo, "commit", "-q", "-m", "a link")
    t.git(repo, "config", "core.symlinks", "false")
    # As git checks a link out without symbolic links: a file holding the target.
    os.remove(os.path.join(repo, "content/post/link.md"))
    write(os.path.join(repo, "content/post/link.md"), "x.md")
    t.git(repo, "update-index", "--refresh")


def symbolic_branch(t, repo):
    t.git(repo, "symbolic-ref", "refs/heads/master", "refs/heads/main")
    t.git(repo, "symbolic-ref", "HEAD", "refs/heads/master")


def check_symbolic_branch(t, repo):
    t.assertEqual(t.git(repo, "symbolic-ref", "--no-recurse", "refs/heads/master").strip(),
                  "refs/heads/main")
    t.assertEqual(t.git(repo, "symbolic-ref", "--no-recurse", "HEAD").strip(), "refs/heads/master")
    t.assertEqual(t.rev(repo, "main"), t.rev(repo, "HEAD"))


def check_shared_permissions(t, repo):
    """The host's files have the modes git gives its own in a twin repository."""
    twin = os.path.join(t.tmp, "twin")
    subprocess.run(["cp", "-a", repo, twin], check=True)
    before = {p for p, _ in loose_objects(twin)}
    write(os.path.join(twin, "content/post/twin.md"), "twin\n")
    t.git(twin, "add", "content/post/twin.md")
    t.git(twin, "commit", "-q", "-m", "twin")
    fresh = [(p, m) for p, m in loose_objects(twin) if p not in before]
    t.assertTrue(fresh)

    def mode(path):
        return stat.S_IMODE(os.stat(path).st_mode)

    for name in ("index", "refs/heads/main"):
        if not os.path.exists(os.path.join(repo, ".git", name)):
            continue  # packed by git gc
        t.assertEqual(oct(mode(os.path.join(repo, ".git", name))),
                      oct(mode(os.path.join(twin, ".git", name))), name)
    host_objects = {oct(m) for _, m in loose_objects(repo)}
    if host_objects:  # none once git gc packed them
        t.assertEqual(host_objects, {oct(m) for _, m in fresh})
    directories = lambda r: {oct(mode(os.path.join(r, ".git/objects", d)))
                             for d in os.listdir(os.path.join(r, ".git/objects")) if len(d) == 2}
    if host_objects:
        t.assertEqual(directories(repo), directories(twin))
    subprocess.run(["rm", "-rf", twin], check=True)


def loose_objects(repo):
    objects = os.path.join(repo, ".git/objects")
    for d in os.listdir(objects):
        if len(d) == 2:
            for name in os.listdir(os.path.join(objects, d)):
                path = os.path.join(objects, d, name)
                yield path[len(repo):], stat.S_IMODE(os.stat(path).st_mode)


def extension(name, value):
    def setup(t, repo):
        t.git(repo, "config", "core.repositoryformatversion", "1")
        t.git(repo, "config", "extensions." + name, value)
    return setup


def worktree_config(t, repo):
    """The working tree's own configuration says the file system keeps no
    executable bit (and the page's file shows one)."""
    extension("worktreeConfig", "true")(t, repo)
    t.git(repo, "config", "--worktree", "core.filemode", "false")
    os.chmod(os.path.join(repo, OLD_PAGE), 0o755)


ROWS = [
    Row("index version 2", setup=index_version_setup(2)),
    Row("index version 3", setup=version_3_setup, check=check_skipped_docs),
    Row("index version 4", setup=index_version_setup(4)),
    Row("feature.manyFiles", config=(("feature.manyFiles", "true"),)),
    Row("all-zero checksum", setup=zero_trailer_setup),
    Row("skip-worktree", setup=skip_worktree_setup, check=check_sparse),
    Row("sparse checkout, cone", setup=sparse_setup("--cone", "content"), check=check_sparse),
    Row("sparse checkout, non-cone", setup=sparse_setup("--no-cone", "/content/", "/README"),
        check=check_sparse),
    Row("sparse index", setup=sparse_setup("--cone", "--sparse-index", "content"),
        check=check_sparse_index_keeps_working),
    # Written back whole; git splits it again where core.splitIndex says so.
    Row("split index", setup=lambda t, r: t.git(r, "update-index", "--split-index"),
        check=check_whole_index),
    Row("split index, core.splitIndex, version 4",
        config=(("core.splitIndex", "true"), ("feature.manyFiles", "true")),
        setup=split_index_setup, check=check_split_again),
    Row("sparse index, a page outside it", setup=sparse_setup("--cone", "--sparse-index", "content"),
        pages=("docs/new.md", "docs/b/new.md"),
        refusal=r"^ERROR: libgit2 Add: 'docs/(b/)?new\.md' is outside the sparse-checkout definition "
                r"\(directory 'docs' of the sparse index\): run git sparse-checkout add docs, then "
                r"publish the page again$",
        status=("?? docs/b/", "?? docs/new.md"), check=check_skipped_docs),
    Row("intent-to-add, another path", setup=intent_to_add_other, status=(" A draft.md",),
        check=check_intent_to_add_other),
    # With no extended flags left the index is version 2 again, as git writes it.
    Row("intent-to-add, the page", setup=intent_to_add_page, version=2),
    Row("submodule beside the page", setup=submodule_beside, check=check_submodule_beside),
    Row("page inside a submodule", setup=submodule_around,
        refusal=r"^ERROR: libgit2 Add: Pathspec 'content/post/(new|x)\.md' is in submodule 'content'$",
        status=(" M content",), check=check_submodule_around),
    Row("merge in progress", setup=merge_in_progress,
        refusal=r"^ERROR: libgit2 Add: a merge is in progress \(MERGE_HEAD\)",
        status=("?? " + NEW_PAGE, " M " + OLD_PAGE, "M  docs/a/y.md", "UU README"),
        check=check_merge_aborts_cleanly),
    Row("cherry-pick in progress", setup=cherry_pick_in_progress,
        refusal=r"^ERROR: libgit2 Add: a cherry-pick is in progress \(CHERRY_PICK_HEAD\)",
        status=("?? " + NEW_PAGE, " M " + OLD_PAGE, "M  docs/a/y.md", "UU README")),
    Row("revert in progress", setup=revert_in_progress,
        refusal=r"^ERROR: libgit2 Add: a revert is in progress \(REVERT_HEAD\)",
        status=("?? " + NEW_PAGE, " M " + OLD_PAGE, "UU README")),
    Row("rebase stopped on a conflict", setup=rebase_stopped(),
        refusal=r"^ERROR: libgit2 Add: a rebase is in progress \(rebase-merge\): the page is written "
                r"but neither staged nor committed; finish it with git rebase --continue or abort it "
                r"with git rebase --abort, then publish the page again$",
        status=PAGES_UNSTAGED + ("M  README", "M  docs/a/y.md"), check=check_rebase_goes_on),
    Row("rebase --apply stopped on a conflict", setup=rebase_stopped("--apply"),
        refusal=r"^ERROR: libgit2 Add: a rebase is in progress \(rebase-apply\).*git rebase --continue",
        status=PAGES_UNSTAGED + ("M  README", "M  docs/a/y.md"), check=check_rebase_goes_on),
    Row("rebase -i stopped to edit", setup=rebase_edit_stop,
        refusal=r"^ERROR: libgit2 Add: a rebase is in progress \(rebase-merge\)",
        status=PAGES_UNSTAGED, check=check_rebase_aborts),
    Row("git am stopped on a conflict", setup=am_stopped,
        refusal=r"^ERROR: libgit2 Add: a patch series \(git am\) is in progress \(rebase-apply\): "
                r".*finish it with git am --continue or abort it with git am --abort",
        status=PAGES_UNSTAGED + ("M  README", "M  docs/a/y.md"), check=check_am_goes_on),
    Row("bisect", setup=bisecting,
        refusal=r"^ERROR: libgit2 Add: a bisect is in progress \(BISECT_LOG\): the page is written "
                r"but neither staged nor committed; end it with git bisect reset, then publish",
        status=PAGES_UNSTAGED, check=check_bisect_resets),
    Row("cherry-pick series between its commits", setup=series_between_commits("cherry-pick"),
        refusal=r"^ERROR: libgit2 Add: a cherry-pick is in progress \(sequencer\).*"
                r"git cherry-pick --continue or abort it with git cherry-pick --abort",
        status=PAGES_UNSTAGED),
    Row("revert series between its commits", setup=series_between_commits("revert"),
        refusal=r"^ERROR: libgit2 Add: a revert is in progress \(sequencer\).*"
                r"git revert --continue or abort it with git revert --abort",
        status=PAGES_UNSTAGED),
    Row("page in a repository of its own", setup=inner_repository(),
        pages=("notes/new.md", "notes/sub/new.md"),
        refusal=r"^ERROR: libgit2 Add: 'notes/(sub/)?new\.md' is in 'notes', a repository of its own "
                r"\(notes/\.git\) that is not a submodule of this one, where git stages nothing: the "
                r"page is written but neither staged nor committed; commit it there: git -C \S+/notes "
                r"add (sub/)?new\.md && git -C \S+/notes commit$",
        status=("?? notes/",), check=check_inner_untouched),
    Row("page in a repository of its own, .git file", setup=inner_repository("--separate-git-dir=TMP/n.git"),
        pages=("notes/new.md", "notes/sub/new.md"),
        refusal=r"^ERROR: libgit2 Add: 'notes/(sub/)?new\.md' is in 'notes', a repository of its own",
        status=("?? notes/",), check=check_inner_untouched),
    Row("repository of its own in a tracked directory", setup=inner_repository_in_tracked_directory),
    Row("core.ignorecase, a directory renamed", setup=renamed_directory_with_ignorecase,
        pages=("blog/a.md", "blog/new.md"),
        spelled=(("blog/a.md", "Blog/a.md"), ("blog/new.md", "Blog/new.md")),
        # As git leaves it on a file system that tells case apart.
        status=(" D Blog/a.md", " D Blog/new.md"), check=check_spelled_as_index),
    Row("core.filemode off", setup=filemode_off,
        pages=(OLD_PAGE, "content/post/run.md"), page_modes=(("content/post/run.md", "100755"),)),
    Row("core.symlinks off", setup=symlinks_off, pages=(NEW_PAGE, "content/post/link.md"),
        page_modes=(("content/post/link.md", "120000"),)),
    Row("symbolic-ref branch", setup=symbolic_branch, check=check_symbolic_branch),
    Row("shared repository, group", config=(("core.sharedRepository", "group"),), umask=0o022,
        check=check_shared_permissions),
    Row("shared repository, 0640", config=(("core.sharedRepository", "0640"),), umask=0o022,
        check=check_shared_permissions),
    Row("extensions.worktreeConfig", setup=worktree_config),
    Row("extensions.objectFormat sha1", setup=extension("objectFormat", "sha1")),
    Row("sha256", init=("--object-format=sha256",),
        refusal=r"^ERROR: libgit2 Plain Open: .*extensions\.objectformat.*sha256",
        status=("?? content/post/new.md", " M content/post/x.md")),
    Row("extensions.refStorage", setup=extension("refStorage", "reftable"), git_reads_it=False,
        refusal=r"^ERROR: libgit2 Plain Open: .*extensions\.refstorage"),
    Row("an unknown extension", setup=extension("frobnicate", "yes"), git_reads_it=False,
        refusal=r"^ERROR: libgit2 Plain Open: .*extensions\.frobnicate"),
]


class GitFidelityTest(FidelityCase):
    def test_shared_repository_new_branch_directory(self):
        old = os.umask(0o022)
        self.addCleanup(os.umask, old)
        repo = self.make_site(Row("shared", config=(("core.sharedRepository", "group"),)))
        twin = os.path.join(self.tmp, "twin")
        subprocess.run(["cp", "-a", repo, twin], check=True)
        self.git(repo, "symbolic-ref", "HEAD", "refs/heads/drafts/site")
        run = self.publish(repo, NEW_PAGE, "A draft.\n", Row("shared", umask=0o022))
        self.assertEqual(self.errors(run), [])
        self.git(twin, "branch", "drafts/site")
        modes = [oct(stat.S_IMODE(os.stat(os.path.join(r, ".git/refs/heads/drafts")).st_mode))
                 for r in (repo, twin)]
        self.assertEqual(modes[0], modes[1])
        self.assertEqual(modes[1], oct(0o2775))

    def test_a_new_index_takes_the_configured_version(self):
        # A repository without commits or index: the first page makes the index.
        cases = [((), 2), ((("feature.manyFiles", "true"),), 4), ((("index.version", "4"),), 4),
                 ((("index.version", "3"),), 2), ((("feature.manyFiles", "true"), ("index.version", "2")), 2)]
        for number, (config, version) in enumerate(cases):
            with self.subTest(config=config):
                repo = os.path.join(self.tmp, "new-%d" % number)
                os.makedirs(repo)
                self.git(repo, "init", "-q", "-b", "main")
                for key, value in config:
                    self.git(repo, "config", key, value)
                run = self.publish(repo, NEW_PAGE, "First page.\n", Row("new index"))
                self.assertEqual(self.errors(run), [])
                self.assertEqual(index_version(repo), version)
                self.assertEqual(self.git(repo, "status", "--porcelain"), "")
                self.assertEqual(self.git(repo, "write-tree").strip(), self.rev(repo, "HEAD^{tree}"))


# --- objects a page reuses, and a prune that runs before its branch moves ----------------------

OLD = time.time() - 21 * 86400  # older than the two weeks git gc and prune keep unreachable objects


def object_file(repo, oid):
    return os.path.join(repo, ".git/objects", oid[:2], oid[2:])


def age_loose_objects(t, repo):
    for path, _ in list(loose_objects(repo)):
        os.utime(repo + path, (OLD, OLD))


def age_packs(repo):
    pack = os.path.join(repo, ".git/objects/pack")
    for name in os.listdir(pack):
        os.utime(os.path.join(pack, name), (OLD, OLD))


def pack_everything(t, repo, commit):
    """Every object of commit in one old pack, none loose."""
    objects = t.git(repo, "rev-list", "--objects", commit)
    subprocess.run(["git", "-C", repo, "pack-objects", "-q", ".git/objects/pack/pack"],
                   input=objects.encode(), check=True, capture_output=True)
    t.git(repo, "prune-packed")
    age_packs(repo)


def cruft_pack(t, repo, commit):
    """The unreachable objects in a cruft pack, which records them as old."""
    age_loose_objects(t, repo)
    t.git(repo, "repack", "-q", "--cruft", "-d")
    t.assertTrue([n for n in os.listdir(os.path.join(repo, ".git/objects/pack")) if n.endswith(".mtimes")])
    age_packs(repo)


def freshened_loose(t, repo, oids, started):
    for oid in oids:
        path = object_file(repo, oid)
        t.assertTrue(os.path.exists(path), "loose: " + oid)
        t.assertGreaterEqual(os.stat(path).st_mtime, started, oid)


def freshened_pack(t, repo, oids, started):
    packs = [n for n in os.listdir(os.path.join(repo, ".git/objects/pack")) if n.endswith(".pack")]
    t.assertEqual(len(packs), 1)
    t.assertGreaterEqual(os.stat(os.path.join(repo, ".git/objects/pack", packs[0])).st_mtime, started)
    for oid in oids:
        t.assertFalse(os.path.exists(object_file(repo, oid)), "not written again: " + oid)


# Where the objects the page will reuse lie, how git drops such objects once
# they are old and unreachable, and where git itself would have freshened them.
REUSE_CASES = [
    ("loose", lambda t, repo, commit: age_loose_objects(t, repo), ("prune", "--expire=2.weeks.ago"),
     freshened_loose),
    ("packed", pack_everything, ("gc", "-q", "--prune=2.weeks.ago"), freshened_pack),
    # git freshens no cruft pack: it writes the object loose again.
    ("in a cruft pack", cruft_pack, ("gc", "-q", "--cruft", "--prune=2.weeks.ago"), freshened_loose),
]


class ReusedObjectsTest(FidelityCase):
    def test_reused_objects_outlive_a_prune_before_the_branch_moves(self):
        for name, place_objects, prune, freshened in REUSE_CASES:
            with self.subTest(name):
                self.check_reuse(re.sub(r"\W+", "-", name), place_objects, prune, freshened)

    def check_reuse(self, name, place_objects, prune, freshened):
        row = Row(name)
        repo = self.make_site(row, name)
        # The objects loose, so that the commit's own can be taken away
        # (objects/pack may take no more packs).
        self.git(repo, "config", "gc.autoPackLimit", "0")
        index = os.path.join(repo, ".git/index")
        branch = os.path.join(repo, ".git/refs/heads/main")
        old_head, old_index = self.rev(repo, "HEAD"), read(index)
        body = "The page as it was once.\n"
        self.assertEqual(self.errors(self.publish(repo, NEW_PAGE, body, row)), [])
        gone = self.rev(repo, "HEAD")
        reused = [self.rev(repo, "HEAD:" + NEW_PAGE), self.rev(repo, "HEAD^{tree}")]
        # That commit undone (the host writes no reflog): its tree and the
        # page's blob are unreachable, and old.
        write(branch, old_head + "\n")
        write(index, old_index)
        place_objects(self, repo, gone)

        started = time.time() - 1
        self.assertEqual(self.errors(self.publish(repo, NEW_PAGE, body, row)), [])
        head = self.rev(repo, "HEAD")
        self.assertEqual([self.rev(repo, "HEAD:" + NEW_PAGE), self.rev(repo, "HEAD^{tree}")], reused)
        times_checked = []
        try:
            freshened(self, repo, reused, started)
        except AssertionError as e:
            times_checked.append(str(e))

        # The repository as a prune that began before the host wrote its
        # commit finds it while the host goes on: the commit object not there
        # yet, the index and the branch as they were.
        new_index = read(index)
        commit_file = object_file(repo, head)
        hidden = os.path.join(self.tmp, name + "-commit")
        os.rename(commit_file, hidden)
        write(branch, old_head + "\n")
        write(index, old_index)
        self.git(repo, *prune)
        os.makedirs(os.path.dirname(commit_file), exist_ok=True)
        os.rename(hidden, commit_file)
        write(branch, head + "\n")
        write(index, new_index)

        proc = subprocess.run(["git", "-C", repo, "fsck", "--full", "--strict", "--no-dangling"],
                              capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode() + proc.stdout.decode())
        self.assertEqual(proc.stderr, b"")
        self.assertEqual(self.git_blob(repo, "HEAD:" + NEW_PAGE), read(os.path.join(repo, NEW_PAGE)))
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        self.assertEqual(self.git(repo, "write-tree").strip(), self.rev(repo, "HEAD^{tree}"))
        self.assertEqual(times_checked, [])


def add_row_test(row):
    name = "test_" + re.sub(r"[^a-z0-9]+", "_", row.name.lower()).strip("_")
    setattr(GitFidelityTest, name, lambda self: self.run_row(row))


for _row in ROWS:
    add_row_test(_row)


if __name__ == "__main__":
    hosttest.main()
