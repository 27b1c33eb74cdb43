// The content-file step: writes one page's Hugo content file, a "+++" line,
// the TOML text of the page's front matter, a "+++" line and the body. The
// new text goes to a temporary file beside the page, reaches the disk, and
// only then takes the page's name, so the page on disk is always either the
// old one or the new one, whole. Every failure is logged and the step still
// writes what it can; the commit that follows goes on whatever happened here.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "durable_batch.h"
#include "json_reader.h"
#include "page_path.h"

namespace lindenmoor {

// What became of a content file: written whole and flushed; not opened (so
// left as it was); written beside it but not put in its place (a full
// disk, say), so that the page on disk is still the old one, whole; or
// refused before anything was written (a front matter whose TOML text would
// be too large), the page on disk again as it was; or not put in its place
// because another writer changed the page meanwhile (see ExpectedPage).
enum class ContentFileWrite { Written, NotOpened, NotReplaced, Refused, ChangedOnDisk };

// What a save that must not overwrite another writer's edit expects at the
// page's name when its new text takes it: the bytes it compared or merged
// with, or no file. Anything else there by then was written meanwhile, and
// the page is left to it.
struct ExpectedPage {
  bool check = false;
  bool exists = false;
  std::string bytes;
};

// A content file being written: its new text waits in the temporary file
// beside the page while the caller goes on with work that does not need the
// page yet. It takes the page's name in a DurableBatch, the one of the
// page's commit (addTo(): its bytes in one round, its name after it, its
// directory in the next), or in one of its own in finish(). One not
// finished is finished as it goes, so a page is never left half replaced.
class ContentFileReplacement final : public WaitingFile {
 public:
  struct State;
  // Decided already; failure is the line logged for it, if any.
  explicit ContentFileReplacement(ContentFileWrite outcome, Status failure = Status::OK());
  explicit ContentFileReplacement(std::unique_ptr<State> state);
  ContentFileReplacement(ContentFileReplacement&&) noexcept;
  ContentFileReplacement& operator=(ContentFileReplacement&&) = delete;
  ~ContentFileReplacement();

  // Whether the new text still waits for the page's name.
  bool waiting() const;

  // What became of the content file, the new text taking the page's name
  // now if it still waits; later calls give the same.
  ContentFileWrite finish();

  // The line logged for the content file's failure, with its errno value
  // when the system's; OK while there is none.
  const Status& failure() const;

  // The page that the new text replaced, still open: closing it removes its
  // file, which can wait (an invalid descriptor when there was none).
  FileDescriptor takeReplacedPage();

  // WaitingFile: the new text under its temporary name. It takes the
  // page's name only while the page holds what was expected (logged and
  // given up otherwise, the page left to the other writer); given up, the
  // page stays as it was.
  const std::string& waitingName() const override;
  void addTo(DurableBatch* batch) override;
  Status place(DurableBatch* batch) override;
  void abandon(const Status& why) override;

 private:
  std::unique_ptr<State> state_;
};

// writeContentFile() in two steps: the new text is written, and the rest is
// left to finish(). place must outlive the replacement.
ContentFileReplacement startContentFile(std::string_view hugofrontmatter,
                                        std::string_view hugocontent, const PagePlace& place);

// The front matter block as the file's own text, in the format that names
// its delimiter lines ("toml": "+++", "yaml": "---"); the editor sends it
// when it has edited the block in place, so that comments, order, spacing
// and the notation of every value stay as the user wrote them.
struct FrontMatterText {
  std::string_view format;
  std::string_view text;
};

// Why the block cannot be written as it came, or OK: a format other than
// the two, a text that does not end in a line feed (or is empty), a line
// that begins with the closing delimiter (the block would end there, as
// Hugo reads it), or a text larger than any TOML text the host writes.
Status checkFrontMatterText(const FrontMatterText& block);

// startContentFile() for a block that checkFrontMatterText() passed: the
// delimiter line, the text, the delimiter line and the body, byte for byte.
ContentFileReplacement startContentFile(const FrontMatterText& block, std::string_view hugocontent,
                                        const PagePlace& place);

// The content file's text for a front matter block sent as the file's own
// text (which checkFrontMatterText() may refuse: logged, *failure is the
// line).
bool contentFileText(const FrontMatterText& block, std::string_view hugocontent,
                     std::string* content, Status* failure);

// The content file's text: the front matter block and the body. A front
// matter whose TOML text would be too large is refused (logged; *failure
// is the line).
bool contentFileText(std::string_view hugofrontmatter, std::string_view hugocontent,
                     std::string* content, Status* failure);

// startContentFile() for the text already made, which takes the page's name
// only while the page holds what expected says. The file holds content and
// then body: a large body is written from where it is, without a copy.
ContentFileReplacement startContentText(std::string_view content, const PagePlace& place,
                                        ExpectedPage expected, std::string_view body = {});

// Decodes the front matter JSON, turns it into TOML text and writes the
// content file at its place (see page_path.h). A failed front matter still
// leaves a written page.
ContentFileWrite writeContentFile(std::string_view hugofrontmatter, std::string_view hugocontent,
                                  const PagePlace& place);

// The same for a content file named by its path alone, in the directory
// the path names (followed as the system follows it).
ContentFileWrite writeContentFile(std::string_view hugofrontmatter, std::string_view hugocontent,
                                  const std::string& filepath);

// Replaces the file at place with content: a new file gets mode 0666 less
// the umask, an existing one keeps its permission bits; missing directories
// are not created. The text is written to a temporary file in the same
// directory, flushed to the disk and renamed over the page; on any failure
// the temporary file is removed and the page stays as it was. Each failure
// is logged as "Write to file failed: ...".
ContentFileWrite writeMessageToFile(const PagePlace& place, std::string_view content);

}  // namespace lindenmoor
