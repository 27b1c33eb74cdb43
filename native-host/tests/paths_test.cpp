/*
 * Checks cleanPath and joinPath with tables of literal paths, none of which has to exist on disk.
 */
#include "paths.h"

#include <gtest/gtest.h>

namespace lindenmoor {
namespace {

// A ".." takes away the element before it: "abc/def/../../../ghi" uses up def and abc and keeps
// one "..", while at the root it just goes.
TEST(CleanPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {".", "."},
      {"..", ".."},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/../..", ".."},
      {"a/b/../../..", ".."},
      {"../../a", "../../a"},
      {"a//b///c", "a/b/c"},
      {"a/./b/.", "a/b"},
      {"a/b/", "a/b"},
      {"//", "/"},
      {"/tmp/", "/tmp"},
      {"/srv/site/../x.md", "/srv/x.md"},
      {"a/..", "."},
      {"./a", "a"},
      {"abc/def/../../../ghi", "../ghi"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "input: " << c.in;
}

// Empty parts are dropped, so a leading "" does not make the path absolute, and the result is
// cleaned. With no part left it is "", where cleanPath gives ".".
TEST(JoinPath, Table) {
  EXPECT_EQ(joinPath({"/tmp", "lindenmoor-chromeext-log.txt"}), "/tmp/lindenmoor-chromeext-log.txt");
  EXPECT_EQ(joinPath({"/tmp/", "x"}), "/tmp/x");
  EXPECT_EQ(joinPath({"", ".git", "hooks", "post-commit"}), ".git/hooks/post-commit");
  EXPECT_EQ(joinPath({"/srv/site/", ".git", "hooks", "post-commit"}),
            "/srv/site/.git/hooks/post-commit");
  EXPECT_EQ(joinPath({"", ""}), "");
  EXPECT_EQ(joinPath({}), "");
  EXPECT_EQ(joinPath({"a/"}), "a");
  EXPECT_EQ(joinPath({"rel/tmp", "../x"}), "rel/x");
}

}  // namespace
}  // namespace lindenmoor
