#include "content_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

using namespace std::string_literals;

#include "scratch_directory.h"
#include "logging.h"
#include "sys_files.h"

namespace lindenmoor {
namespace {

struct LogEntry {
  std::string level;
  std::string message;
};

// Runs each test in a fresh directory with both loggers writing to one file.
class ContentFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.empty());
    logPath_ = dir_ + "/log.txt";
    ASSERT_TRUE(openFile(logPath_, O_WRONLY | O_CREAT | O_APPEND, 0600, &log_).ok());
    Trace.setDestination(log_.get());
    Error.setDestination(log_.get());
  }
  void TearDown() override {
    Trace.setDestination(2);
    Error.setDestination(2);
    EXPECT_TRUE(removeAll(dir_).ok());
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string contents(const std::string& file) const {
    std::string text;
    Status s = readWholeFile(file, &text);
    EXPECT_TRUE(s.ok()) << s.description();
    return text;
  }

  // The log entries so far; a line without a header continues the entry before.
  std::vector<LogEntry> entries() const {
    static const std::regex head(
        R"(^(TRACE|ERROR): \d{4}/\d\d/\d\d \d\d:\d\d:\d\d content_file\.cpp:\d+: (.*)$)");
    std::vector<LogEntry> out;
    std::string text = contents(logPath_);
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

  ScratchDirectory scratch_{"lindenmoor-content-file"};
  std::string dir_ = scratch_.path();
  std::string logPath_;
  FileDescriptor log_;
};

TEST_F(ContentFileTest, WritesBlockAndBodyAndLogsBothForms) {
  const std::string file = path("hello.md");
  writeContentFile(
      R"({"title":"Hello \"world\"","date":"2021-03-04T10:00:00+01:00","draft":false,"weight":3,"tags":["travel","food"],"params":{"author":"Ann","rating":4.5},"menu":[{"name":"main","weight":1}]})",
      "Hello", file);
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
  EXPECT_EQ(log[0].message,
            "Frontmatter JSON: {date:2021-03-04T10:00:00+01:00 draft:false "
            "menu:[{name:main weight:1}] params:{author:Ann rating:4.5} tags:[travel food] "
            "title:Hello \"world\" weight:3}");
  EXPECT_EQ(log[1].level, "TRACE");
  // The TOML text starts on the line after the head and ends the entry.
  EXPECT_EQ(log[1].message, "TOML Frontmatter: \n" + toml.substr(0, toml.size() - 1));
}

TEST_F(ContentFileTest, FrontMatterCases) {
  const std::string numberFailure = "number 1e400 is out of the range of 64-bit floats";
  const struct {
    const char* frontmatter;
    const char* block;  // between the "+++" lines
    const char* printout;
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
    const size_t before = entries().size();
    writeContentFile(c.frontmatter, "body\n", file);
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
    if (!block.empty()) tomlTrace += "\n" + block.substr(0, block.size() - 1);
    EXPECT_EQ(traces, (std::vector<std::string>{std::string("Frontmatter JSON: ") + c.printout,
                                                tomlTrace}));
  }
}

TEST_F(ContentFileTest, BodyIsWrittenUnchangedAndOldBytesGo) {
  const std::string file = path("page.md");
  {
    FileDescriptor fd;
    ASSERT_TRUE(openFile(file, O_WRONLY | O_CREAT, 0600, &fd).ok());
    ASSERT_TRUE(writeAll(fd.get(), std::string(10000, 'x'), file).ok());
  }
  writeContentFile("{}", "", file);
  EXPECT_EQ(contents(file), "+++\n+++\n");
  const std::string body = "\n  line one\r\n\ttwo\n\n\0three  "s;
  EXPECT_EQ(writeContentFile(R"({"a":"b"})", body, file), ContentFileWrite::Written);
  EXPECT_EQ(contents(file), "+++\na = \"b\"\n+++\n" + body);
  // A front matter that fails still leaves a written page.
  EXPECT_EQ(writeContentFile("[1]", body, file), ContentFileWrite::Written);
}

TEST_F(ContentFileTest, NewFileTakesModeLessUmask) {
  const std::string file = path("new.md");
  mode_t old = umask(027);
  writeMessageToFile(file, "x");
  umask(old);
  struct stat info;
  ASSERT_TRUE(statPath(file, &info).ok());
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_TRUE(messages("ERROR").empty());
}

TEST_F(ContentFileTest, FailuresAreLogged) {
  ASSERT_EQ(mkdir(path("adir").c_str(), 0700), 0);
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  const auto notOpened = ContentFileWrite::NotOpened;
  const auto cutShort = ContentFileWrite::CutShort;
  const struct {
    std::string target;
    std::string error;
    ContentFileWrite outcome;
  } cases[] = {
      {path("missing/page.md"), "open " + path("missing/page.md") + ": no such file or directory",
       notOpened},
      {path("adir"), "open " + path("adir") + ": is a directory", notOpened},
      {"", "open : no such file or directory", notOpened},
      {path("bad\0name.md"s), "open " + path("bad\0name.md"s) + ": invalid argument", notOpened},
      // A full disk: the page must not be cut short silently.
      {"/dev/full", "write /dev/full: no space left on device", cutShort},
      // Content that cannot be flushed to a disk is reported as well.
      {path("fifo"), "fsync " + path("fifo") + ": invalid argument", cutShort},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const size_t before = entries().size();
    EXPECT_EQ(writeMessageToFile(c.target, "+++\n+++\nbody"), c.outcome);
    std::vector<LogEntry> log = entries();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_EQ(log.back().level, "ERROR");
    EXPECT_EQ(log.back().message, "Write to file failed: " + c.error);
  }
  struct stat info;
  EXPECT_FALSE(statPath(path("missing"), &info).ok()) << "missing directories are not created";
}

}  // namespace
}  // namespace lindenmoor
