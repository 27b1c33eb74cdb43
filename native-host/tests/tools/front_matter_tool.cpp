// Drives the front matter code from test scripts.
//   front_matter_tool toml < front-matter.json
//     prints the TOML text; exit status 2 when the JSON does not decode, 3
//     when the conversion fails (the reason on standard error).
//   front_matter_tool content FILEPATH FRONTMATTER_FILE BODY_FILE
//     runs the content-file step; its log lines go to standard error.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "content_file.h"
#include "json_reader.h"
#include "sys_files.h"
#include "toml_text.h"

namespace {

using namespace lindenmoor;

int fail(int status, const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return status;
}

int printToml() {
  std::string json;
  Status s = readAll(STDIN_FILENO, "stdin", &json);
  if (!s.ok()) return fail(1, s.description());
  JsonValue tree;
  s = decodeJson(json, JsonTarget::ValueTree, &tree);
  if (!s.ok()) return fail(2, s.description());
  TomlTable table;
  s = convertToTomlTree(tree, &table);
  if (!s.ok()) return fail(3, s.description());
  s = writeAll(STDOUT_FILENO, writeTomlText(table), "stdout");
  return s.ok() ? 0 : fail(1, s.description());
}

int writeContent(const char* filepath, const char* frontmatterFile, const char* bodyFile) {
  std::string frontmatter, body;
  Status s = readWholeFile(frontmatterFile, &frontmatter);
  if (s.ok()) s = readWholeFile(bodyFile, &body);
  if (!s.ok()) return fail(1, s.description());
  writeContentFile(frontmatter, body, filepath);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "toml" && argc == 2) return printToml();
  if (mode == "content" && argc == 5) return writeContent(argv[2], argv[3], argv[4]);
  return fail(64, "usage: front_matter_tool toml | content FILEPATH FRONTMATTER_FILE BODY_FILE");
}
