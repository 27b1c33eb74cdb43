// The content-file step: writes one page's Hugo content file, a "+++" line,
// the TOML text of the page's front matter, a "+++" line and the body. Every
// failure is logged and the step still writes what it can; the commit that
// follows goes on whatever happened here.
#pragma once

#include <string>
#include <string_view>

#include "json_reader.h"

namespace lindenmoor {

// What became of a content file: written whole and flushed, not opened (so
// left as it was), or opened and then cut short (a full disk, say).
enum class ContentFileWrite { Written, NotOpened, CutShort };

// Decodes the front matter JSON, turns it into TOML text and writes the
// content file at filepath (used as given, relative to the working
// directory when relative). A failed front matter still leaves a written page.
ContentFileWrite writeContentFile(std::string_view hugofrontmatter, std::string_view hugocontent,
                      const std::string& filepath);

// Creates or truncates the file at fpath (mode 0666 less the umask; missing
// directories are not created), writes content, flushes it to the disk and
// closes it; each failure is logged as "Write to file failed: ...".
ContentFileWrite writeMessageToFile(const std::string& fpath, std::string_view content);

}  // namespace lindenmoor
