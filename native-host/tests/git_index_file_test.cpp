#include "git/git_index_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>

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
  std::string version1 = bytes;
  version1[7] = 1;
  std::string version5 = bytes;
  version5[7] = 5;
  std::string badChecksum = bytes;
  badChecksum[bytes.size() - 1] ^= 1;
  std::string zeroTrailer = bytes.substr(0, bytes.size() - 20) + std::string(20, '\0');
  std::string body = bytes.substr(0, bytes.size() - 20);
  std::string mandatoryExtension = body + std::string("frob\0\0\0\0", 8) + std::string(20, '\0');
  std::string splitIndex = body + std::string("link\0\0\0\x14", 8) + std::string(20, 'a') +
                           std::string(20, '\0');
  std::string optionalExtension = body + std::string("TREE\0\0\0\0", 8) + std::string(20, '\0');

  const struct {
    std::string bytes;
    const char* want;  // nullptr: parses
  } cases[] = {
      {badSignature, "malformed index signature file"},
      {withChecksum(version1), "unsupported version"},
      {withChecksum(version5), "unsupported version"},
      {bytes.substr(0, 20), "malformed index: file too short"},
      {withChecksum(mandatoryExtension), "unsupported mandatory extension"},
      {withChecksum(optionalExtension), nullptr},
  };
  // As git reads an index, a checksum that does not match refuses nothing;
  // the index written has its own.
  GitIndex unverified;
  ASSERT_TRUE(unverified.parse(badChecksum).ok());
  EXPECT_EQ(unverified.serialize(), bytes);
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
  GitIndex split;
  ASSERT_TRUE(split.parse(withChecksum(splitIndex)).ok());
  EXPECT_TRUE(split.split());
  std::string sharedHex;
  for (int i = 0; i < 20; ++i) sharedHex += "61";  // the 20 bytes 'a'
  EXPECT_EQ(split.sharedIndexName(), "sharedindex." + sharedHex);
  // index.skipHash leaves the trailer zero: git takes that as no checksum.
  GitIndex unhashed;
  ASSERT_TRUE(unhashed.parse(zeroTrailer).ok());
  EXPECT_EQ(unhashed.serialize(), bytes);
}

// Two entries swapped in the file: refused however far into their names
// they first differ, and whatever the byte there (above 0x7f too, which
// sorts after every ASCII byte).
TEST(GitIndex, RefusesEntriesOutOfOrderWhereverTheirNamesDiffer) {
  const std::pair<std::string, std::string> pairs[] = {
      {"a", "b"},
      {"content/a", "content/b"},
      {"page/ab.md", "page/ba.md"},  // the first byte that differs decides, not the last
      {"content/section/page-1.md", "content/section/page-2.md"},
      {"content/section/\x7fx", "content/section/\xc3x"},
  };
  for (const auto& [first, second] : pairs) {
    SCOPED_TRACE(first + " " + second);
    GitIndex sorted;
    sorted.add(entryNamed(first));
    sorted.add(entryNamed(second));
    std::string bytes = sorted.serialize();
    GitIndex read;
    ASSERT_TRUE(read.parse(bytes).ok());
    EXPECT_EQ(names(read), (std::vector<std::string>{first, second}));
    const size_t entrySize = (62 + first.size() + 8) & ~size_t{7};
    std::string swapped = bytes.substr(0, 12) + bytes.substr(12 + entrySize, entrySize) +
                          bytes.substr(12, entrySize) + bytes.substr(12 + 2 * entrySize);
    GitIndex disordered;
    EXPECT_EQ(disordered.parse(withChecksum(swapped)).description(),
              "malformed index: entries out of order");
    EXPECT_TRUE(disordered.refusedForOrder());
  }
}

// Extended flags: git reads them in any version and writes version 3 when
// an entry has them, version 2 when none has; flags it does not know make
// the entry unreadable.
TEST(GitIndex, ExtendedFlagsChooseVersion3AndStayOnTheirEntries) {
  GitIndex plain;
  plain.add(entryNamed("a"));
  plain.add(entryNamed("b"));
  std::string bytes = plain.serialize();
  // The second entry (at 12 + 64) gets skip-worktree: two more field bytes.
  size_t second = 12 + 64;
  std::string extended = bytes.substr(0, second + 60);
  extended += static_cast<char>(bytes[second + 60] | 0x40);
  extended += bytes[second + 61];
  extended += std::string("\x40\x00", 2);
  extended += "b";
  extended.append(7, '\0');  // 64 + 1 + 7: padded to a multiple of 8
  extended += std::string(20, '\0');
  extended = withChecksum(extended);
  for (uint32_t version : {2u, 3u}) {
    SCOPED_TRACE(version);
    std::string file = extended;
    file[7] = static_cast<char>(version);
    GitIndex index;
    ASSERT_TRUE(index.parse(withChecksum(file)).ok());
    EXPECT_EQ(index.extendedFlagsAt(0), 0);
    EXPECT_EQ(index.extendedFlagsAt(1), kSkipWorktree);
    EXPECT_EQ(index.find("b")->extendedFlags, kSkipWorktree);
    EXPECT_EQ(index.writtenVersion(), 3u);
    index.add(entryNamed("c"));
    std::string written = index.serialize();
    EXPECT_EQ(written[7], 3);
    GitIndex back;
    ASSERT_TRUE(back.parse(written).ok());
    EXPECT_EQ(back.extendedFlagsAt(1), kSkipWorktree);
    // Staging the path makes it a plain entry again: version 2 suffices.
    back.add(entryNamed("b"));
    EXPECT_EQ(back.serialize()[7], 2);
  }
  std::string unknown = extended;
  unknown[second + 62] = 0x01;
  GitIndex index;
  EXPECT_EQ(index.parse(withChecksum(unknown)).description(), "malformed index: unknown entry flags");
}
// The checksum written is the file's own whatever changed and wherever:
// the new index spans several of the read one's checksum checkpoints, and
// each change starts the new bytes' difference at another place.
TEST(GitIndex, ChecksumOfTheIndexWrittenIsItsOwnWhateverChanged) {
  // Of 4,000 entries, the old index's checksum states are computed as they
  // are needed; of 16,000 (over 1 MiB), on a thread of their own.
  for (int entries : {4000, 16000}) {
  SCOPED_TRACE(entries);
  GitIndex large;
  char path[32];
  for (int i = 0; i < entries; ++i) {
    std::snprintf(path, sizeof path, "d%03d/p%05d.md", i / 100, i);
    large.add(entryNamed(path, static_cast<unsigned char>(i)));
  }
  const std::string read = large.serialize();
  ASSERT_GT(read.size(), 4 * 65536u);
  struct Case {
    const char* name;
    std::function<void(GitIndex*)> change;
  };
  const Case cases[] = {
      {"nothing", [](GitIndex*) {}},
      {"the first entry smudged", [](GitIndex* index) { index->smudge(0); }},
      {"an entry in the fourth 64 KiB smudged", [](GitIndex* index) { index->smudge(3000); }},
      {"the last entry smudged", [](GitIndex* index) { index->smudge(3999); }},
      {"an entry replaced in the middle",
       [](GitIndex* index) { index->add(entryNamed("d020/p02000.md", 200)); }},
      {"an entry added (the count changes)",
       [](GitIndex* index) { index->add(entryNamed("d020/p02000.mdx")); }},
      {"the last entry removed", [](GitIndex* index) { ASSERT_TRUE(index->remove("d039/p03999.md")); }},
      {"a late smudge and an early change",
       [](GitIndex* index) {
         index->smudge(3500);
         index->add(entryNamed("d001/p00100.md", 9));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitIndex index;
    ASSERT_TRUE(index.parse(read).ok());
    c.change(&index);
    std::string written = index.serialize();
    EXPECT_EQ(written, withChecksum(written));
    GitIndex back;
    EXPECT_TRUE(back.parse(written).ok());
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
  removeAll(repo).ignore();
}

// A split index as git writes it: entries replaced (their names left out),
// deleted and added against the shared index. Joined, it holds what git
// lists, and written back whole git reads the same entries from it.
// version: asked of git; the index it writes is version 3 instead of 2 for
// the skip-worktree entry.
void checkSplitIndexJoin(int version, uint32_t written) {
  SCOPED_TRACE(version);
  ScratchDirectory scratch("git-index-split");
  const std::string& repo = scratch.path();
  ASSERT_FALSE(repo.empty());
  const std::string git = "git -C " + repo + " ";
  runShell("cd " + repo + " && git init -q && mkdir -p b && for f in a b/c b/d e g; do echo $f > $f; done" +
           " && git add . && git update-index --index-version " + std::to_string(version) +
           " && git update-index --split-index && echo changed > b/c && echo new > f" +
           " && git add b/c f && git rm -q --cached e && git update-index --skip-worktree g");
  std::string bytes;
  ASSERT_TRUE(readWholeFile(repo + "/.git/index", &bytes).ok());
  // What git lists from the same index made whole by itself (a listing of
  // the split one shows a flag of git's own for entries of the shared index).
  const std::string copy = "GIT_INDEX_FILE=" + repo + "/.git/index.whole " + git;
  runShell("cp " + repo + "/.git/index " + repo + "/.git/index.whole && " + copy +
           "update-index --no-split-index");
  const std::string listing = runShell(copy + "ls-files -s --debug");
  GitIndex index;
  ASSERT_TRUE(index.parse(bytes).ok());
  ASSERT_EQ(index.version(), written);
  ASSERT_TRUE(index.split());
  std::string shared;
  ASSERT_TRUE(readWholeFile(repo + "/.git/" + index.sharedIndexName(), &shared).ok());
  ASSERT_TRUE(index.joinShared(FileBytes(shared)).ok());
  EXPECT_FALSE(index.split());
  std::string names;
  for (size_t i = 0; i < index.size(); ++i) names += std::string(index.pathAt(i)) + "\n";
  EXPECT_EQ(names, "a\nb/c\nb/d\nf\ng\n");
  EXPECT_EQ(index.find("g")->extendedFlags, kSkipWorktree);

  std::string whole = index.serialize();
  FileDescriptor fd;
  ASSERT_TRUE(openFile(repo + "/.git/index", O_WRONLY | O_TRUNC, 0, &fd).ok());
  ASSERT_TRUE(writeAll(fd.get(), whole, "index").ok());
  EXPECT_EQ(runShell(git + "ls-files -s --debug"), listing);
  // Changes after the join go into the whole index, and back out again.
  IndexEntry added = *index.find("a");
  added.path = "b/z";
  index.add(added);
  EXPECT_TRUE(index.remove("b/d"));
  index.discardChanges();
  EXPECT_EQ(index.serialize(), whole);
}

TEST(GitIndex, SplitIndexJoinedWithItsSharedIndex) {
  checkSplitIndexJoin(2, 3);
  checkSplitIndexJoin(4, 4);
}

// Version 4, whose names are compressed against the name before, as git
// writes it: parsed names and fields are git's, an unchanged index is written
// back byte for byte (git wrote no extensions here), and a changed one is
// read by git with every untouched entry as it was.
class GitIndexVersion4 : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(repo_.empty());
    runShell("cd " + repo_ + " && git init -q && mkdir -p content/post content/posts/x b" +
             " && for f in a content/post/one.md content/post/two.md content/posts/x/deep.md" +
             " content/posts/three.md b/c zz; do echo $f > $f; done" +
             " && git add . && git update-index --index-version 4 && git update-index --skip-worktree b/c");
    ASSERT_TRUE(readWholeFile(indexPath(), &gitBytes_).ok());
    ASSERT_EQ(gitBytes_[7], 4);
    listing_ = runShell(git_ + "ls-files -s --debug");
  }

  std::string indexPath() const { return repo_ + "/.git/index"; }

  void writeBack(const GitIndex& index) {
    FileDescriptor fd;
    ASSERT_TRUE(openFile(indexPath(), O_WRONLY | O_TRUNC, 0, &fd).ok());
    ASSERT_TRUE(writeAll(fd.get(), index.serialize(), "index").ok());
  }

  ScratchDirectory scratch_{"git-index-v4"};
  const std::string& repo_ = scratch_.path();
  const std::string git_ = "git -C " + repo_ + " ";
  std::string gitBytes_;
  std::string listing_;
};

TEST_F(GitIndexVersion4, ParsesGitsNamesAndWritesThemBackUnchanged) {
  GitIndex index;
  ASSERT_TRUE(index.parse(gitBytes_).ok()) << index.parse(gitBytes_).description();
  EXPECT_EQ(index.version(), 4u);
  std::string names;
  for (size_t i = 0; i < index.size(); ++i) names += std::string(index.pathAt(i)) + "\n";
  EXPECT_EQ(names, runShell(git_ + "ls-files"));
  EXPECT_EQ(index.find("b/c")->extendedFlags, kSkipWorktree);
  EXPECT_EQ(index.find("content/posts/x/deep.md")->size, 24u);
  ASSERT_FALSE(index.hadExtensions());
  EXPECT_EQ(index.serialize(), gitBytes_);
  writeBack(index);
  EXPECT_EQ(runShell(git_ + "ls-files -s --debug"), listing_);
}

TEST_F(GitIndexVersion4, ChangedEntriesAreEncodedAgainstTheirNewNeighbours) {
  GitIndex index;
  ASSERT_TRUE(index.parse(gitBytes_).ok());
  // A new first entry, one in the middle that shares a prefix with the entry
  // after it, a removal (its follower's name was encoded against it), and a
  // replaced entry.
  IndexEntry model = *index.find("a");
  for (const char* path : {"0first", "content/post/one.mdx", "content/posts/new.md"}) {
    model.path = path;
    index.add(model);
  }
  EXPECT_TRUE(index.remove("content/post/two.md"));
  model.path = "zz";
  model.size = 99;
  index.add(model);
  std::string written = index.serialize();
  EXPECT_EQ(written[7], 4);
  GitIndex back;
  ASSERT_TRUE(back.parse(written).ok());
  writeBack(index);
  EXPECT_EQ(runShell(git_ + "ls-files"),
            "0first\na\nb/c\ncontent/post/one.md\ncontent/post/one.mdx\n"
            "content/posts/new.md\ncontent/posts/three.md\ncontent/posts/x/deep.md\nzz\n");
  std::string after = runShell(git_ + "ls-files -s --debug");
  for (const char* path : {"a", "b/c", "content/post/one.md", "content/posts/three.md",
                           "content/posts/x/deep.md"}) {
    SCOPED_TRACE(path);
    EXPECT_FALSE(debugLines(listing_, path).empty());
    EXPECT_EQ(debugLines(after, path), debugLines(listing_, path));
  }
  EXPECT_NE(debugLines(after, "zz"), debugLines(listing_, "zz"));
  // git rewrites the same entries into the same bytes.
  runShell(git_ + "update-index --index-version 2 && " + git_ + "update-index --index-version 4");
  std::string rewritten;
  ASSERT_TRUE(readWholeFile(indexPath(), &rewritten).ok());
  GitIndex fromGit;
  ASSERT_TRUE(fromGit.parse(rewritten).ok());
  ASSERT_FALSE(fromGit.hadExtensions());
  EXPECT_EQ(written, rewritten);
}

}  // namespace
}  // namespace lindenmoor
