#include "git/git_staging.h"

#include <fcntl.h>
#include <git2.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "page_path.h"
#include "scratch_directory.h"
#include "shell_command.h"

namespace lindenmoor {
namespace {

// A repository with a content directory holding a page, a link, a FIFO and
// a directory; each test stages one name of it.
class StagedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    git_libgit2_init();
    ASSERT_FALSE(site_.empty());
    runShell("git init -q " + site_ + " && mkdir -p " + site_ + "/content/dir && printf page > " +
             site_ + "/content/page.md && ln -s page.md " + site_ + "/content/link.md && mkfifo -m 600 " +
             site_ + "/content/fifo.md && chmod 700 " + site_ + "/content/dir");
    ASSERT_EQ(git_repository_open(&repo_, site_.c_str()), 0);
    ASSERT_EQ(git_repository_odb(&odb_, repo_), 0);
    objects_.emplace(odb_, site_ + "/.git/objects");
  }
  void TearDown() override {
    objects_.reset();
    git_odb_free(odb_);
    git_repository_free(repo_);
    git_libgit2_shutdown();
  }

  // Reads content/<name> as a page would have it staged.
  Status read(const std::string& name, std::vector<StagedChange>* changes) {
    PagePlace place;
    Status found = findPagePlace(site_, site_ + "/content/" + name, &place);
    if (!found.ok()) {
      // Links and FIFOs are refused before staging; stage them as they stand.
      place.directory = FileDescriptor(::open((site_ + "/content").c_str(), O_RDONLY | O_DIRECTORY));
      place.stagedPath = "content/" + name;
      place.filePath = site_ + "/" + place.stagedPath;
      place.name = name;
    }
    StagedFile file{place.stagedPath, place.filePath, place.directory.get(), place.name};
    return readStagedFile(&*objects_, file, changes);
  }

  ScratchDirectory scratch_{"git-staging"};
  std::string site_ = scratch_.path() + "/site";
  git_repository* repo_ = nullptr;
  git_odb* odb_ = nullptr;
  std::optional<LooseObjectBatch> objects_;
};

TEST_F(StagedFileTest, OneFileIsReadOrItsRemovalStaged) {
  std::vector<StagedChange> changes;
  ASSERT_TRUE(read("page.md", &changes).ok());
  ASSERT_TRUE(read("gone.md", &changes).ok());
  ASSERT_TRUE(read("link.md", &changes).ok());
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_FALSE(changes[0].removal);
  EXPECT_EQ(changes[0].entry.path, "content/page.md");
  EXPECT_EQ(changes[0].entry.mode, kModeFile);
  EXPECT_EQ(changes[0].entry.size, 4u);
  EXPECT_TRUE(changes[1].removal);
  EXPECT_EQ(changes[1].entry.path, "content/gone.md");
  EXPECT_EQ(changes[2].entry.mode, kModeLink);
}

TEST_F(StagedFileTest, ADirectoryOrPipeIsNeverWalkedOrRead) {
  const struct {
    const char* name;
    const char* error;
  } cases[] = {
      {"dir", "no equivalent git mode for drwx------"},
      {"fifo.md", "no equivalent git mode for prw-------"},
  };
  for (const auto& c : cases) {
    std::vector<StagedChange> changes;
    Status read = this->read(c.name, &changes);
    ASSERT_FALSE(read.ok()) << c.name;
    EXPECT_EQ(read.description(), c.error);
    EXPECT_TRUE(changes.empty());
  }
}

TEST_F(StagedFileTest, PathsThatNameNoFileOfTheWorkingTree) {
  const struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"", "entry not found"},
      {".", "entry not found"},
      {"..", "chroot boundary crossed"},
      {"../x.md", "chroot boundary crossed"},
      {"/abs/x.md", "entry not found"},
      {".git/config", "invalid path: '.git/config'"},
      {"content/.GIT/x", "invalid path: 'content/.GIT/x'"},
      {"content/../x.md", "invalid path: 'content/../x.md'"},
  };
  FileDescriptor content(::open((site_ + "/content").c_str(), O_RDONLY | O_DIRECTORY));
  for (const auto& c : cases) {
    std::vector<StagedChange> changes;
    StagedFile file{c.path, site_ + "/" + c.path, content.get(), "page.md"};
    Status read = readStagedFile(&*objects_, file, &changes);
    ASSERT_FALSE(read.ok()) << c.path;
    EXPECT_EQ(read.description(), c.error) << c.path;
    EXPECT_TRUE(changes.empty());
  }
}

TEST_F(StagedFileTest, WithoutItsDirectoryAFileIsGone) {
  std::vector<StagedChange> changes;
  StagedFile missing{"nodir/a.md", site_ + "/nodir/a.md", -1, "a.md"};
  ASSERT_TRUE(readStagedFile(&*objects_, missing, &changes).ok());
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_TRUE(changes[0].removal);
  // A file that is there after all is not read by its path.
  StagedFile there{"content/page.md", site_ + "/content/page.md", -1, "page.md"};
  Status read = readStagedFile(&*objects_, there, &changes);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(changes.size(), 1u);
}

// core.ignorecase: a path takes the index's spelling of its directories,
// and of the whole path where an entry matches it without regard to case.
TEST(IndexSpelling, PathsTakeTheIndexsCase) {
  GitIndex index;
  for (const char* path : {"Blog/a.md", "Blog/Deep/b.md", "Docs/x.md", "README", "blog2/c.md"}) {
    IndexEntry entry;
    entry.mode = kModeFile;
    entry.path = path;
    index.add(entry);
  }
  const struct {
    const char* path;
    const char* spelt;
  } cases[] = {
      {"Blog/a.md", "Blog/a.md"},            // as the index holds it
      {"blog/a.md", "Blog/a.md"},            // the entry's own spelling
      {"Blog/A.MD", "Blog/a.md"},            // below a directory spelt alike
      {"blog/new.md", "Blog/new.md"},        // a new file in the index's directory
      {"BLOG/deep/new.md", "Blog/Deep/new.md"},
      {"blog/other/new.md", "Blog/other/new.md"},  // a directory the index lacks keeps its case
      {"readme", "README"},
      {"Blog2/c.md", "blog2/c.md"},          // not Blog's: the whole name must match
      {"new/Page.md", "new/Page.md"},
      {"docs", "docs"},                      // a directory's name alone is no entry of it
  };
  for (const auto& c : cases) EXPECT_EQ(spellAsIndex(index, c.path), c.spelt) << c.path;
}

}  // namespace
}  // namespace lindenmoor
