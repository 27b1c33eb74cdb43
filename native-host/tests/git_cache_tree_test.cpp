#include "git/git_cache_tree.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace lindenmoor {
namespace {

// A root of 3 entries with one subdirectory "a" of 2, both known, in git's
// layout.
std::string knownTree() {
  std::string payload("\0" "3 1\n", 5);
  payload += std::string(20, 'r');
  payload += std::string("a\0" "2 0\n", 6);
  payload += std::string(20, 'a');
  return payload;
}

TEST(CacheTree, ReadsAndWritesGitsLayoutAndRefusesAnythingElse) {
  CacheTree tree;
  ASSERT_TRUE(CacheTree::parse(knownTree(), &tree).ok());
  EXPECT_EQ(tree.serialize(), knownTree());
  ASSERT_EQ(tree.root()->children.size(), 1u);
  EXPECT_EQ(tree.root()->children[0].entryCount, 2);

  std::string full = knownTree();
  const std::string bad[] = {
      "",                                         // no root
      full.substr(0, full.size() - 1),            // a tree id cut short
      full + "x",                                 // bytes after the root
      std::string("\0" "3 2\n", 5) + std::string(20, 'r'),   // a subdirectory missing
      std::string("\0" "-2 0\n", 6),              // a count below -1
      std::string("\0" "x 0\n", 5),               // no number
      std::string("a\0" "-1 0\n", 6),             // a root with a name
      std::string("\0" "-1 99999999999\n", 16),   // a forged number of subdirectories
  };
  for (const std::string& payload : bad) {
    SCOPED_TRACE(testing::PrintToString(payload));
    CacheTree refused;
    EXPECT_FALSE(CacheTree::parse(payload, &refused).ok());
  }
}

TEST(CacheTree, InvalidatingAPathMarksItsDirectoriesAndDropsTheOneAtIt) {
  CacheTree tree;
  ASSERT_TRUE(CacheTree::parse(knownTree(), &tree).ok());
  tree.invalidate("a/file");
  EXPECT_EQ(tree.root()->entryCount, -1);
  EXPECT_EQ(tree.root()->children[0].entryCount, -1);

  ASSERT_TRUE(CacheTree::parse(knownTree(), &tree).ok());
  tree.invalidate("a");  // a file now stands where the directory was
  EXPECT_EQ(tree.root()->entryCount, -1);
  EXPECT_TRUE(tree.root()->children.empty());
  EXPECT_EQ(tree.serialize(), std::string("\0" "-1 0\n", 6));

  ASSERT_TRUE(CacheTree::parse(knownTree(), &tree).ok());
  tree.invalidate("b/c");  // outside what it knows: the root only
  EXPECT_EQ(tree.root()->entryCount, -1);
  EXPECT_EQ(tree.root()->children[0].entryCount, 2);
}

// "a-b/" sorts before "a/" in the index, after it by name: each known
// subdirectory is found for its entries all the same, and keeps its tree
// unhashed (the ids here are no hashes of anything), while the root, not
// known, is hashed from them.
TEST(CacheTree, UpdateKeepsEveryKnownSubdirectoryWhateverTheOrderOfItsName) {
  std::string payload("\0" "-1 3\n", 6);
  for (std::string name : {"a", "b", "a-b"}) {
    payload += name + std::string("\0" "1 0\n", 5) + std::string(20, name[name.size() - 1]);
  }
  CacheTree tree;
  ASSERT_TRUE(CacheTree::parse(payload, &tree).ok());
  const unsigned char blob[20] = {1};
  std::vector<TreeSourceEntry> entries = {
      {"a-b/x", 0100644, 0, blob}, {"a/y", 0100644, 0, blob}, {"b/z", 0100644, 0, blob}};
  tree.update(TreeSource{entries.size(), [&entries](size_t i) { return entries[i]; }});
  ASSERT_EQ(tree.root()->entryCount, 3);
  std::map<std::string, ObjectId> ids;
  for (const CacheTree::Node& child : tree.root()->children) {
    EXPECT_EQ(child.entryCount, 1) << child.name;
    ids[child.name] = child.id;
  }
  ObjectId a, b, ab;
  a.fill('a');
  b.fill('b');
  ab.fill('b');
  EXPECT_EQ(ids, (std::map<std::string, ObjectId>{{"a", a}, {"a-b", ab}, {"b", b}}));
}

// A count read that no longer fits its directory (an index another program
// wrote, say): one too small, one too large for the entries there. Each
// directory is found whole all the same and hashed anew, to the trees an
// update without any cache tree read gives.
TEST(CacheTree, UpdateHashesAnewADirectoryWhoseCountNoLongerFits) {
  std::string payload("\0" "-1 2\n", 6);
  payload += std::string("a\0" "1 0\n", 6) + std::string(20, 'a');
  payload += std::string("b\0" "3 0\n", 6) + std::string(20, 'b');
  const unsigned char blob[20] = {1};
  std::vector<TreeSourceEntry> entries = {
      {"a/x", 0100644, 0, blob}, {"a/y", 0100644, 0, blob}, {"b/z", 0100644, 0, blob}};
  TreeSource source{entries.size(), [&entries](size_t i) { return entries[i]; }};
  CacheTree stale, fresh;
  ASSERT_TRUE(CacheTree::parse(payload, &stale).ok());
  stale.update(source);
  fresh.update(source);
  EXPECT_EQ(stale.serialize(), fresh.serialize());
  ASSERT_EQ(stale.root()->children.size(), 2u);
  for (const CacheTree::Node& child : stale.root()->children) {
    EXPECT_EQ(child.entryCount, child.name == "a" ? 2 : 1) << child.name;
  }
}

}  // namespace
}  // namespace lindenmoor
