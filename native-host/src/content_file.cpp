#include "content_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <optional>

#include "file_system.h"
#include "held_paths.h"
#include "logging.h"
#include "sys_files.h"
#include "toml_text.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kDecodeFailedLine = "ERROR: Unmarshaling frontmatter JSON failed: %s";
constexpr std::string_view kFrontmatterJsonLine = "Frontmatter JSON: %s";
constexpr std::string_view kConversionFailedLine = "ERROR: Frontmatter JSON to TML: %s";
constexpr std::string_view kTomlFrontmatterLine = "TOML Frontmatter: \n%s";
constexpr std::string_view kWriteFailedLine = "Write to file failed: %v";
constexpr std::string_view kBlockDelimiter = "+++\n";
constexpr std::string_view kChangedMeanwhile =
    " changed on disk while the page was being saved: it is left as the other writer made it";
constexpr std::string_view kRefusedLine =
    "ERROR: Front matter refused: %s. Nothing of the page was written: a front matter of a real "
    "page is far smaller; look for values nested thousands deep.";

// The longest TOML text a front matter may have. One message carries at most
// 64 KiB of front matter JSON, and written flat its TOML text is at most
// about 55 times that (a number such as 1e308 or 5e-324 is written out in
// full, some 330 digits for its 6 bytes): 3.6 MB. Only nesting grows the
// text further, each header repeating the path above it, with the square of
// the depth: 65 KB of nested objects would give 133 MB, in the content file,
// the log and a blob. Real pages need a few kilobytes.
constexpr size_t kMaxTomlTextBytes = 8 << 20;

constexpr mode_t kContentFileMode = 0666;  // less the umask

constexpr std::string_view kTomlFormat = "toml";
constexpr std::string_view kYamlFormat = "yaml";
constexpr std::string_view kTomlDelimiter = "+++";
constexpr std::string_view kYamlDelimiter = "---";
constexpr std::string_view kFrontMatterTextLine = "Front matter text (%s): \n%s";
constexpr std::string_view kTextRefusedLine =
    "ERROR: Front matter refused: %s. Nothing of the page was written.";

// The temporary file beside the page: a dot file, which Hugo and most tools
// pass over, with a random part so that hosts writing at once never share
// one.
constexpr std::string_view kTemporaryPrefix = ".lindenmoor-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr int kTemporaryAttempts = 8;
// The host that writes a temporary file holds a lock on it (flock) until it
// has its name or is gone; one that no process holds and that nothing wrote
// to for this long was left by a host killed before it was done, and the
// next page in its directory removes it. (The wait covers the moment
// between a file's creation and its lock.)
constexpr time_t kAbandonedAfterSeconds = 2;
constexpr std::string_view kRemovedAbandonedLine =
    "Removed %s, a page's temporary copy left by a host that ended before it was done";

// The front matter as an object: empty unless the text decodes to one. The
// literal null decodes to nothing without failure; any other value that is
// not an object is a failure of its own and nothing of it is kept.
Status decodeFrontmatter(std::string_view text, JsonValue* frontmatter) {
  frontmatter->kind = JsonValue::Kind::Object;
  JsonValue decoded;
  Status decoding = decodeJson(text, JsonTarget::ValueTree, &decoded);
  if (decoded.kind == JsonValue::Kind::Object) {
    *frontmatter = std::move(decoded);
    return decoding;
  }
  if (decoded.isNull()) return decoding;
  return Status::Failure(std::string("the front matter is a JSON ") + jsonKindName(decoded.kind) +
                         ", not an object");
}

// A failure as its line in the log, keeping its errno value.
Status loggedAs(const Status& failure, std::string line) {
  if (failure.systemError() != 0) return Status::SystemFailure(failure.systemError(), std::move(line));
  return Status::Failure(std::move(line));
}

Status writeFailure(const Status& why) {
  Error.printf(kWriteFailedLine, why);
  return loggedAs(why, formatMessage(kWriteFailedLine, {why}));
}

// The content file's text, or a failure when the front matter would make it
// too large (logged).
Status buildContentFileText(std::string_view hugofrontmatter, std::string_view hugocontent,
                            std::string* content) {
  JsonValue frontmatter;
  Status decoded = decodeFrontmatter(hugofrontmatter, &frontmatter);
  if (!decoded.ok()) Error.printf(kDecodeFailedLine, decoded);
  Trace.printf(kFrontmatterJsonLine, printValueTree(frontmatter));

  // Without a tree nothing stands between the "+++" lines, so the page stays
  // a valid content file.
  std::string tomlText;
  TomlTable tml;
  Status converted = convertToTomlTree(frontmatter, &tml);
  if (converted.ok()) {
    Status bounded = writeTomlText(tml, kMaxTomlTextBytes, &tomlText);
    if (!bounded.ok()) {
      Error.printf(kRefusedLine, bounded);
      return Status::Failure(formatMessage(kRefusedLine, {bounded}));
    }
  } else {
    Error.printf(kConversionFailedLine, converted);
  }
  Trace.printf(kTomlFrontmatterLine, tomlText);

  content->reserve(2 * kBlockDelimiter.size() + tomlText.size() + hugocontent.size());
  content->append(kBlockDelimiter);
  content->append(tomlText);
  content->append(kBlockDelimiter);
  content->append(hugocontent);
  return Status::OK();
}

std::string_view delimiterOf(std::string_view format) {
  return format == kTomlFormat ? kTomlDelimiter : format == kYamlFormat ? kYamlDelimiter : "";
}

// The 1-based number of the first line of text that begins with delimiter,
// or 0.
size_t lineBeginningWith(std::string_view text, std::string_view delimiter) {
  size_t line = 1;
  for (size_t start = 0; start < text.size(); ++line) {
    if (text.substr(start, delimiter.size()) == delimiter) return line;
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}

// The place of a file named by its path alone: its directory as the path
// names it, and its last element.
PagePlace placeOfPath(const std::string& filepath) {
  PagePlace place;
  place.filePath = filepath;
  size_t slash = filepath.find_last_of('/');
  std::string directory = slash == std::string::npos ? "." : filepath.substr(0, slash + 1);
  place.name = slash == std::string::npos ? filepath : filepath.substr(slash + 1);
  Status opened = openFile(directory, O_RDONLY | O_DIRECTORY, 0, &place.directory);
  if (!opened.ok()) place.unreachable = systemFailure("open", filepath, opened.systemError());
  if (opened.ok() && (place.name.empty() || place.name == "." || place.name == "..")) {
    place.unreachable = systemFailure("open", filepath, EISDIR);
    place.directory.reset();
  }
  return place;
}

// The path of a file named name beside the page.
std::string besidePage(const PagePlace& place, const std::string& name) {
  size_t slash = place.filePath.find_last_of('/');
  return slash == std::string::npos ? name : place.filePath.substr(0, slash + 1) + name;
}

// Removes the temporary files beside the page that no host is writing any
// more: not locked, not written to for a while, and the user's own.
void removeAbandonedTemporaries(const PagePlace& place) {
  int listed = fileSystem().open(place.directory.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (listed < 0) return;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(listed), ::closedir);
  if (dir == nullptr) {
    ::close(listed);
    return;
  }
  const time_t now = std::time(nullptr);
  while (struct dirent* entry = ::readdir(dir.get())) {
    std::string_view name = entry->d_name;
    if (!name.starts_with(kTemporaryPrefix) || !name.ends_with(kTemporarySuffix)) continue;
    int fd = fileSystem().open(place.directory.get(), entry->d_name,
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
    if (fd < 0) continue;
    FileDescriptor file(fd);
    struct stat info;
    if (fileSystem().statOpen(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid() || now - info.st_mtime < kAbandonedAfterSeconds ||
        ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      continue;
    }
    if (fileSystem().remove(place.directory.get(), entry->d_name, 0) == 0) {
      Trace.printf(kRemovedAbandonedLine, besidePage(place, std::string(name)));
    }
  }
}

// The temporary file beside the page, created new (never an existing name:
// O_EXCL, and a link there is not followed), and locked for as long as
// holder (another descriptor of it) stays open.
Status createTemporaryFile(const PagePlace& place, std::string* name, FileDescriptor* out,
                           FileDescriptor* holder) {
  for (int attempt = 0;; ++attempt) {
    *name = std::string(kTemporaryPrefix) + randomSuffix() + std::string(kTemporarySuffix);
    int fd =
        fileSystem().open(place.directory.get(), name->c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kContentFileMode);
    if (fd >= 0) {
      *out = FileDescriptor(fd);
      // Another host may hold the lock for a moment while it looks at the
      // new file, which is too young for it to remove.
      while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
      }
      *holder = FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
      return Status::OK();
    }
    if (errno != EEXIST || attempt >= kTemporaryAttempts) {
      return systemFailure("open", place.filePath, errno);
    }
  }
}

// Writes the new text into the temporary file, with the page's permission
// bits when there was a page.
Status fillTemporaryFile(const PagePlace& place, int file, const struct stat* old,
                         std::string_view content, std::string_view body) {
  if (old != nullptr && ::fchmod(file, old->st_mode & 07777) != 0) {
    return systemFailure("chmod", place.filePath, errno);
  }
  Status written = writeAll(file, content, place.filePath);
  if (written.ok() && !body.empty()) written = writeAll(file, body, place.filePath);
  // The system clears the set-user-ID and set-group-ID bits when a user
  // other than root writes to the file: they are set again once it is full.
  if (written.ok() && old != nullptr && (old->st_mode & (S_ISUID | S_ISGID)) != 0 &&
      ::fchmod(file, old->st_mode & 07777) != 0) {
    written = systemFailure("chmod", place.filePath, errno);
  }
  return written;
}

}  // namespace

Status checkFrontMatterText(const FrontMatterText& block) {
  std::string_view delimiter = delimiterOf(block.format);
  if (delimiter.empty()) {
    return Status::Failure("its front matter format \"" + std::string(block.format) +
                           "\" is neither \"toml\" nor \"yaml\"");
  }
  if (block.text.size() > kMaxTomlTextBytes) {
    return Status::Failure(formatMessage("its front matter text of %d bytes is larger than the %d "
                                         "bytes a front matter may have",
                                         {block.text.size(), kMaxTomlTextBytes}));
  }
  if (!block.text.empty() && block.text.back() != '\n') {
    return Status::Failure("its front matter text does not end in a line feed");
  }
  size_t line = lineBeginningWith(block.text, delimiter);
  if (line != 0) {
    return Status::Failure(formatMessage("line %d of its front matter text begins with \"%s\", "
                                         "which would end the block there",
                                         {line, delimiter}));
  }
  return Status::OK();
}

ContentFileWrite writeContentFile(std::string_view hugofrontmatter, std::string_view hugocontent,
                                  const PagePlace& place) {
  return startContentFile(hugofrontmatter, hugocontent, place).finish();
}

ContentFileWrite writeContentFile(std::string_view hugofrontmatter, std::string_view hugocontent,
                                  const std::string& filepath) {
  std::string content;
  if (!buildContentFileText(hugofrontmatter, hugocontent, &content).ok()) {
    return ContentFileWrite::Refused;
  }
  Status checked = checkPath("open", filepath);
  if (!checked.ok()) {
    Error.printf(kWriteFailedLine, checked);
    return ContentFileWrite::NotOpened;
  }
  return writeMessageToFile(placeOfPath(filepath), content);
}

struct ContentFileReplacement::State {
  const PagePlace* place = nullptr;
  std::optional<ContentFileWrite> outcome;  // known before the name is taken
  std::string temporary;
  FileDescriptor file;
  FileDescriptor lockHolder;  // keeps the temporary file locked once file is closed
  int held = -1;
  FileDescriptor replaced;  // the old page, kept open once renamed over
  ExpectedPage expected;
  Status failure;

  // The temporary file goes; the page stays as it was.
  ContentFileWrite abandon(const Status& why,
                           ContentFileWrite outcome = ContentFileWrite::NotReplaced) {
    failure = writeFailure(why);
    file.close();
    fileSystem().remove(place->directory.get(), temporary.c_str(), 0);
    forgetPath(held);
    lockHolder.close();
    return outcome;
  }

  // Whether the page (open as replaced, or missing) holds what the save
  // expects. Read last thing before the rename, while the index lock keeps
  // git and other hosts away; a text editor could still write in between.
  bool holdsExpected(int openError) const {
    if (!replaced.valid()) return !expected.exists && openError == ENOENT;
    struct stat info;
    if (!expected.exists || fileSystem().statOpen(replaced.get(), &info) != 0 ||
        !S_ISREG(info.st_mode) || static_cast<size_t>(info.st_size) != expected.bytes.size()) {
      return false;
    }
    std::string now;
    return readAll(replaced.get(), place->filePath, &now).ok() && now == expected.bytes;
  }

  // The new text, on the disk now, takes the page's name: unless the page
  // holds what the save expects no more.
  ContentFileWrite takeName() {
    const PagePlace& page = *place;
    Status renamed = Status::OK();
    if (file.close() != 0) renamed = systemFailure("close", page.filePath, errno);
    // The old page stays open: removing its file, which the rename would
    // do, then waits until the caller lets it go.
    if (renamed.ok()) {
      int old = fileSystem().open(page.directory.get(), page.name.c_str(),
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0);
      int openError = old >= 0 ? 0 : errno;
      if (old >= 0) replaced = FileDescriptor(old);
      if (expected.check && !holdsExpected(openError)) {
        replaced.reset();
        return abandon(Status::Failure(page.filePath + std::string(kChangedMeanwhile)),
                       ContentFileWrite::ChangedOnDisk);
      }
    }
    if (renamed.ok() && fileSystem().rename(page.directory.get(), temporary.c_str(),
                                            page.directory.get(), page.name.c_str()) != 0) {
      renamed = systemFailure("rename", page.filePath, errno);
    }
    if (!renamed.ok()) return abandon(renamed);
    forgetPath(held);
    lockHolder.close();
    return ContentFileWrite::Written;
  }
};

ContentFileReplacement::ContentFileReplacement(ContentFileWrite outcome, Status failure)
    : state_(std::make_unique<State>()) {
  state_->outcome = outcome;
  state_->failure = std::move(failure);
}

const Status& ContentFileReplacement::failure() const { return state_->failure; }
ContentFileReplacement::ContentFileReplacement(std::unique_ptr<State> state)
    : state_(std::move(state)) {}
ContentFileReplacement::ContentFileReplacement(ContentFileReplacement&&) noexcept = default;
ContentFileReplacement::~ContentFileReplacement() {
  if (state_ != nullptr) finish();
}

FileDescriptor ContentFileReplacement::takeReplacedPage() { return std::move(state_->replaced); }

bool ContentFileReplacement::waiting() const { return !state_->outcome; }

const std::string& ContentFileReplacement::waitingName() const { return state_->temporary; }

void ContentFileReplacement::addTo(DurableBatch* batch) {
  batch->addOpenFile(state_->file.get(), state_->place->filePath);
  batch->addPlacement(this);
}

Status ContentFileReplacement::place(DurableBatch* batch) {
  State& s = *state_;
  if (!s.outcome) s.outcome = s.takeName();
  if (*s.outcome != ContentFileWrite::Written) {
    return Status::Failure("the page " + s.place->filePath + " did not take its new text");
  }
  // The new name lasts once the directory is on the disk too.
  batch->addOpenDirectory(s.place->directory.get(), s.place->filePath);
  return Status::OK();
}

void ContentFileReplacement::abandon(const Status& why) {
  if (!state_->outcome) state_->outcome = state_->abandon(why);
}

ContentFileWrite ContentFileReplacement::finish() {
  State& s = *state_;
  if (s.outcome) return *s.outcome;
  // A page not yet on the disk when the commit that holds it is made must
  // never go unreported, nor replace the page.
  DurableBatch batch;
  addTo(&batch);
  if (batch.flush().ok()) {
    Status named = batch.flush();
    if (!named.ok()) Error.printf(kWriteFailedLine, named);
  }
  return *s.outcome;
}

namespace {

ContentFileReplacement notOpened(const Status& why) {
  return ContentFileReplacement(ContentFileWrite::NotOpened, writeFailure(why));
}

ContentFileReplacement startMessageToFile(const PagePlace& place, std::string_view content,
                                          ExpectedPage expected = {}, std::string_view body = {}) {
  if (!place.directory.valid()) return notOpened(place.unreachable);
  // What is at the page's name now: nothing, or a regular file whose
  // permission bits the new page keeps. Anything else is never replaced.
  struct stat old;
  bool exists =
      fileSystem().stat(place.directory.get(), place.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return notOpened(systemFailure("stat", place.filePath, errno));
  if (exists && !S_ISREG(old.st_mode)) {
    return notOpened(Status::Failure("open " + place.filePath + ": " +
                                     (S_ISDIR(old.st_mode) ? systemReason(EISDIR)
                                                           : "not a regular file")));
  }
  auto state = std::make_unique<ContentFileReplacement::State>();
  state->place = &place;
  state->expected = std::move(expected);
  removeAbandonedTemporaries(place);
  Status created;
  {
    // A host stopped by a signal before the rename removes the temporary
    // file rather than leave it in the working tree; the file and its place
    // on the held list come together.
    HeldPathGuard guard;
    created = createTemporaryFile(place, &state->temporary, &state->file, &state->lockHolder);
    if (created.ok()) state->held = holdPath(besidePage(place, state->temporary));
    if (created.ok() && state->held < 0) {
      fileSystem().remove(place.directory.get(), state->temporary.c_str(), 0);
      state->file.close();
      created = systemFailure("open", place.filePath, ENOMEM);
    }
  }
  if (!created.ok()) return notOpened(created);
  // A page cut short (a full disk) never replaces the page.
  Status filled =
      fillTemporaryFile(place, state->file.get(), exists ? &old : nullptr, content, body);
  if (!filled.ok()) state->outcome = state->abandon(filled);
  return ContentFileReplacement(std::move(state));
}

}  // namespace

ContentFileWrite writeMessageToFile(const PagePlace& place, std::string_view content) {
  return startMessageToFile(place, content).finish();
}

ContentFileReplacement startContentFile(std::string_view hugofrontmatter,
                                        std::string_view hugocontent, const PagePlace& place) {
  std::string content;
  Status refused = buildContentFileText(hugofrontmatter, hugocontent, &content);
  if (!refused.ok()) return ContentFileReplacement(ContentFileWrite::Refused, refused);
  return startMessageToFile(place, content);
}

bool contentFileText(std::string_view hugofrontmatter, std::string_view hugocontent,
                     std::string* content, Status* failure) {
  *failure = buildContentFileText(hugofrontmatter, hugocontent, content);
  return failure->ok();
}

ContentFileReplacement startContentText(std::string_view content, const PagePlace& place,
                                        ExpectedPage expected, std::string_view body) {
  return startMessageToFile(place, content, std::move(expected), body);
}

bool contentFileText(const FrontMatterText& block, std::string_view hugocontent,
                     std::string* content, Status* failure) {
  Status checked = checkFrontMatterText(block);
  if (!checked.ok()) {
    Error.printf(kTextRefusedLine, checked);
    *failure = Status::Failure(formatMessage(kTextRefusedLine, {checked}));
    return false;
  }
  Trace.printf(kFrontMatterTextLine, block.format, block.text);
  std::string_view delimiter = delimiterOf(block.format);
  content->reserve(2 * (delimiter.size() + 1) + block.text.size() + hugocontent.size());
  content->append(delimiter).append("\n").append(block.text);
  content->append(delimiter).append("\n").append(hugocontent);
  *failure = Status::OK();
  return true;
}

ContentFileReplacement startContentFile(const FrontMatterText& block, std::string_view hugocontent,
                                        const PagePlace& place) {
  std::string content;
  Status refused;
  if (!contentFileText(block, hugocontent, &content, &refused)) {
    return ContentFileReplacement(ContentFileWrite::Refused, refused);
  }
  return startMessageToFile(place, content);
}

}  // namespace lindenmoor
