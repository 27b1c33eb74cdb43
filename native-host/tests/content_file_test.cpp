/*
 * Writes content pages into a real directory and checks what is left behind: the bytes of the
 * page, the names beside it and the entries in the log. A test gets a PagePlace from place(),
 * hands it to one of the write or start functions, and reads the result through contents(),
 * names() and entries(). A start function returns a replacement that finish() puts under the
 * page's name; a write function gives the outcome at once. The loggers, the umask, the file size
 * limit and the signal actions belong to the process, so tests that change them put them back.
 */
#include "content_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <string>
#include <vector>

using namespace std::string_literals;

#include "scratch_directory.h"
#include "logging.h"
#include "sys_files.h"

namespace lindenmoor {
namespace {

// message is the text after the source file and line of the head, with continuation lines joined
// on by line feeds; level is TRACE or ERROR.
struct LogEntry {
  std::string level;
  std::string message;
};

// Runs each test in a fresh working tree, dir_, with both loggers writing to
// one file beside it.
class ContentFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    ASSERT_EQ(mkdir(dir_.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir_ + "/.git").c_str(), 0700), 0);
    // Outside dir_, so that the log never shows up in names().
    logPath_ = scratch_.path() + "/log.txt";
    ASSERT_TRUE(openFile(logPath_, O_WRONLY | O_CREAT | O_APPEND, 0600, &log_).ok());
    // The loggers get the bare descriptor while log_ goes on owning it, so log_ has to stay open
    // until TearDown points them elsewhere.
    Trace.setDestination(log_.get());
    Error.setDestination(log_.get());
  }
  void TearDown() override {
    // 2 is standard error. The loggers outlive the fixture, whose log_ closes with it.
    Trace.setDestination(2);
    Error.setDestination(2);
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // The place of the file name inside the working tree.
  PagePlace place(const std::string& name) const {
    PagePlace found;
    Status s = findPagePlace(dir_, path(name), &found);
    // A fatal assertion can't stand in a function that returns a value, so a failure is recorded
    // here and the test goes on with found as it is.
    EXPECT_TRUE(s.ok()) << s.description();
    return found;
  }

  // The names in the working tree's directory dir, but ".git".
  std::vector<std::string> names(const std::string& dir = "") const {
    std::vector<std::string> out;
    DIR* d = opendir(dir.empty() ? dir_.c_str() : path(dir).c_str());
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return out;
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != ".." && name != ".git") out.push_back(name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  }

  // Takes a full path, unlike place() and names(), so it can read the log and files outside the
  // working tree too.
  std::string contents(const std::string& file) const {
    std::string text;
    Status s = readWholeFile(file, &text);
    EXPECT_TRUE(s.ok()) << s.description();
    return text;
  }

  // The log entries so far; a line without a header continues the entry before.
  std::vector<LogEntry> entries() const {
    // Captures the level and the text; time and line number vary, so they are matched but dropped.
    // The file name is fixed: a head logged from another source file would not match and would be
    // read as a continuation line.
    static const std::regex head(
        R"(^(TRACE|ERROR): \d{4}/\d\d/\d\d \d\d:\d\d:\d\d content_file\.cpp:\d+: (.*)$)");
    std::vector<LogEntry> out;
    std::string text = contents(logPath_);
    // The loop below counts on this last line feed: each pass cuts a line at the next one and
    // starts again just after it.
    EXPECT_TRUE(text.empty() || text.back() == '\n');
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end + 1;
      std::smatch m;
      if (std::regex_match(line, m, head)) {
        out.push_back({m[1], m[2]});
      } else {
        EXPECT_FALSE(out.empty()) << "log text before any header: " << line;
        // A head with "TOML Frontmatter: " followed by the line "weight = 3.0" thus becomes one
        // message with a line feed between them.
        if (!out.empty()) out.back().message += "\n" + line;
      }
    }
    return out;
  }

  std::vector<std::string> messages(const std::string& level) const {
    std::vector<std::string> out;
    for (const LogEntry& e : entries()) {
      if (e.level == level) out.push_back(e.message);
    }
    return out;
  }

  // Must come before dir_, whose initializer asks it for its path. Members are destroyed in
  // reverse order, so log_ goes before the directory that holds the log.
  ScratchDirectory scratch_{"lindenmoor-content-file"};
  std::string dir_ = scratch_.path() + "/site";
  std::string logPath_;
  FileDescriptor log_;
};

TEST_F(ContentFileTest, WritesBlockAndBodyAndLogsBothForms) {
  const std::string file = path("hello.md");
  writeContentFile(
      R"({"title":"Hello \"world\"","date":"2021-03-04T10:00:00+01:00","draft":false,"weight":3,"tags":["travel","food"],"params":{"author":"Ann","rating":4.5},"menu":[{"name":"main","weight":1}]})",
      "Hello", place("hello.md"));
  // Members are sorted by key with plain values first, so title and weight stand before menu and
  // params. Each number becomes a float, 3 turning into 3.0, and the array of objects becomes an
  // array of tables.
  const std::string toml =
      "date = \"2021-03-04T10:00:00+01:00\"\n"
      "draft = false\n"
      "tags = [\"travel\", \"food\"]\n"
      "title = \"Hello \\\"world\\\"\"\n"
      "weight = 3.0\n"
      "\n"
      "[[menu]]\n"
      "  name = \"main\"\n"
      "  weight = 1.0\n"
      "\n"
      "[params]\n"
      "  author = \"Ann\"\n"
      "  rating = 4.5\n";
  EXPECT_EQ(contents(file), "+++\n" + toml + "+++\nHello");
  std::vector<LogEntry> log = entries();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].level, "TRACE");
  // The trace prints the parsed value, not the JSON text: keys sorted, strings without quotes, and
  // 3 with no fraction, unlike the TOML.
  EXPECT_EQ(log[0].message,
            "Frontmatter JSON: {date:2021-03-04T10:00:00+01:00 draft:false "
            "menu:[{name:main weight:1}] params:{author:Ann rating:4.5} tags:[travel food] "
            "title:Hello \"world\" weight:3}");
  EXPECT_EQ(log[1].level, "TRACE");
  // The TOML text starts on the line after the head and ends the entry.
  EXPECT_EQ(log[1].message, "TOML Frontmatter: \n" + toml.substr(0, toml.size() - 1));
}

TEST_F(ContentFileTest, FrontMatterTextIsWrittenByteForByteBetweenItsDelimiters) {
  // Comments, quote styles and dates have no place in a TomlTable, which would also turn 3 into
  // 3.0, so this text could not survive being read and written anew.
  const std::string toml = "# kept\ntitle = 'x'  # here too\nweight = 3\n\n[params]\n  a = 1979-05-27T07:32:00Z\n";
  const std::string yaml = "title: x # kept\nweight: 3\n";
  struct Case {
    std::string format, text, body, file;
  } cases[] = {
      {"toml", toml, "Body\r\n", "+++\n" + toml + "+++\nBody\r\n"},
      {"yaml", yaml, "", "---\n" + yaml + "---\n"},
      {"toml", "", "B", "+++\n+++\nB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format + ": " + c.text);
    // Empty text passes, though other text has to end in a line feed.
    ASSERT_TRUE(checkFrontMatterText({c.format, c.text}).ok());
    EXPECT_EQ(startContentFile(FrontMatterText{c.format, c.text}, c.body, place("p.md")).finish(),
              ContentFileWrite::Written);
    EXPECT_EQ(contents(path("p.md")), c.file);
  }
  EXPECT_EQ(messages("ERROR"), std::vector<std::string>{});
}

TEST_F(ContentFileTest, FrontMatterTextThatWouldNotStayItsOwnBlockIsRefused) {
  // reason is a part of the message to look for. The last text is 8388607 '#' bytes, a line feed
  // and two bytes more: 8388610, two over the limit of 8 << 20. As "+++x = 1" shows, a line need
  // not hold the delimiter alone to be refused.
  struct Case {
    std::string format, text, reason;
  } cases[] = {
      {"toml", "a = 1\n+++\nb = 2\n", "line 2 of its front matter text begins with \"+++\""},
      {"toml", "+++x = 1\n", "line 1 of its front matter text begins with \"+++\""},
      {"yaml", "a: |\n  x\n---\n", "line 3 of its front matter text begins with \"---\""},
      {"toml", "a = 1", "its front matter text does not end in a line feed"},
      {"json", "{}\n", "its front matter format \"json\" is neither \"toml\" nor \"yaml\""},
      {"TOML", "a = 1\n", "its front matter format \"TOML\" is neither"},
      {"toml", std::string((8 << 20) - 1, '#') + "\n" + "x\n",
       "its front matter text of 8388610 bytes is larger than the 8388608 bytes"},
  };
  // A line that only holds the delimiter further in passes, as Hugo reads it.
  EXPECT_TRUE(checkFrontMatterText({"toml", "a = \"\"\"\n  +++\n\"\"\"\n"}).ok());
  EXPECT_TRUE(checkFrontMatterText({"yaml", "a: b---\n"}).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    Status checked = checkFrontMatterText({c.format, c.text});
    EXPECT_NE(checked.description().find(c.reason), std::string::npos) << checked.description();
    {
      std::string old = "+++\ntitle = \"old\"\n+++\nold\n";
      ASSERT_TRUE(writeMessageToFile(place("p.md"), old) == ContentFileWrite::Written);
      // startContentFile checks the text itself, so a caller that skips checkFrontMatterText is
      // refused as well.
      EXPECT_EQ(startContentFile(FrontMatterText{c.format, c.text}, "new", place("p.md")).finish(),
                ContentFileWrite::Refused);
      EXPECT_EQ(contents(path("p.md")), old);
    }
  }
  EXPECT_EQ(names(), std::vector<std::string>{"p.md"});
}

// The page is written in each case: front matter that cannot be used gives an empty block and
// logged errors, and the body is kept. The number 1e400 shows the two stages: reading goes on past
// it with null in its place, so b still appears in the printout, and then that null fails the
// conversion to TOML.
TEST_F(ContentFileTest, FrontMatterCases) {
  const std::string numberFailure = "number 1e400 is out of the range of 64-bit floats";
  const struct {
    const char* frontmatter;
    const char* block;  // between the "+++" lines
    const char* printout;
    // The texts bring their own "ERROR: ", apart from the level in the head that entries() strips.
    std::vector<std::string> errors;
  } cases[] = {
      {"{}", "", "{}", {}},
      {"null", "", "{}", {}},
      {" {\"weight\" : 3} ", "weight = 3.0\n", "{weight:3}", {}},
      {R"({"params":{"x":1}})", "\n[params]\n  x = 1.0\n", "{params:{x:1}}", {}},
      {"", "", "{}", {"ERROR: Unmarshaling frontmatter JSON failed: unexpected end of JSON input"}},
      {"[1,2]", "", "{}",
       {"ERROR: Unmarshaling frontmatter JSON failed: the front matter is a JSON array, not an object"}},
      {"\"text\"", "", "{}",
       {"ERROR: Unmarshaling frontmatter JSON failed: the front matter is a JSON string, not an object"}},
      {R"({"a":1} x)", "", "{}",
       {"ERROR: Unmarshaling frontmatter JSON failed: invalid character 'x' after top-level value "
        "at byte offset 8"}},
      {R"({"a":1e400,"b":[true,1.5]})", "", "{a:null b:[true 1.5]}",
       {"ERROR: Unmarshaling frontmatter JSON failed: " + numberFailure,
        "ERROR: Frontmatter JSON to TML: cannot convert type <nil> to Tree"}},
      {R"({"tags":["a",null]})", "", "{tags:[a null]}",
       {"ERROR: Frontmatter JSON to TML: cannot convert type <nil> to Tree"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frontmatter);
    const std::string file = path("page" + std::to_string(n++) + ".md");
    // The log grows over the cases, so the entries before this call are counted and then dropped.
    const size_t before = entries().size();
    writeContentFile(c.frontmatter, "body\n", place(file.substr(dir_.size() + 1)));
    EXPECT_EQ(contents(file), std::string("+++\n") + c.block + "+++\nbody\n");

    std::vector<LogEntry> log = entries();
    log.erase(log.begin(), log.begin() + static_cast<long>(before));
    std::vector<std::string> errors;
    std::vector<std::string> traces;
    for (const LogEntry& e : log) (e.level == "ERROR" ? errors : traces).push_back(e.message);
    EXPECT_EQ(errors, c.errors);
    // An empty TOML text leaves the head line alone.
    std::string block = c.block;
    std::string tomlTrace = "TOML Frontmatter: ";
    // The block's last line feed is left out because entries() takes it for the end of the entry.
    if (!block.empty()) tomlTrace.append("\n").append(block, 0, block.size() - 1);
    EXPECT_EQ(traces, (std::vector<std::string>{std::string("Frontmatter JSON: ") + c.printout,
                                                tomlTrace}));
  }
}

TEST_F(ContentFileTest, BodyIsWrittenUnchangedAndOldBytesGo) {
  const std::string file = path("page.md");
  {
    FileDescriptor fd;
    ASSERT_TRUE(openFile(file, O_WRONLY | O_CREAT, 0600, &fd).ok());
    // Far longer than the 8 bytes written next, so that any old bytes left over would show.
    ASSERT_TRUE(writeAll(fd.get(), std::string(10000, 'x'), file).ok());
  }
  writeContentFile("{}", "", place("page.md"));
  EXPECT_EQ(contents(file), "+++\n+++\n");
  // The s suffix makes a std::string of the full length; a plain literal would end at the \0.
  const std::string body = "\n  line one\r\n\ttwo\n\n\0three  "s;
  EXPECT_EQ(writeContentFile(R"({"a":"b"})", body, place("page.md")), ContentFileWrite::Written);
  EXPECT_EQ(contents(file), "+++\na = \"b\"\n+++\n" + body);
  // A front matter that fails still leaves a written page.
  EXPECT_EQ(writeContentFile("[1]", body, place("page.md")), ContentFileWrite::Written);
  // No temporary file is left beside the page.
  EXPECT_EQ(names(), std::vector<std::string>{"page.md"});
}

// The caller works on while the new text goes to the disk: until finish()
// the page is the old one beside its new text; a replacement dropped
// unfinished is finished all the same.
TEST_F(ContentFileTest, StartedReplacementTakesThePageNameWhenFinished) {
  const std::string file = path("page.md");
  ASSERT_EQ(writeMessageToFile(place("page.md"), "old"), ContentFileWrite::Written);
  PagePlace page = place("page.md");
  {
    ContentFileReplacement replacement = startContentFile("{}", "new", page);
    EXPECT_EQ(contents(file), "old");
    EXPECT_EQ(names().size(), 2u);  // the page and its new text
    EXPECT_EQ(replacement.finish(), ContentFileWrite::Written);
    EXPECT_EQ(replacement.finish(), ContentFileWrite::Written);
    EXPECT_EQ(contents(file), "+++\n+++\nnew");
  }
  { ContentFileReplacement dropped = startContentFile("{}", "again", page); }
  EXPECT_EQ(contents(file), "+++\n+++\nagain");
  EXPECT_EQ(names(), std::vector<std::string>{"page.md"});
}

// A save that must not overwrite another writer's edit takes the page's name
// only while the page holds what the save compared with; an edit made in
// between (in place, by a rename, a new file, a removal) is left as it is.
TEST_F(ContentFileTest, ExpectedPageIsReplacedOnlyWhileItHoldsWhatWasExpected) {
  const std::string file = path("page.md");
  // "unchanged" writes the same bytes again, so a newer modification time alone is no change;
  // "same length" is an edit that comparing sizes would miss.
  const struct {
    const char* name;
    bool exists;        // what the save expects
    const char* before; // the page when the save starts; nullptr: none
    const char* meanwhile;  // what another writer leaves before finish(); nullptr: removes it
    ContentFileWrite outcome;
  } cases[] = {
      {"unchanged", true, "seen", "seen", ContentFileWrite::Written},
      {"edited in place", true, "seen", "seen, and edited", ContentFileWrite::ChangedOnDisk},
      {"same length", true, "seen", "SEEN", ContentFileWrite::ChangedOnDisk},
      {"removed", true, "seen", nullptr, ContentFileWrite::ChangedOnDisk},
      {"still absent", false, nullptr, nullptr, ContentFileWrite::Written},
      {"made meanwhile", false, nullptr, "theirs", ContentFileWrite::ChangedOnDisk},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(file.c_str());
    if (c.before != nullptr) ASSERT_EQ(writeMessageToFile(place("page.md"), c.before), ContentFileWrite::Written);
    PagePlace page = place("page.md");
    ExpectedPage expected{true, c.exists, c.exists ? c.before : ""};
    ContentFileReplacement replacement = startContentText("mine", page, expected);
    // The edit comes after the new text was started, so a comparison made at the start could not
    // see it.
    if (c.meanwhile == nullptr) {
      ::unlink(file.c_str());
    } else {
      FileDescriptor fd;
      ASSERT_TRUE(openFile(file, O_WRONLY | O_CREAT | O_TRUNC, 0600, &fd).ok());
      ASSERT_TRUE(writeAll(fd.get(), c.meanwhile, file).ok());
    }
    EXPECT_EQ(replacement.finish(), c.outcome);
    if (c.outcome == ContentFileWrite::Written) {
      EXPECT_EQ(contents(file), "mine");
    } else if (c.meanwhile != nullptr) {
      EXPECT_EQ(contents(file), c.meanwhile);
      EXPECT_NE(replacement.failure().description().find("changed on disk"), std::string::npos);
    }
    // At most one, as in the "removed" case the page itself is gone too.
    EXPECT_LE(names().size(), 1u);  // no new text left beside the page
  }
}

TEST_F(ContentFileTest, NewFileTakesModeLessUmaskAnExistingOneKeepsItsBits) {
  // The 0640 expected below is what 0666 leaves under this umask: 0666 & ~027.
  mode_t old = umask(027);
  EXPECT_EQ(writeMessageToFile(place("new.md"), "x"), ContentFileWrite::Written);
  ASSERT_EQ(mkdir(path("bin").c_str(), 0700), 0);
  {
    FileDescriptor fd;
    ASSERT_TRUE(openFile(path("bin/run.md"), O_WRONLY | O_CREAT, 0700, &fd).ok());
    // fchmod, unlike the mode given to open, is not cut by the umask. 04751 has the set-user-ID
    // bit and a bit for others that 027 would take away, so a mode passed through the umask again
    // would show.
    ASSERT_EQ(fchmod(fd.get(), 04751), 0);
  }
  EXPECT_EQ(writeMessageToFile(place("bin/run.md"), "y"), ContentFileWrite::Written);
  umask(old);
  struct stat info;
  ASSERT_TRUE(statPath(path("new.md"), &info).ok());
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  ASSERT_TRUE(statPath(path("bin/run.md"), &info).ok());
  EXPECT_EQ(info.st_mode & 07777, 04751u);
  EXPECT_EQ(contents(path("bin/run.md")), "y");
  EXPECT_TRUE(messages("ERROR").empty());
}

// The page is replaced by a new file under its name, never written in place:
// another name of the old file (a hard link from elsewhere) keeps the old
// text.
TEST_F(ContentFileTest, PageIsReplacedNotWrittenInPlace) {
  const std::string outside = scratch_.path() + "/outside.txt";
  {
    FileDescriptor fd;
    ASSERT_TRUE(openFile(outside, O_WRONLY | O_CREAT, 0600, &fd).ok());
    ASSERT_TRUE(writeAll(fd.get(), "outside\n", outside).ok());
  }
  ASSERT_EQ(link(outside.c_str(), path("page.md").c_str()), 0);
  EXPECT_EQ(writeMessageToFile(place("page.md"), "new"), ContentFileWrite::Written);
  EXPECT_EQ(contents(path("page.md")), "new");
  EXPECT_EQ(contents(outside), "outside\n");
}

// What was checked when the page's place was found may have changed by the
// time it is written: whatever is at the name then but a regular file is
// left alone, and nothing blocks on a FIFO.
TEST_F(ContentFileTest, FailuresAreLoggedAndChangeNothing) {
  ASSERT_EQ(mkdir(path("content").c_str(), 0700), 0);
  const struct {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string error;
  } cases[] = {
      {"missing/page.md", nullptr, "open " + path("missing/page.md") + ": no such file or directory"},
      {"content/adir", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); },
       "open " + path("content/adir") + ": is a directory"},
      {"content/fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "open " + path("content/fifo") + ": not a regular file"},
      {"content/link", [this](const std::string& p) {
         // The link leads to the log, so a write that followed it would spoil the entries checked
         // below.
         ASSERT_EQ(symlink((scratch_.path() + "/log.txt").c_str(), p.c_str()), 0);
       },
       "open " + path("content/link") + ": not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The place is found while the name is still free and the obstacle comes after it, so it is
    // the write that must notice.
    PagePlace found = place(c.name);
    if (c.plant) c.plant(path(c.name));
    const size_t before = entries().size();
    EXPECT_EQ(writeMessageToFile(found, "+++\n+++\nbody"), ContentFileWrite::NotOpened);
    std::vector<LogEntry> log = entries();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().level, "ERROR");
    EXPECT_EQ(log.back().message, "Write to file failed: " + c.error);
  }
  struct stat info;
  EXPECT_FALSE(statPath(path("missing"), &info).ok()) << "missing directories are not created";
  EXPECT_EQ(names("content"), (std::vector<std::string>{"adir", "fifo", "link"}));
  EXPECT_TRUE(lstatPath(path("content/link"), &info).ok());
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

// A write that fails part-way (here: beyond the file size limit, as a full
// disk fails) leaves the old page whole and no temporary file behind.
TEST_F(ContentFileTest, FailedWriteLeavesTheOldPageWhole) {
  const std::string file = path("page.md");
  const std::string old = "+++\ntitle = \"old\"\n+++\n" + std::string(5000, 'o');
  ASSERT_EQ(writeMessageToFile(place("page.md"), old), ContentFileWrite::Written);

  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  struct sigaction ignore = {}, previous = {};
  ignore.sa_handler = SIG_IGN;
  // By default SIGXFSZ ends the process; ignored, the write past the limit fails with EFBIG
  // instead.
  ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
  struct rlimit small = saved;
  // Just the soft limit is lowered, since a process without privileges could not raise a lowered
  // hard limit again. The limit binds the log too, so its entry has to fit in 4096 bytes.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const size_t before = entries().size();
  ContentFileWrite outcome = writeMessageToFile(place("page.md"), std::string(10000, 'n'));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_EQ(sigaction(SIGXFSZ, &previous, nullptr), 0);

  // NotReplaced, not NotOpened as in the failures above: the new file could be opened but not
  // filled.
  EXPECT_EQ(outcome, ContentFileWrite::NotReplaced);
  EXPECT_EQ(contents(file), old);
  EXPECT_EQ(names(), std::vector<std::string>{"page.md"});
  std::vector<LogEntry> log = entries();
  ASSERT_EQ(log.size(), before + 1);
  // The message names the page, not the temporary file that was being written.
  EXPECT_EQ(log.back().message, "Write to file failed: write " + file + ": file too large");
}

}  // namespace
}  // namespace lindenmoor
