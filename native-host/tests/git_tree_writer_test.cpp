/*
 * Compares the trees made by writeIndexTrees(), from a whole index, and by editTree(), from a
 * parent tree and one change, with what git write-tree gives for the same entries. A test builds
 * its entries as a map, writes the blobs with git, counts the loose objects, runs the code and
 * counts again, so the difference is the number of trees written. The order matters: blobs and
 * packing come before the first count, and the batch's write() before the second.
 */
#include "git/git_tree_writer.h"
#include "git/git_tree_edit.h"

#include <git2.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shell_command.h"
#include "sys_files.h"
#include "scratch_directory.h"

namespace lindenmoor {
namespace {

// The SHA-1 of a tree object without entries, and so the same in every repository.
constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";


ObjectId fromHex(std::string_view hex) {
  ObjectId id{};
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<unsigned char>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return id;
}

std::string hex(const git_oid& id) {
  char text[GIT_OID_HEXSZ + 1];
  git_oid_tostr(text, sizeof text, &id);
  return text;
}

// An index as the tests write it: path -> (mode, blob id in hex).
using Entries = std::map<std::string, std::pair<uint32_t, std::string>>;

class TreeWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    git_libgit2_init();
    ASSERT_FALSE(dir_.empty());
    repo_ = dir_ + "/repo";
    runShellLine("git init -q " + repo_ + " && git init -q " + dir_ + "/scratch");
    ASSERT_EQ(git_odb_open(&odb_, (repo_ + "/.git/objects").c_str()), 0);
  }
  void TearDown() override {
    git_odb_free(odb_);
    git_libgit2_shutdown();
  }

  std::string git(const std::string& args) { return runShellLine("git -C " + repo_ + " " + args); }

  // Content goes through a file, so newlines and "#!" need no shell quoting. The blob lands in
  // repo_ as a loose object, which is why callers make their blobs before they take a count.
  std::string blob(const std::string& content) {
    std::ofstream(dir_ + "/content") << content;
    return git("hash-object -w " + dir_ + "/content");
  }

  // A site with the names whose order differs between paths and trees
  // ("a-b/", "a.txt", "a/", "a0"), nesting, an executable, a link and a
  // submodule entry.
  Entries site() {
    std::string text = blob("text\n");
    return Entries{
        {"README", {0100644, blob("site\n")}},
        {"a-b/x", {0100644, text}},
        {"a.txt", {0100644, blob("a\n")}},
        {"a/deep/er/z", {0100644, blob("z\n")}},
        {"a/y", {0100644, text}},
        {"a0", {0100755, blob("#!/bin/sh\n")}},
        {"link", {0120000, blob("a.txt")}},
        {"sub", {0160000, std::string(40, 'e')}},
    };
  }

  // The root tree git computes for the entries, in a repository of its own
  // so that nothing is written here.
  std::string gitWriteTree(const Entries& entries) {
    std::string info;
    for (const auto& [path, entry] : entries) {
      char mode[16];
      // Index modes are octal by convention: 0100644 must reach update-index as "100644", not as
      // its decimal value.
      std::snprintf(mode, sizeof mode, "%o", entry.first);
      info += std::string(mode) + " " + entry.second + "\t" + path + "\n";
    }
    std::ofstream(dir_ + "/index-info") << info;
    std::string env = "GIT_INDEX_FILE=" + dir_ + "/scratch-index git -C " + dir_ + "/scratch ";
    // The old index is removed first, or entries of an earlier call would stay in it and change
    // the tree. The blobs are in repo_ and not in this scratch repository, so write-tree needs
    // --missing-ok.
    runShellLine("rm -f " + dir_ + "/scratch-index && " + env + "update-index --index-info < " + dir_ +
        "/index-info");
    return runShellLine(env + "write-tree --missing-ok");
  }

  Status writeTrees(const Entries& entries, git_oid* root) {
    std::vector<ObjectId> ids;
    // Each source entry is given a pointer to the bytes of an id in this vector. Without the
    // reserve, a growing vector would move the ids and leave the earlier pointers dangling.
    ids.reserve(entries.size());
    std::vector<TreeSourceEntry> source;
    for (const auto& [path, entry] : entries) {
      ids.push_back(fromHex(entry.second));
      source.push_back(TreeSourceEntry{path, entry.first, 0, ids.back().data()});
    }
    LooseObjectBatch objects(odb_, repo_ + "/.git/objects");
    Status status = writeIndexTrees(&objects, source, root);
    return status.ok() ? objects.write() : status;
  }

  // What is reachable into one pack, so that the loose objects written next
  // stand out less among the others.
  // The objects database is opened again, as the host opens it for each
  // page: one opened before does not look for packs made since.
  void pack() {
    // The second command names the repository again because the helper's -C reaches only the first
    // git of the line.
    git("repack -adq 2>/dev/null && git -C " + repo_ + " prune-packed");
    git_odb_free(odb_);
    odb_ = nullptr;
    ASSERT_EQ(git_odb_open(&odb_, (repo_ + "/.git/objects").c_str()), 0);
  }
  int looseObjects() {
    std::string counts = git("count-objects -v");
    // Seven is the length of "count: "; stoi stops at the first character after the digits.
    return std::stoi(counts.substr(counts.find("count: ") + 7));
  }

  // A commit of the tree on a branch, checked by fsck: every object it
  // reaches must be there and well formed (the submodule's commit is not
  // looked for).
  void expectComplete(const std::string& tree) {
    // The commit has no parent, so fsck reaches this tree through the branch without going through
    // the commit of an earlier case.
    std::string commit = git("commit-tree -m check " + tree);
    git("update-ref refs/heads/check " + commit);
    git("fsck --strict --no-dangling --no-progress");
  }

  ScratchDirectory scratch_{"tree-writer"};
  std::string dir_ = scratch_.path();
  std::string repo_;
  git_odb* odb_ = nullptr;
};

TEST_F(TreeWriter, IntoARepositoryWithoutThemWritesEveryTreeAsGitDoes) {
  // site() writes its blobs here, ahead of the count, and gitWriteTree() works in the other
  // repository, so only trees make up the difference of five.
  Entries entries = site();
  int before = looseObjects();
  git_oid root;
  Status status = writeTrees(entries, &root);
  ASSERT_TRUE(status.ok()) << status.description();
  EXPECT_EQ(hex(root), gitWriteTree(entries));
  EXPECT_EQ(looseObjects() - before, 5) << "root, a-b, a, a/deep, a/deep/er";
  git("config user.name T && git -C " + repo_ + " config user.email t@t");
  expectComplete(hex(root));
}

TEST_F(TreeWriter, WritesOnlyTheTreesTheRepositoryLacks) {
  Entries base = site();
  std::string baseTree = gitWriteTree(base);
  git_oid root;
  ASSERT_TRUE(writeTrees(base, &root).ok());
  ASSERT_EQ(hex(root), baseTree);
  git("config user.name T && git -C " + repo_ + " config user.email t@t");

  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;  // path -> new content, "" removes
    std::vector<std::string> extraRemovals;
    int treesWritten;
  };
  // A change rewrites each directory from the file up to the root: a/deep/er/z costs a/deep/er,
  // a/deep, a and the root, four trees. Removing that file leaves er and deep empty, so they
  // vanish and only a and the root are written, two. Changes in a and a-b share the root, which
  // makes three.
  const Case cases[] = {
      {"nothing changed", {}, {}, 0},
      {"a deep file", {{"a/deep/er/z", "new z\n"}}, {}, 4},
      {"a top-level file", {{"a0", "echo\n"}}, {}, 1},
      {"a file in new directories", {{"new/dir/f", "f\n"}}, {}, 3},
      {"the last file of a directory removed", {{"a/deep/er/z", ""}}, {}, 2},
      {"a file in place of a directory", {{"a-b", "file now\n"}}, {"a-b/x"}, 1},
      {"a directory in place of a file", {{"a.txt/inner", "dir now\n"}}, {"a.txt"}, 2},
      {"two directories changed", {{"a/y", "y2\n"}, {"a-b/x", "x2\n"}}, {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Entries entries = base;
    for (const auto& [path, content] : c.changes) {
      if (content.empty()) {
        entries.erase(path);
      } else {
        // The mode is replaced along with the content, so the case that changes a0 also takes away
        // its executable bit.
        entries[path] = {0100644, blob(content)};
      }
    }
    // An index cannot hold both a-b and a-b/x, so the entry that a change displaces has to be
    // taken out by name.
    for (const std::string& path : c.extraRemovals) entries.erase(path);
    // Packing moves loose objects away, so it must come before the count.
    pack();
    int before = looseObjects();
    Status status = writeTrees(entries, &root);
    ASSERT_TRUE(status.ok()) << status.description();
    EXPECT_EQ(hex(root), gitWriteTree(entries));
    EXPECT_EQ(looseObjects() - before, c.treesWritten);
    expectComplete(hex(root));
  }
}

TEST_F(TreeWriter, EditingAParentTreeGivesTheTreeGitWritesForItsIndexSoChanged) {
  Entries base = site();
  git_oid baseRoot;
  ASSERT_TRUE(writeTrees(base, &baseRoot).ok());
  ObjectId baseId = fromHex(hex(baseRoot));

  struct Case {
    const char* name;
    std::string path;
    std::string content;  // "" removes the path
    uint32_t mode;
    int treesWritten;
  };
  // Setting a path counts the directories on it, new ones included, plus the root: a-b/w rewrites
  // a-b and the root, two trees. Removing a/nothing leaves each tree as it was, so nothing is
  // written and the root stays the base's.
  const Case cases[] = {
      {"a deep file changed", "a/deep/er/z", "new z\n", 0100644, 4},
      {"a top-level file made executable", "a0", "echo\n", 0100755, 1},
      {"a file in new directories", "new/dir/f", "f\n", 0100644, 3},
      {"a file sorting among look-alike names", "a-b/w", "w\n", 0100644, 2},
      {"the last file of two directories removed", "a/deep/er/z", "", 0, 2},
      {"a path that is not there removed", "a/nothing", "", 0, 0},
      {"a file in place of a directory", "a-b", "file now\n", 0100644, 1},
      {"a directory in place of a file", "a.txt/inner", "dir now\n", 0100644, 2},
      {"a link", "a/link", "y", 0120000, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index git would hold: staging a path drops what stands in its way.
    Entries expected = base;
    // Two kinds of entry go: those below the path, as a-b/x when a-b becomes a file, and a file
    // standing where the path needs a directory, as a.txt for a.txt/inner. The test for '/' right
    // after the shared prefix keeps names that are merely alike, so a-b/w does not push out an
    // entry such as a-b/x.
    std::erase_if(expected, [&c](const auto& entry) {
      const std::string& path = entry.first;
      return path.starts_with(c.path + "/") ||
             (c.path.starts_with(path) && c.path.size() > path.size() && c.path[path.size()] == '/');
    });
    TreeEdit edit;
    edit.path = c.path;
    edit.removal = c.content.empty();
    if (edit.removal) {
      expected.erase(c.path);
    } else {
      std::string id = blob(c.content);
      expected[c.path] = {c.mode, id};
      edit.mode = c.mode;
      edit.id = fromHex(id);
    }
    pack();
    int before = looseObjects();
    // The batch and editTree() are both handed odb_, which pack() frees and opens anew, so they
    // must come after it.
    LooseObjectBatch objects(odb_, repo_ + "/.git/objects");
    ObjectId root;
    MadeTrees made;
    Status status = editTree(odb_, &objects, &baseId, std::span(&edit, 1), &root, &made);
    ASSERT_TRUE(status.ok()) << status.description();
    // The root's id is known once editTree() returns, but the count and fsck below need the
    // objects on disk, which is what write() is for.
    ASSERT_TRUE(objects.write().ok());
    EXPECT_EQ(objectIdHex(root), gitWriteTree(expected));
    EXPECT_EQ(looseObjects() - before, c.treesWritten);
    expectComplete(objectIdHex(root));
  }
}

// Removing a/b empties a, which must then leave the root. An emptied subdirectory gets no entry,
// while an emptied root still has an id, that of the empty tree.
TEST_F(TreeWriter, EditingAwayEveryEntryGivesTheEmptyTree) {
  Entries base{{"a/b", {0100644, blob("b\n")}}};
  git_oid baseRoot;
  ASSERT_TRUE(writeTrees(base, &baseRoot).ok());
  ObjectId baseId = fromHex(hex(baseRoot));
  TreeEdit removal{"a/b", true};
  LooseObjectBatch objects(odb_, repo_ + "/.git/objects");
  ObjectId root;
  MadeTrees made;
  ASSERT_TRUE(editTree(odb_, &objects, &baseId, std::span(&removal, 1), &root, &made).ok());
  ASSERT_TRUE(objects.write().ok());
  EXPECT_EQ(objectIdHex(root), kEmptyTree);
  EXPECT_EQ(git("cat-file -t " + std::string(kEmptyTree)), "tree");
}

TEST_F(TreeWriter, EmptyIndexGivesTheEmptyTree) {
  git_oid root;
  ASSERT_TRUE(writeTrees({}, &root).ok());
  EXPECT_EQ(hex(root), kEmptyTree);
  EXPECT_EQ(git("cat-file -t " + std::string(kEmptyTree)), "tree");
}

TEST_F(TreeWriter, RefusesUnmergedEntriesAndUnknownModes) {
  ObjectId id = fromHex(blob("x\n"));
  // Stage 0 is a merged entry; stages 1 and 2 of one path are two sides of an unsettled conflict,
  // from which no single tree entry can be chosen.
  TreeSourceEntry unmerged[] = {{"a", 0100644, 1, id.data()}, {"a", 0100644, 2, id.data()}};
  git_oid root;
  LooseObjectBatch objects(odb_, repo_ + "/.git/objects");
  EXPECT_EQ(writeIndexTrees(&objects, unmerged, &root).description(), kUnmergedIndex);
  // 040000 is the mode of a subtree inside a tree object. The entries given here name files by
  // full path, so directories have to come from the paths and not from an entry.
  TreeSourceEntry directory[] = {{"a", 040000, 0, id.data()}};
  EXPECT_FALSE(writeIndexTrees(&objects, directory, &root).ok());
}

}  // namespace
}  // namespace lindenmoor
