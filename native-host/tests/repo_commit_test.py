"""The commit of a page, read back with the git CLI: the commit object, the
reference, the index, and every failure line of the repository steps."""

import hashlib
import os
import re
import shutil
import stat
import subprocess

import hosttest
from hosttest import frames, read_index, page_message as page

AUTHOR = "Lindenmoor Edit Page <lindenmoor-edit-page@localhost>"
MESSAGE_RE = re.compile(
    r"lindenmoor-ext - (\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})(\.\d*[1-9])? ([+-]\d{4}) (\S+) "
    r"m=\+(0|[1-9]\d*)\.\d{9} - editing via browser\.\.\.")
# A fixed zone without tzdata: three hours ahead of UTC, abbreviated "+03".
ZONE = {"TZ": "<+03>-3"}


def read(path, mode="r"):
    with open(path, mode) as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb" if isinstance(data, bytes) else "w") as f:
        f.write(data)


def rewrite_index_entries(path, change):
    """Rewrites a version 2 index without extensions, its entries (the bytes
    of each) passed through change, with a checksum that fits."""
    import hashlib
    data = read(path, "rb")
    count = int.from_bytes(data[8:12], "big")
    entries, pos = [], 12
    for _ in range(count):
        end = pos + ((data.index(b"\0", pos + 62) - pos + 8) & ~7)
        entries.append(data[pos:end])
        pos = end
    entries = change(entries)
    body = data[:8] + len(entries).to_bytes(4, "big") + b"".join(entries)
    write(path, body + hashlib.sha1(body).digest())


def with_unknown_flag(entries):
    """The first entry with an extended flag that no version of git knows."""
    entry = entries[0]
    flags = int.from_bytes(entry[60:62], "big") | 0x4000
    name = entry[62:].rstrip(b"\0")
    extended = entry[:60] + flags.to_bytes(2, "big") + (1).to_bytes(2, "big") + name
    return [extended + b"\0" * (8 - len(extended) % 8)] + entries[1:]


HOOK_SOURCES = ("post_commit_hook.cpp", "hook_input.cpp")


class RepoCase(hosttest.HostTestCase):
    def errors(self, run):
        """The run's errors but the post-commit hook's: these repositories have none."""
        return [e.message for e in run.entries if e.level == "ERROR" and e.file not in HOOK_SOURCES]

    def publish(self, repo, relpath, content="Body.\n", gitpath=None, filepath=None, cwd=None,
                env=None):
        """Sends one page and returns the run."""
        filepath = filepath if filepath is not None else os.path.join(repo, relpath)
        gitpath = gitpath if gitpath is not None else repo
        os.makedirs(os.path.dirname(os.path.abspath(os.path.join(cwd or ".", filepath))),
                    exist_ok=True)
        return self.run_host(frames(page(filepath, gitpath, content)), cwd=cwd,
                             env=dict(ZONE, **(env or {})))

    def head(self, repo, rev="HEAD"):
        return self.git(repo, "rev-parse", rev).strip()

    def raw_commit(self, repo, rev="HEAD"):
        return subprocess.run(["git", "-C", repo, "cat-file", "commit", rev], capture_output=True,
                              check=True).stdout

    def tree_of(self, repo, rev="HEAD"):
        return self.head(repo, rev + "^{tree}")

    def files(self, repo, rev="HEAD"):
        return self.git(repo, "ls-tree", "-r", "--full-tree", "--name-only", rev).split()

    def blob(self, repo, rev, path):
        return subprocess.run(["git", "-C", repo, "cat-file", "blob", "%s:%s" % (rev, path)],
                              capture_output=True, check=True).stdout

    def fsck(self, repo):
        proc = subprocess.run(["git", "-C", repo, "fsck", "--full", "--strict"], capture_output=True)
        self.assertEqual(proc.returncode, 0, proc.stderr.decode() + proc.stdout.decode())
        self.assertNotIn(b"dangling commit", proc.stdout)

    def commit_count(self, repo):
        out = self.git(repo, "rev-list", "--count", "HEAD", check=False).strip()
        return int(out) if out else 0

    def git_errors(self, run):
        return [m for m in run.errors() if m.startswith("ERROR: libgit2")]


class CommitObjectTest(RepoCase):
    def test_commit_lines_reference_and_index(self):
        repo = self.make_repo()
        self.git(repo, "config", "commit.gpgsign", "true")
        self.git(repo, "config", "user.signingkey", "nonexistent")
        parent = self.head(repo)
        logs = [os.path.join(repo, ".git/logs", name) for name in ("HEAD", "refs/heads/main")]
        logs_before = [read(log, "rb") for log in logs]
        run = self.publish(repo, "content/post/a.md", "Body\n")
        self.assertEqual(run.returncode, 0)
        self.assertEqual(self.errors(run), [])

        raw = self.raw_commit(repo)
        lines = raw.split(b"\n")
        self.assertRegex(lines[0].decode(), r"^tree [0-9a-f]{40}$")
        self.assertEqual(lines[1].decode(), "parent " + parent)
        author, committer = lines[2].decode(), lines[3].decode()
        self.assertRegex(author, r"^author %s \d+ \+0300$" % re.escape(AUTHOR))
        self.assertEqual(committer, "committer" + author[len("author"):])
        self.assertEqual(lines[4], b"")
        message = b"\n".join(lines[5:]).decode()
        self.assertEqual(len(lines), 6, "no other header, no line feed after the message")
        match = MESSAGE_RE.fullmatch(message)
        self.assertIsNotNone(match, message)
        self.assertEqual(match.group(3, 4), ("+0300", "+03"))
        # The message and the signature carry one instant.
        seconds = int(author.split()[-2])
        self.assertEqual(match.group(1), subprocess.run(
            ["date", "-d", "@%d" % seconds, "+%Y-%m-%d %H:%M:%S"], capture_output=True, text=True,
            env=dict(os.environ, **ZONE)).stdout.strip())

        self.assertEqual(self.files(repo), ["README", "content/post/a.md"])
        self.assertEqual(self.blob(repo, "HEAD", "content/post/a.md"),
                         read(os.path.join(repo, "content/post/a.md"), "rb"))
        ref = read(os.path.join(repo, ".git/refs/heads/main"))
        self.assertEqual(ref, self.head(repo) + "\n")
        self.assertEqual(read(os.path.join(repo, ".git/HEAD")), "ref: refs/heads/main\n")
        self.assertEqual([read(log, "rb") for log in logs], logs_before)
        # The index's stat data matches the files: git sees them unchanged without looking inside.
        self.assertEqual(self.git(repo, "diff-files", "--name-only"), "")
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")

        version, entries, extensions = read_index(os.path.join(repo, ".git/index"))
        self.assertEqual((version, extensions), (2, ["TREE"]))
        self.assertEqual([e["path"] for e in entries], ["README", "content/post/a.md"])
        for name in ("index.lock", "refs/heads/main.lock"):
            self.assertFalse(os.path.exists(os.path.join(repo, ".git", name)))
        self.fsck(repo)

    def test_unchanged_page_gets_a_commit_with_the_parents_tree(self):
        repo = self.make_repo()
        self.publish(repo, "content/a.md", "Same\n")
        first = self.head(repo)
        run = self.publish(repo, "content/a.md", "Same\n")
        self.assertEqual(self.errors(run), [])
        self.assertEqual(self.head(repo, "HEAD^"), first)
        self.assertEqual(self.tree_of(repo), self.tree_of(repo, "HEAD^"))

    def test_unborn_branch_gets_a_root_commit_and_its_reference(self):
        repo = self.make_repo(initial_commit=False)
        self.git(repo, "symbolic-ref", "HEAD", "refs/heads/drafts/site")
        run = self.publish(repo, "content/a.md")
        self.assertEqual(self.errors(run), [])
        raw = self.raw_commit(repo, "drafts/site")
        self.assertNotIn(b"\nparent ", raw)
        self.assertTrue(raw.startswith(b"tree "))
        self.assertEqual(read(os.path.join(repo, ".git/refs/heads/drafts/site")),
                         self.head(repo) + "\n")
        self.assertEqual(self.files(repo), ["content/a.md"])
        self.fsck(repo)

    def test_detached_head_moves_head_and_no_branch(self):
        repo = self.make_repo()
        base = self.head(repo)
        self.git(repo, "checkout", "-q", "--detach")
        run = self.publish(repo, "content/a.md")
        self.assertEqual(self.errors(run), [])
        new = read(os.path.join(repo, ".git/HEAD"))
        self.assertRegex(new, r"^[0-9a-f]{40}\n$")
        self.assertEqual(self.head(repo, "HEAD^"), base)
        self.assertEqual(self.head(repo, "main"), base)
        self.fsck(repo)

    def test_packed_branch_and_packed_objects(self):
        repo = self.make_repo()
        self.git(repo, "gc", "-q")
        self.assertFalse(os.path.exists(os.path.join(repo, ".git/refs/heads/main")))
        base = self.head(repo)
        run = self.publish(repo, "content/a.md")
        self.assertEqual(self.errors(run), [])
        self.assertEqual(self.head(repo, "HEAD^"), base)
        self.assertEqual(read(os.path.join(repo, ".git/refs/heads/main")),
                         self.head(repo) + "\n")
        self.assertIn("README", self.files(repo))
        self.fsck(repo)

    def test_bytes_are_stored_unfiltered(self):
        repo = self.make_repo()
        self.git(repo, "config", "core.autocrlf", "true")
        with open(os.path.join(repo, ".gitattributes"), "w") as f:
            f.write("*.md text eol=lf ident\n")
        body = "line one\r\n$Id$\r\nline three\r\n"
        run = self.publish(repo, "content/a.md", body)
        self.assertEqual(self.errors(run), [])
        self.assertEqual(self.blob(repo, "HEAD", "content/a.md"),
                         read(os.path.join(repo, "content/a.md"), "rb"))
        self.assertIn(b"$Id$\r\n", self.blob(repo, "HEAD", "content/a.md"))

    def test_ignored_content_file_is_committed(self):
        repo = self.make_repo()
        with open(os.path.join(repo, ".gitignore"), "w") as f:
            f.write("content/\n*.md\n")
        run = self.publish(repo, "content/a.md")
        self.assertEqual(self.errors(run), [])
        self.assertIn("content/a.md", self.files(repo))

    def test_commit_holds_the_page_alone_and_other_staged_changes_stay_staged(self):
        # As git commit --only <page>: whatever else is staged (a change, a
        # new file, a removal, a change in the page's own directory) stays
        # staged and out of the commit; unstaged changes stay unstaged.
        repo = self.make_repo()
        for name in ("notes.txt", "unstaged.txt", "gone.txt", "content/old.md"):
            write(os.path.join(repo, name), "old\n")
        self.git(repo, "add", ".")
        self.git(repo, "commit", "-q", "-m", "files")
        for name in ("notes.txt", "unstaged.txt", "content/old.md", "content/new.md"):
            write(os.path.join(repo, name), "new\n")
        self.git(repo, "add", "notes.txt", "content/old.md", "content/new.md")
        self.git(repo, "rm", "-q", "gone.txt")
        parent = self.head(repo)
        staged_before = self.git(repo, "diff", "--cached", "--name-status")

        run = self.publish(repo, "content/a.md", "Page\n")
        self.assertEqual(self.errors(run), [])
        self.assertEqual(self.git(repo, "diff", "--name-status", "HEAD^", "HEAD"),
                         "A\tcontent/a.md\n")
        self.assertEqual(self.head(repo, "HEAD^"), parent)
        self.assertEqual(self.git(repo, "diff", "--cached", "--name-status"), staged_before)
        self.assertEqual(self.blob(repo, ":0", "notes.txt"), b"new\n")
        self.assertEqual(self.git(repo, "status", "--porcelain"),
                         "A  content/new.md\nM  content/old.md\nD  gone.txt\nM  notes.txt\n"
                         " M unstaged.txt\n")
        self.fsck(repo)

        # The next page changes an existing one, with the others still staged.
        run = self.publish(repo, "content/old.md", "Edited\n")
        self.assertEqual(self.errors(run), [])
        self.assertEqual(self.git(repo, "diff", "--name-only", "HEAD^", "HEAD"), "content/old.md\n")
        self.assertEqual(self.blob(repo, "HEAD", "notes.txt"), b"old\n")
        self.assertEqual(self.git(repo, "diff", "--cached", "--name-status"),
                         "A\tcontent/new.md\nD\tgone.txt\nM\tnotes.txt\n")
        self.fsck(repo)

    def test_first_commit_holds_the_whole_index(self):
        # Without a parent there is no tree to change: the index as it stands
        # is committed, the page with what was staged before it.
        repo = self.make_repo(initial_commit=False)
        write(os.path.join(repo, "notes.txt"), "notes\n")
        self.git(repo, "add", "notes.txt")
        run = self.publish(repo, "content/a.md")
        self.assertEqual(self.errors(run), [])
        self.assertEqual(self.files(repo), ["content/a.md", "notes.txt"])
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        self.fsck(repo)

    def test_file_staged_differently_from_head_is_left_as_staged(self):
        # The file is unchanged against its index entry, which differs from
        # HEAD: nothing is staged and the index is not rewritten.
        repo = self.make_repo()
        self.publish(repo, "content/a.md", "staged\n")
        staged = read(os.path.join(repo, "content/a.md"), "rb")
        self.publish(repo, "content/a.md", "committed\n")
        target = os.path.join(repo, "content/a.md")
        with open(target, "wb") as f:
            f.write(staged)
        self.git(repo, "add", "content/a.md")
        # Extensions make a rewrite visible: the host would write the index without them.
        self.git(repo, "update-index", "--untracked-cache")
        self.git(repo, "status", "--porcelain")
        self.assertNotEqual(read_index(os.path.join(repo, ".git/index"))[2], [])
        index_before = read(os.path.join(repo, ".git/index"), "rb")
        # The host writes the very bytes that are staged.
        run = self.publish(repo, "content/a.md", "staged\n")
        self.assertEqual(self.errors(run), [])
        self.assertEqual(read(os.path.join(repo, ".git/index"), "rb"), index_before)
        self.assertEqual(self.blob(repo, "HEAD", "content/a.md"), staged)

    def test_author_email_comes_from_the_build(self):
        repo = self.make_repo()
        self.git(repo, "config", "user.email", "someone@example.com")
        self.publish(repo, "content/a.md")
        self.assertIn(AUTHOR.encode(), self.raw_commit(repo))


class StagedPathTest(RepoCase):
    def test_gitpath_with_trailing_slash(self):
        repo = self.make_repo()
        run = self.publish(repo, "content/a.md", gitpath=repo + "/")
        self.assertEqual(self.errors(run), [])
        self.assertIn("content/a.md", self.files(repo))

    def test_only_the_leading_working_tree_is_taken_off(self):
        repo = self.make_repo("s")
        run = self.publish(repo, "content/s/page.md")
        self.assertEqual(self.errors(run), [])
        self.assertEqual(self.files(repo), ["README", "content/s/page.md"])

    def test_empty_gitpath_is_the_current_directory(self):
        repo = self.make_repo()
        run = self.publish(repo, "", gitpath="", filepath="content/a.md", cwd=repo)
        self.assertEqual(self.errors(run), [])
        self.assertEqual(self.files(repo), ["README", "content/a.md"])

    def test_relative_gitpath(self):
        repo = self.make_repo()
        run = self.publish(repo, "", gitpath="site", filepath="site/content/a.md", cwd=self.tmp)
        self.assertEqual(self.errors(run), [])
        self.assertIn("content/a.md", self.files(repo))

    def test_executable_page_keeps_its_mode_in_the_tree(self):
        repo = self.make_repo()
        self.git(repo, "config", "core.fileMode", "true")
        write(os.path.join(repo, "content/run.md"), "old\n")
        os.chmod(os.path.join(repo, "content/run.md"), 0o755)
        run = self.publish(repo, "content/run.md")
        self.assertEqual(self.errors(run), [])
        self.assertEqual(self.git(repo, "ls-tree", "HEAD", "content/run.md").split()[0], "100755")
        self.fsck(repo)

    def test_body_without_a_page_stages_nothing(self):
        # A body that is no JSON gives empty fields, which would name the
        # host's directory: nothing of it may be opened, staged or committed.
        repo = self.make_repo()
        head = self.git(repo, "rev-parse", "HEAD")
        write(os.path.join(repo, "secret.env"), "token\n")
        run = self.run_host(hosttest.frame(b"not json"), cwd=repo, env=ZONE)
        self.assertEqual(self.git_errors(run), [])
        self.assertEqual(self.git(repo, "rev-parse", "HEAD"), head)
        self.assertEqual(self.files(repo), ["README"])
        self.assertEqual(self.git(repo, "status", "--porcelain"), "?? secret.env\n")

    def test_unrelated_unreadable_files_do_not_stop_the_page(self):
        repo = self.make_repo()
        os.makedirs(os.path.join(repo, "static"))
        os.mkfifo(os.path.join(repo, "static/pipe"))
        os.symlink("/nonexistent/target", os.path.join(repo, "static/dangling"))
        run = self.publish(repo, "content/a.md")
        self.assertEqual(self.errors(run), [])
        self.assertEqual(self.files(repo), ["README", "content/a.md"])


class RepositoryLayoutTest(RepoCase):
    def test_separate_git_directory_absolute_and_relative(self):
        for relative in (False, True):
            with self.subTest(relative=relative):
                base = os.path.join(self.tmp, "rel" if relative else "abs")
                site, gitdir = os.path.join(base, "site"), os.path.join(base, "store.git")
                os.makedirs(site)
                self.git(site, "init", "-q", "-b", "main", "--separate-git-dir", gitdir)
                if relative:
                    with open(os.path.join(site, ".git"), "w") as f:
                        f.write("gitdir: ../store.git\n")
                run = self.publish(site, "content/a.md")
                self.assertEqual(self.errors(run), [])
                self.assertEqual(read(os.path.join(gitdir, "refs/heads/main")),
                                 self.head(site) + "\n")
                self.assertEqual(self.files(site), ["content/a.md"])
                self.assertEqual(self.git(site, "status", "--porcelain"), "")

    def test_linked_working_tree_commits_into_the_common_directory(self):
        repo = self.make_repo()
        linked = os.path.join(self.tmp, "linked")
        self.git(repo, "worktree", "add", "-q", "-b", "drafts", linked)
        run = self.publish(linked, "content/a.md")
        self.assertEqual(self.errors(run), [])
        self.assertEqual(read(os.path.join(repo, ".git/refs/heads/drafts")),
                         self.head(linked) + "\n")
        self.assertFalse(os.path.exists(os.path.join(repo, ".git/worktrees/linked/refs")))
        self.assertEqual(self.files(repo, "drafts"), ["README", "content/a.md"])
        self.assertEqual(self.head(repo, "main"), self.head(repo, "drafts^"))
        self.assertEqual(self.git(linked, "status", "--porcelain"), "")
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        self.fsck(repo)

    def test_core_worktree_and_core_bare_do_not_move_the_working_tree(self):
        repo = self.make_repo()
        self.git(repo, "config", "core.worktree", self.tmp)
        self.git(repo, "config", "core.bare", "true")
        run = self.publish(repo, "content/a.md")
        self.assertEqual(self.errors(run), [])
        self.assertEqual(self.files(repo), ["README", "content/a.md"])


class FailureTest(RepoCase):
    def assert_lines(self, run, *expected):
        self.assertEqual(self.git_errors(run), list(expected))

    def test_open_failures(self):
        plain = os.path.join(self.tmp, "plain")
        os.makedirs(plain)
        no_head = os.path.join(self.tmp, "nohead")
        os.makedirs(os.path.join(no_head, ".git/objects"))
        head_only = os.path.join(self.tmp, "headonly")
        write(os.path.join(head_only, ".git/HEAD"), "ref: refs/heads/main\n")
        bad_gitfile = os.path.join(self.tmp, "badgitfile")
        os.makedirs(bad_gitfile)
        with open(os.path.join(bad_gitfile, ".git"), "w") as f:
            f.write("gitdir:/elsewhere\n")
        short_gitfile = os.path.join(self.tmp, "shortgitfile")
        os.makedirs(short_gitfile)
        with open(os.path.join(short_gitfile, ".git"), "w") as f:
            f.write("gitdi")
        file_parent = os.path.join(self.tmp, "afile")
        open(file_parent, "w").close()
        cases = [
            (no_head, "repository does not exist"),
            (head_only, "repository does not exist"),
            (bad_gitfile, ".git file has no gitdir:  prefix"),
            (short_gitfile, ".git file has no gitdir:  prefix"),
        ]
        for gitpath, text in cases:
            with self.subTest(gitpath=gitpath):
                target = os.path.join(gitpath, "page.md")
                run = self.run_host(frames(page(target, gitpath)))
                self.assert_lines(run, "ERROR: libgit2 Plain Open: " + text)
                # The page itself is still written: it is the only copy of the edit.
                self.assertTrue(os.path.exists(target))
        # A directory without ".git" is a bare repository or none at all, and
        # has no working tree to hold a page: nothing is written there.
        refusals = [
            (plain, plain + " is not the working tree of a repository (it holds no .git)"),
            (os.path.join(self.tmp, "missing"), "its working tree cannot be opened: open %s: "
             "no such file or directory" % os.path.join(self.tmp, "missing")),
            (os.path.join(file_parent, "site"), "its working tree cannot be opened: open %s: "
             "not a directory" % os.path.join(file_parent, "site")),
        ]
        for gitpath, reason in refusals:
            with self.subTest(gitpath=gitpath):
                target = os.path.join(gitpath, "page.md")
                run = self.run_host(frames(page(target, gitpath)))
                self.assertEqual(run.errors(), [
                    "Refused the page %s: %s; nothing is written, committed or published"
                    % (target, reason)])
                self.assertFalse(os.path.exists(target))

    def test_bare_repository(self):
        # Its directory is the repository itself: no page is written into it.
        bare = os.path.join(self.tmp, "bare.git")
        subprocess.run(["git", "init", "-q", "--bare", bare], check=True)
        before = sorted(os.listdir(bare))
        target = os.path.join(bare, "page.md")
        run = self.run_host(frames(page(target, bare, protocol="file")))
        self.assertEqual(run.errors(), [
            "Refused the page %s: %s is not the working tree of a repository (it holds no .git); "
            "nothing is written, committed or published" % (target, bare)])
        self.assertEqual(run.replies(), [])
        self.assertEqual(sorted(os.listdir(bare)), before)

    def test_staging_failures_still_commit_the_index(self):
        repo = self.make_repo()
        # Paths outside the working tree, through a link or into .git are
        # refused before anything is written (page_path_test); a page in a
        # missing directory is not written, and its staging fails.
        cases = [
            (os.path.join(repo, "nodir/a.md"), repo, "entry not found"),
        ]
        for filepath, gitpath, text in cases:
            with self.subTest(text=text):
                before = self.head(repo)
                index_before = read(os.path.join(repo, ".git/index"), "rb")
                run = self.run_host(frames(page(filepath, gitpath)), env=ZONE)
                self.assert_lines(run, "ERROR: libgit2 Add: " + text)
                self.assertEqual(self.head(repo, "HEAD^"), before)
                self.assertEqual(self.tree_of(repo), self.tree_of(repo, "HEAD^"))
                self.assertEqual(read(os.path.join(repo, ".git/index"), "rb"), index_before)
        self.fsck(repo)

    def test_index_of_an_unknown_version(self):
        # Versions 2 to 4 are read and written back (git_fidelity_test); a
        # later one is not, and the index stays as it is.
        import hashlib
        repo = self.make_repo()
        index = os.path.join(repo, ".git/index")
        data = bytearray(read(index, "rb"))
        data[7] = 5
        data[-20:] = hashlib.sha1(bytes(data[:-20])).digest()
        write(index, bytes(data))
        index_before = read(index, "rb")
        before = self.head(repo)
        run = self.publish(repo, "content/a.md")
        # libgit2, which the commit asks for the tree, cannot read it either.
        self.assert_lines(run, "ERROR: libgit2 Add: unsupported version",
                          "ERROR: libgit2 Commit: invalid data in index - incorrect header version")
        self.assertEqual(self.head(repo), before)
        self.assertEqual(read(index, "rb"), index_before)

    def test_index_only_libgit2_reads_is_not_committed(self):
        # git and libgit2 read these indexes (git fsck refuses them); the
        # host's reader does not. A commit from one would hold the other
        # change staged there and not the page, so none is made.
        cases = [
            ("entries out of order", lambda entries: entries[::-1],
             "malformed index: entries out of order"),
            ("an entry twice", lambda entries: entries[:1] + entries,
             "malformed index: entries out of order"),
            ("an unknown entry flag", with_unknown_flag, "malformed index: unknown entry flags"),
        ]
        for name, change, text in cases:
            with self.subTest(name=name):
                repo = self.make_repo(name.replace(" ", "-"))
                write(os.path.join(repo, "notes.txt"), "staged\n")
                self.git(repo, "add", "notes.txt")
                index = os.path.join(repo, ".git/index")
                rewrite_index_entries(index, change)
                index_before = read(index, "rb")
                before = self.head(repo)
                os.makedirs(os.path.join(repo, "content"))
                run = self.run_host(frames(page(os.path.join(repo, "content/a.md"), repo,
                                                statusreply=1)), env=ZONE)
                self.assertEqual(self.head(repo), before)
                self.assertEqual(read(index, "rb"), index_before)
                errors = self.git_errors(run)
                self.assertTrue(errors[0].startswith("ERROR: libgit2 Add: "), errors)
                self.assertIn(text, errors[0])
                reply = run.replies()[-1]
                self.assertEqual((reply["outcome"], reply["commit"]), ("notcommitted", ""))
                self.assertIn(errors[0], reply["reason"])

    def test_index_out_of_order_is_refused_with_a_fix_that_keeps_what_it_stages(self):
        repo = self.make_repo()
        write(os.path.join(repo, "notes.txt"), "staged\n")
        self.git(repo, "add", "notes.txt")
        index = os.path.join(repo, ".git/index")
        rewrite_index_entries(index, lambda entries: entries[::-1])
        self.assertIn("unordered stage entries in index", subprocess.run(
            ["git", "-C", repo, "fsck"], capture_output=True, text=True).stderr)
        os.makedirs(os.path.join(repo, "content"))
        run = self.run_host(frames(page(os.path.join(repo, "content/a.md"), repo,
                                        statusreply=1)), env=ZONE)
        # One line says why and what to do: no commit is tried.
        errors = self.git_errors(run)
        self.assertEqual(len(errors), 1, errors)
        self.assertIn(index + ": malformed index: entries out of order", errors[0])
        self.assertIn('git fsck refuses too ("unordered stage entries"', errors[0])
        fix = re.search(r"in (\S+), run (.+) to write it anew", errors[0])
        self.assertIsNotNone(fix, errors[0])
        self.assertEqual(fix.group(1), repo)
        # The command as the line gives it, pasted into a shell there.
        subprocess.run(fix.group(2), shell=True, cwd=repo, check=True)
        self.fsck(repo)
        # The page was written all the same, and is not staged.
        self.assertEqual(self.git(repo, "status", "--porcelain"), "A  notes.txt\n?? content/\n")
        run = self.publish(repo, "content/a.md")
        self.assertEqual(self.git_errors(run), [])
        self.assertEqual(self.git(repo, "diff", "--name-status", "HEAD^", "HEAD"),
                         "A\tcontent/a.md\n")
        self.assertEqual(self.git(repo, "status", "--porcelain"), "A  notes.txt\n")
        self.fsck(repo)

    def test_index_keeps_no_untracked_cache_and_gets_a_new_cache_tree(self):
        repo = self.make_repo()
        self.git(repo, "update-index", "--untracked-cache")
        self.git(repo, "status", "--porcelain")  # fills TREE and UNTR
        self.git(repo, "write-tree")
        self.assertNotEqual(read_index(os.path.join(repo, ".git/index"))[2], [])
        run = self.publish(repo, "content/a.md")
        self.assertEqual(self.errors(run), [])
        # The untracked cache is dropped; the cache tree is made anew.
        self.assertEqual(read_index(os.path.join(repo, ".git/index"))[2], ["TREE"])
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")

    def test_index_whose_checksum_does_not_match_is_read_as_git_reads_it(self):
        # git verifies the index's checksum in git fsck alone: the page is
        # committed, and the new index has a checksum of its own.
        repo = self.make_repo()
        index = os.path.join(repo, ".git/index")
        data = bytearray(read(index, "rb"))
        data[-1] ^= 0xff
        write(index, bytes(data))
        run = self.publish(repo, "content/a.md")
        self.assertEqual(self.git_errors(run), [])
        self.assertEqual(self.files(repo), ["README", "content/a.md"])
        read_index(index)  # checks the checksum
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        self.fsck(repo)

    def test_corrupt_index(self):
        for name, offset, text in (("signature", 0, "malformed index signature file"),
                                   ("version", 7, "unsupported version")):
            with self.subTest(name=name):
                repo = self.make_repo(name)
                index = os.path.join(repo, ".git/index")
                data = bytearray(read(index, "rb"))
                data[offset] ^= 0xff
                write(index, bytes(data))
                before = self.head(repo)
                run = self.publish(repo, "content/a.md")
                errors = self.git_errors(run)
                self.assertEqual(errors[0], "ERROR: libgit2 Add: " + text)
                self.assertEqual(len(errors), 2)
                self.assertTrue(errors[1].startswith("ERROR: libgit2 Commit: "), errors)
                self.assertEqual(self.head(repo), before)
                self.assertEqual(read(index, "rb"), bytes(data))

    def test_object_that_cannot_be_written(self):
        # The blob's directory under objects/ is taken by a file. The blob is
        # too large for the page's pack and stays loose; the commit, whose
        # name changes with the time, goes in the pack and so never meets
        # that directory. The body is chosen so that no object of the new
        # repository shares it. It comes in parts, as a large page does.
        repo = self.make_repo()
        scratch = self.make_repo("scratch")
        self.publish(scratch, "content/a.md", content="Body.\n")
        prefix = read(os.path.join(scratch, "content/a.md"), "rb")[:-len("Body.\n")]
        part = "x" * 60000
        parts = (32 << 20) // len(part) + 1
        size = len(prefix) + parts * len(part) + len("Body 00.\n")
        common = hashlib.sha1(b"blob %d\0" % size + prefix + part.encode() * parts)
        for attempt in range(64):
            tail = "Body %02d.\n" % attempt
            blob = common.copy()
            blob.update(tail.encode())
            blob = blob.hexdigest()
            fanout = os.path.join(repo, ".git/objects", blob[:2])
            if not os.path.exists(fanout):
                break
        self.assertFalse(os.path.exists(fanout))
        write(fanout, "")
        index_before = read(os.path.join(repo, ".git/index"), "rb")
        first = {"multipart": True, "multipartid": "large", "multipartnext": True,
                 "hugocontent": part}
        last = page(os.path.join(repo, "content/a.md"), repo, tail, multipart=True,
                    multipartid="large", multipartnext=False)
        os.makedirs(os.path.join(repo, "content"))
        run = self.run_host(frames(*[first] * parts, last), env=ZONE)
        self.assertEqual(self.git(repo, "hash-object", "content/a.md").strip(), blob)
        errors = self.git_errors(run)
        self.assertEqual(len(errors), 1, errors)
        self.assertTrue(errors[0].startswith("ERROR: libgit2 Add: "), errors)
        self.assertIn(fanout, errors[0])
        self.assertEqual(self.tree_of(repo), self.tree_of(repo, "HEAD^"))
        self.assertEqual(read(os.path.join(repo, ".git/index"), "rb"), index_before)
        # The commit is in the pack, where no directory of objects/ can stop it.
        commit = self.head(repo)
        self.assertFalse(os.path.exists(os.path.join(repo, ".git/objects", commit[:2], commit[2:])))

    def test_unmerged_entries_fail_the_commit_and_keep_the_page_staged(self):
        repo = self.make_repo()
        blob = self.git(repo, "rev-parse", "HEAD:README").strip()
        info = "".join("100644 %s %d\tconflicted.txt\n" % (blob, stage) for stage in (1, 2, 3))
        subprocess.run(["git", "-C", repo, "update-index", "--index-info"], input=info.encode(),
                       check=True)
        before = self.head(repo)
        run = self.publish(repo, "content/a.md")
        self.assertEqual(self.git_errors(run), [
            "ERROR: libgit2 Commit: cannot create a tree from an index with unmerged entries"])
        self.assertEqual(self.head(repo), before)
        self.assertIn("content/a.md", self.git(repo, "ls-files", "--stage", "content/a.md"))

    def test_head_naming_a_missing_commit(self):
        repo = self.make_repo()
        with open(os.path.join(repo, ".git/refs/heads/main"), "w") as f:
            f.write("1" * 40 + "\n")
        run = self.publish(repo, "content/a.md")
        errors = self.git_errors(run)
        self.assertEqual(len(errors), 1)
        self.assertTrue(errors[0].startswith("ERROR: libgit2 Commit: "), errors)
        self.assertEqual(read(os.path.join(repo, ".git/refs/heads/main")), "1" * 40 + "\n")


class UnreadConfigurationTest(RepoCase):
    """The repository's configuration when an access(2) of it fails, which
    libgit2 takes for a file that is not there: each such call of the host
    fails in turn, made to fail by strace."""

    def setUp(self):
        super().setUp()
        if shutil.which("strace") is None:
            self.skipTest("strace is missing (scripts/install-deps test installs it)")

    def strace_page(self, repo, *options):
        os.makedirs(os.path.join(repo, "content"), exist_ok=True)
        message = page(os.path.join(repo, "content/a.md"), repo, statusreply=1)
        # A sanitized host's leak check cannot run under ptrace.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "detect_leaks=0"]))
        return self.run_host(frames(message), env=dict(ZONE, ASAN_OPTIONS=asan),
                             command=["strace", "-qq", *options, hosttest.HOST])

    def config_checks(self, repo):
        """The ordinals, as strace counts them, of the host's access(2) calls
        of the repository's config file."""
        trace = os.path.join(self.tmp, "trace")
        self.strace_page(repo, "-o", trace, "-e", "trace=access")
        with open(trace) as f:
            calls = [line.split('"')[1] for line in f if line.startswith("access(")]
        shutil.rmtree(repo)
        return [n + 1 for n, path in enumerate(calls) if path == os.path.join(repo, ".git/config")]

    def test_configuration_skipped_by_libgit2_is_never_taken_for_none(self):
        def sha256_repo(name):
            # The host cannot write its objects: nothing may be committed.
            repo = os.path.join(self.tmp, name)
            os.makedirs(repo)
            self.git(repo, "init", "-q", "--object-format=sha256", "-b", "main")
            return repo

        def shared_repo(name):
            # A commit must leave the index writable for the group, and its
            # objects loose.
            repo = self.make_repo(name)
            self.git(repo, "config", "core.sharedRepository", "group")
            self.git(repo, "config", "gc.autoPackLimit", "0")
            return repo

        for kind, make in (("sha256", sha256_repo), ("shared", shared_repo)):
            checks = self.config_checks(make(kind + "-count"))
            self.assertGreaterEqual(len(checks), 2, kind)
            for at in checks:
                with self.subTest(kind=kind, at=at):
                    repo = make("%s-%d" % (kind, at))
                    run = self.strace_page(repo, "-o", os.devnull,
                                           "-e", "inject=access:error=EIO:when=%d" % at)
                    reply = run.replies()[-1]
                    self.assertIsNone(hosttest.fsck_problems(repo))
                    if kind == "sha256":
                        self.assertEqual(reply["outcome"], "notcommitted", run.errors())
                        self.assertEqual(self.git(repo, "rev-parse", "-q", "--verify", "HEAD",
                                                  check=False), "")
                        self.assertEqual(os.listdir(os.path.join(repo, ".git/objects/pack")), [])
                    elif reply["outcome"] == "committed":
                        index = os.stat(os.path.join(repo, ".git/index")).st_mode
                        self.assertEqual(index & 0o070, 0o060, oct(index))
                        self.assertEqual(os.listdir(os.path.join(repo, ".git/objects/pack")), [])
                    else:
                        self.assertEqual(reply["outcome"], "notcommitted")
                        self.assertIn(os.path.join(repo, ".git/config"), reply["reason"])


if __name__ == "__main__":
    hosttest.main()
