#include "git/git_cache_tree.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace lindenmoor
