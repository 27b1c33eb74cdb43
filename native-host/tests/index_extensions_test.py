"""What the host's new index keeps and gives git besides its entries, read
back with the git CLI: the resolve-undo record git wrote, and a cache tree
that is git's own for every directory the commit's tree shares with the
index, unknown along changes that stay staged."""

import os
import shutil
import struct
import subprocess

import hosttest
from hosttest import frames, page_message

SITE = {
    "README": "site\n",
    "content/posts/a.md": "a\n",
    "content/posts/b.md": "b\n",
    "content/c.md": "c\n",
    "static/css/x.css": "x\n",
    "static/y.txt": "y\n",
}


def write(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(data)


def index_extensions(path):
    """The payloads of an index file's extensions, by name."""
    with open(path, "rb") as f:
        data = f.read()
    _, version, count = struct.unpack(">4sII", data[:12])
    assert version in (2, 3), version
    pos = 12
    for _ in range(count):
        (flags,) = struct.unpack(">H", data[pos + 60:pos + 62])
        fields = 64 if flags & 0x4000 else 62
        name_end = data.index(b"\0", pos + fields)
        pos += (name_end - pos + 8) & ~7
    extensions = {}
    while pos < len(data) - 20:
        name, size = struct.unpack(">4sI", data[pos:pos + 8])
        extensions[name.decode()] = data[pos + 8:pos + 8 + size]
        pos += 8 + size
    return extensions


def cache_tree(payload):
    """The cache tree's directories: path -> (entry count, tree id or None)."""
    nodes, pos = {}, 0

    def node(parent):
        nonlocal pos
        nul = payload.index(b"\0", pos)
        name = payload[pos:nul].decode()
        newline = payload.index(b"\n", nul)
        count, subtrees = (int(n) for n in payload[nul + 1:newline].split(b" "))
        pos = newline + 1
        tree = None
        if count >= 0:
            tree = payload[pos:pos + 20].hex()
            pos += 20
        path = parent + "/" + name if parent else name
        nodes[path] = (count, tree)
        for _ in range(subtrees):
            node(path)

    node("")
    assert pos == len(payload)
    return nodes


class IndexExtensionsTest(hosttest.HostTestCase):
    def site(self):
        repo = self.make_repo(initial_commit=False)
        for path, text in SITE.items():
            write(os.path.join(repo, path), text)
        self.git(repo, "add", ".")
        self.git(repo, "commit", "-q", "-m", "site")
        return repo

    def publish(self, repo, path, body="Page.\n"):
        os.makedirs(os.path.dirname(os.path.join(repo, path)), exist_ok=True)
        run = self.run_host(frames(page_message(os.path.join(repo, path), repo, body)))
        self.assertEqual([e for e in run.errors() if e.startswith("ERROR: libgit2")], [])
        return run

    def tree(self, repo):
        return cache_tree(index_extensions(os.path.join(repo, ".git/index"))["TREE"])

    def head_tree(self, repo, directory):
        return self.git(repo, "rev-parse", "HEAD:" + directory).strip()

    def entries_below(self, repo, directory):
        return len(self.git(repo, "ls-files", "--", directory or ".").split("\n")) - 1

    def fresh_write_tree(self, repo):
        """The index's tree as git writes it without a cache tree."""
        index = os.path.join(self.tmp, "fresh-index")
        if os.path.exists(index):
            os.remove(index)
        entries = self.git(repo, "ls-files", "--stage")
        env = dict(os.environ, GIT_INDEX_FILE=index)
        subprocess.run(["git", "-C", repo, "update-index", "--index-info"], input=entries.encode(),
                       env=env, check=True)
        return subprocess.run(["git", "-C", repo, "write-tree"], env=env, check=True,
                              capture_output=True, text=True).stdout.strip()

    def git_cache_tree_of_head(self, repo):
        """The cache tree git makes for HEAD's tree, from a copy of the index."""
        index = os.path.join(self.tmp, "git-index")
        shutil.copy(os.path.join(repo, ".git/index"), index)
        subprocess.run(["git", "-C", repo, "read-tree", "HEAD"], check=True,
                       env=dict(os.environ, GIT_INDEX_FILE=index))
        return index_extensions(index)["TREE"]

    def assert_known_as_head(self, repo, nodes, directories):
        for directory in directories:
            with self.subTest(directory=directory):
                self.assertEqual(nodes[directory], (self.entries_below(repo, directory),
                                                    self.head_tree(repo, directory)))

    def test_cache_tree_is_gits_own_for_the_commit_page_after_page(self):
        repo = self.site()
        pages = [
            "content/posts/a.md",      # an existing page
            "content/posts/a.md",      # the same again, from the host's own cache tree
            "content/new/deep/n.md",   # new directories
            "README",                  # a file at the top
        ]
        for path in pages:
            with self.subTest(page=path):
                self.publish(repo, path, "Edit of %s.\n" % path)
                payload = index_extensions(os.path.join(repo, ".git/index"))["TREE"]
                # Byte for byte what git makes for an index that is HEAD's tree.
                self.assertEqual(payload, self.git_cache_tree_of_head(repo))
                directories = [""] + self.git(repo, "ls-tree", "-r", "-d", "--name-only",
                                              "HEAD").split()
                self.assertEqual(sorted(self.tree(repo)), sorted(directories))
                self.assert_known_as_head(repo, self.tree(repo), directories)
        self.assertEqual(self.git(repo, "status", "--porcelain"), "")
        self.assertEqual(self.git(repo, "write-tree").strip(), self.head_tree(repo, ""))

    def test_directories_with_staged_changes_are_unknown(self):
        repo = self.site()
        write(os.path.join(repo, "static/css/x.css"), "changed\n")
        write(os.path.join(repo, "notes.txt"), "notes\n")
        self.git(repo, "add", "static/css/x.css", "notes.txt")
        self.git(repo, "write-tree")  # git's cache tree, for the staged index
        self.publish(repo, "content/posts/a.md")

        nodes = self.tree(repo)
        for directory in ("", "static", "static/css"):
            self.assertEqual(nodes[directory], (-1, None), directory)
        self.assert_known_as_head(repo, nodes, ["content", "content/posts"])
        # git fills in the rest from the entries, and takes the known
        # directories as they are: its tree is the index's.
        self.assertEqual(self.git(repo, "write-tree").strip(), self.fresh_write_tree(repo))
        self.assertEqual(self.git(repo, "diff", "--cached", "--name-only"),
                         "notes.txt\nstatic/css/x.css\n")
        self.git(repo, "commit", "-q", "-m", "the staged files")
        self.assertEqual(self.git(repo, "diff", "--name-only", "HEAD^", "HEAD"),
                         "notes.txt\nstatic/css/x.css\n")
        self.git(repo, "fsck", "--strict", "--no-dangling")

    def test_intent_to_add_entries_leave_their_directories_unknown(self):
        repo = self.site()
        write(os.path.join(repo, "static/later.txt"), "later\n")
        self.git(repo, "add", "-N", "static/later.txt")
        self.publish(repo, "content/c.md")
        nodes = self.tree(repo)
        self.assertEqual(nodes[""][0], -1)
        self.assertEqual(nodes["static"][0], -1)
        self.assert_known_as_head(repo, nodes, ["content", "static/css"])
        # No tree holds the entry: the index's tree is the commit's.
        self.assertEqual(self.git(repo, "write-tree").strip(), self.head_tree(repo, ""))

    def test_resolve_undo_record_is_kept(self):
        repo = self.site()
        self.git(repo, "checkout", "-q", "-b", "other")
        write(os.path.join(repo, "static/y.txt"), "theirs\n")
        self.git(repo, "commit", "-qam", "theirs")
        self.git(repo, "checkout", "-q", "main")
        write(os.path.join(repo, "static/y.txt"), "ours\n")
        self.git(repo, "commit", "-qam", "ours")
        self.git(repo, "merge", "-q", "other", check=False)
        write(os.path.join(repo, "static/y.txt"), "resolved\n")
        self.git(repo, "add", "static/y.txt")
        self.git(repo, "commit", "-q", "--no-edit")
        record = index_extensions(os.path.join(repo, ".git/index"))["REUC"]

        self.publish(repo, "content/posts/a.md")
        self.assertEqual(index_extensions(os.path.join(repo, ".git/index"))["REUC"], record)
        # git can still recreate the conflict from it.
        self.git(repo, "checkout", "-m", "static/y.txt")
        with open(os.path.join(repo, "static/y.txt")) as f:
            text = f.read()
        self.assertIn("<<<<<<<", text)
        self.assertIn("theirs", text)


if __name__ == "__main__":
    hosttest.main()
