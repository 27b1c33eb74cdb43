#include "git/git_index_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>

#include <string>
#include <vector>

#include "git/git_object_hash.h"
#include "shell_command.h"
#include "sys_files.h"
#include "scratch_directory.h"

namespace lindenmoor {
namespace {

IndexEntry entryNamed(std::string path, unsigned char tag = 1) {
  IndexEntry e;
  e.path = std::move(path);
  e.mode = kModeFile;
  e.size = 7;
  e.mtimeSeconds = 1700000000;
  e.mtimeNanoseconds = 123;
  e.oid[0] = tag;
  return e;
}

std::vector<std::string> names(const GitIndex& index) {
  std::vector<std::string> out;
  for (const IndexEntry& e : index.entries()) out.push_back(e.path);
  return out;
}

// Re-seals bytes whose body was edited, so only the edit is wrong.
std::string withChecksum(std::string bytes) {
  bytes.resize(bytes.size() - 20);
  Sha1Hasher hasher;
  hasher.begin();
  hasher.update(bytes);
  ObjectId digest = hasher.finish();
  bytes.append(reinterpret_cast<const char*>(digest.data()), digest.size());
  return bytes;
}

TEST(GitIndex, SerializeParseRoundTripKeepsOrderAndFields) {
  GitIndex index;
  // A name of 0xfff bytes or more is found by its terminating NUL.
  const std::string longName(4100, 'n');
  for (const std::string& path : {std::string("b"), std::string("a.b"), std::string("a/x"),
                                  std::string("c/d/e"), longName}) {
    index.add(entryNamed(path));
  }
  EXPECT_EQ(names(index), (std::vector<std::string>{"a.b", "a/x", "b", "c/d/e", longName}));
  std::string bytes = index.serialize();
  EXPECT_EQ(bytes.substr(0, 4), "DIRC");
  GitIndex back;
  ASSERT_TRUE(back.parse(bytes).ok());
  EXPECT_EQ(names(back), names(index));
  EXPECT_EQ(back.entries()[0].mtimeNanoseconds, 123u);
  EXPECT_EQ(back.entries()[0].mode, kModeFile);
  EXPECT_FALSE(back.hadExtensions());
  EXPECT_EQ(back.serialize(), bytes);
}

TEST(GitIndex, AddReplacesStagesAndDirectoryFileClashes) {
  GitIndex index;
  index.add(entryNamed("a/x"));
  index.add(entryNamed("a/y/z"));
  index.add(entryNamed("a.txt"));
  index.add(entryNamed("a", 2));  // a file where directory a was
  EXPECT_EQ(names(index), (std::vector<std::string>{"a", "a.txt"}));
  index.add(entryNamed("a/q/r", 3));  // a directory where file a was
  EXPECT_EQ(names(index), (std::vector<std::string>{"a.txt", "a/q/r"}));
  index.add(entryNamed("a.txt", 9));
  ASSERT_TRUE(index.find("a.txt").has_value());
  EXPECT_EQ(index.find("a.txt")->oid[0], 9);
  EXPECT_TRUE(index.remove("a/q/r"));
  EXPECT_FALSE(index.remove("a/q/r"));
  EXPECT_EQ(names(index), (std::vector<std::string>{"a.txt"}));
}

TEST(GitIndex, ParseFailures) {
  GitIndex good;
  good.add(entryNamed("content/a.md"));
  const std::string bytes = good.serialize();

  std::string badSignature = bytes;
  badSignature[0] = 'X';
  std::string version3 = bytes;
  version3[7] = 3;
  std::string badChecksum = bytes;
  badChecksum[bytes.size() - 30] ^= 1;
  std::string extendedFlag = bytes;
  extendedFlag[12 + 60] |= 0x40;  // intent-to-add and skip-worktree live behind this bit
  std::string mandatoryExtension = bytes.substr(0, bytes.size() - 20) + std::string("link\0\0\0\0", 8) +
                                   std::string(20, '\0');
  std::string optionalExtension = bytes.substr(0, bytes.size() - 20) + std::string("TREE\0\0\0\0", 8) +
                                  std::string(20, '\0');

  const struct {
    std::string bytes;
    const char* want;  // nullptr: parses
  } cases[] = {
      {badSignature, "malformed index signature file"},
      {withChecksum(version3), "unsupported version"},
      {badChecksum, "invalid checksum"},
      {withChecksum(extendedFlag), "unsupported version"},
      {bytes.substr(0, 20), "malformed index: file too short"},
      {withChecksum(mandatoryExtension), "unsupported mandatory extension"},
      {withChecksum(optionalExtension), nullptr},
  };
  for (const auto& c : cases) {
    GitIndex index;
    Status parsed = index.parse(c.bytes);
    SCOPED_TRACE(c.want == nullptr ? "parses" : c.want);
    if (c.want == nullptr) {
      EXPECT_TRUE(parsed.ok()) << parsed.description();
      EXPECT_TRUE(index.hadExtensions());
      EXPECT_EQ(index.serialize(), bytes);  // written back without the extension
    } else {
      EXPECT_EQ(parsed.description(), c.want);
    }
  }
}

TEST(GitIndex, RefusesForgedEntryCounts) {
  GitIndex good;
  good.add(entryNamed("a"));
  std::string bytes = good.serialize();
  bytes[8] = 0x7f;  // an entry count far beyond the file
  GitIndex index;
  EXPECT_FALSE(index.parse(withChecksum(bytes)).ok());
}


// The lines "git ls-files -s --debug" prints for path: its entry and stat data.
std::string debugLines(const std::string& listing, const std::string& path) {
  size_t start = listing.find("\t" + path + "\n");
  if (start == std::string::npos) return "";
  start = listing.rfind('\n', start) + 1;
  size_t end = start;
  do {
    end = listing.find('\n', end) + 1;
  } while (end < listing.size() && listing[end] == ' ');
  return listing.substr(start, end - start);
}

// An index git wrote (with its TREE extension), changed here and written
// back: git reads every entry as before except the changed ones, and going
// back to the parsed entries gives git's entries unchanged.
TEST(GitIndex, ChangesToAnIndexGitWroteReadBackWithGit) {
  ScratchDirectory scratch("git-index");
  const std::string& repo = scratch.path();
  ASSERT_FALSE(repo.empty());
  const std::string git = "git -C " + repo + " ";
  runShell("cd " + repo + " && git init -q && mkdir -p b/c && for f in a b/c/d b/e f g; do echo $f > $f; done"
        " && git add . && git -c user.name=T -c user.email=t@t commit -qm one");
  const std::string before = runShell(git + "ls-files -s --debug");
  std::string bytes;
  ASSERT_TRUE(readWholeFile(repo + "/.git/index", &bytes).ok());
  GitIndex index;
  ASSERT_TRUE(index.parse(bytes).ok());
  EXPECT_TRUE(index.hadExtensions());
  ASSERT_EQ(index.size(), 5u);

  IndexEntry added = *index.find("a");
  added.path = "b/c/new";
  index.add(added);
  EXPECT_TRUE(index.remove("f"));
  auto writeBack = [&] {
    FileDescriptor fd;
    ASSERT_TRUE(openFile(repo + "/.git/index", O_WRONLY | O_TRUNC, 0, &fd).ok());
    ASSERT_TRUE(writeAll(fd.get(), index.serialize(), "index").ok());
  };
  writeBack();
  EXPECT_EQ(runShell(git + "ls-files"), "a\nb/c/d\nb/c/new\nb/e\ng\n");
  // Added to the index, not in the working tree; removed from the index.
  EXPECT_EQ(runShell(git + "status --porcelain --untracked-files=no"), "AD b/c/new\nD  f\n");
  std::string after = runShell(git + "ls-files -s --debug");
  for (const char* path : {"a", "b/c/d", "g"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(debugLines(before, path).empty());
    EXPECT_EQ(debugLines(after, path), debugLines(before, path)) << "stat data kept";
  }

  index.discardChanges();
  writeBack();
  EXPECT_EQ(runShell(git + "ls-files -s --debug"), before);
  EXPECT_EQ(runShell(git + "status --porcelain --untracked-files=no"), "");
  removeAll(repo);
}

}  // namespace
}  // namespace lindenmoor
