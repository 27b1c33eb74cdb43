#include "content_file.h"

#include <fcntl.h>

#include <cerrno>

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

constexpr mode_t kContentFileMode = 0666;  // less the umask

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

}  // namespace

ContentFileWrite writeContentFile(std::string_view hugofrontmatter, std::string_view hugocontent,
                                  const std::string& filepath) {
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
    tomlText = writeTomlText(tml);
  } else {
    Error.printf(kConversionFailedLine, converted);
  }
  Trace.printf(kTomlFrontmatterLine, tomlText);

  std::string content;
  content.reserve(2 * kBlockDelimiter.size() + tomlText.size() + hugocontent.size());
  content.append(kBlockDelimiter);
  content.append(tomlText);
  content.append(kBlockDelimiter);
  content.append(hugocontent);
  return writeMessageToFile(filepath, content);
}

ContentFileWrite writeMessageToFile(const std::string& fpath, std::string_view content) {
  FileDescriptor file;
  Status opened = openFile(fpath, O_RDWR | O_CREAT | O_TRUNC, kContentFileMode, &file);
  if (!opened.ok()) {
    Error.printf(kWriteFailedLine, opened);
    return ContentFileWrite::NotOpened;
  }
  // A page cut short (a full disk) or not yet on the disk when the commit
  // that holds it is made must never go unreported.
  Status written = writeAll(file.get(), content, fpath);
  if (written.ok()) written = syncFile(file.get(), fpath);
  if (!written.ok()) Error.printf(kWriteFailedLine, written);
  if (file.close() != 0) {
    Status closed = systemFailure("close", fpath, errno);
    Error.printf(kWriteFailedLine, closed);
    if (written.ok()) written = closed;
  }
  return written.ok() ? ContentFileWrite::Written : ContentFileWrite::CutShort;
}

}  // namespace lindenmoor
