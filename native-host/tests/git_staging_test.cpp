#include "git/git_staging.h"

#include <gtest/gtest.h>

namespace lindenmoor {
namespace {

TEST(StagedPathFor, Table) {
  const struct {
    const char* gitpath;
    const char* filepath;
    const char* want;
  } cases[] = {
      {"/srv/site", "/srv/site/content/post/a.md", "content/post/a.md"},
      // Only a leading occurrence of the working tree is taken off.
      {"/s", "/s/content/s/page.md", "content/s/page.md"},
      // A trailing "/" on the working tree is a way of writing the same directory.
      {"/srv/site/", "/srv/site/content/a.md", "content/a.md"},
      {"/srv/site///", "/srv/site/content/a.md", "content/a.md"},
      // No working tree given: the path stands as it is.
      {"", "content/a.md", "content/a.md"},
      {"", "content//a.md", "content/a.md"},
      // The root as working tree.
      {"/", "/srv/a.md", "srv/a.md"},
      // Not under the working tree: cleaned, kept absolute or relative.
      {"/srv/site", "/srv/other/a.md", "/srv/other/a.md"},
      {"/srv/site", "content/./a.md", "content/a.md"},
      {"/srv/site", "/srv/sitemap/a.md", "/srv/sitemap/a.md"},
      // Leading out of the working tree.
      {"/srv/site", "/srv/site/../x.md", "../x.md"},
      // The working tree itself: the empty path, which names its root.
      {"/srv/site", "/srv/site/", ""},
      {"/srv/site/", "/srv/site/", ""},
      {"site", "site/content/a.md", "content/a.md"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stagedPathFor(c.gitpath, c.filepath), c.want) << c.gitpath << " " << c.filepath;
  }
}

}  // namespace
}  // namespace lindenmoor
