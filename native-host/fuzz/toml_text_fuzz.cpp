// The front matter path on arbitrary JSON texts: value tree, TOML tree, TOML
// text. Conversion must leave the tree empty when it fails; writing must give
// the same text for the same tree, whatever the order of its entries; and the
// text must follow the writer's own rules: lines of "key = value" or headers,
// two spaces of indentation per level, basic strings closed and validly
// escaped, brackets balanced, numbers in fixed notation, each header after
// exactly one empty line, no empty line elsewhere, and no key twice in a block.
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json_reader.h"
#include "toml_text.h"

namespace lindenmoor {
namespace {

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The value of a hexadecimal digit, or -1.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one line of the text at a time and checks it by the writer's rules.
class LineReader {
 public:
  explicit LineReader(std::string_view line) : line_(line) {}

  bool done() const { return pos_ == line_.size(); }

  bool literal(std::string_view word) {
    if (line_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // A basic string, closed and validly escaped; *meaning gets what it means.
  bool basicString(std::string* meaning) {
    if (!literal("\"")) return false;
    meaning->clear();
    while (pos_ < line_.size()) {
      unsigned char c = static_cast<unsigned char>(line_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20 || c == 0x7F) return false;
      if (c >= 0x80) {
        size_t length = validUtf8Length(line_.substr(pos_));
        if (length == 0) return false;
        meaning->append(line_.substr(pos_, length));
        pos_ += length;
        continue;
      }
      ++pos_;
      if (c != '\\') {
        meaning->push_back(static_cast<char>(c));
        continue;
      }
      if (pos_ >= line_.size()) return false;
      const char escape = line_[pos_++];
      const size_t simple = std::string_view("btnfr\"\\").find(escape);
      if (simple != std::string_view::npos) {
        meaning->push_back("\b\t\n\f\r\"\\"[simple]);
        continue;
      }
      if (escape != 'u' && escape != 'U') return false;
      uint32_t codePoint = 0;
      for (int i = 0; i < (escape == 'u' ? 4 : 8); ++i) {
        const int digit = pos_ < line_.size() ? hexValue(line_[pos_++]) : -1;
        if (digit < 0) return false;
        codePoint = codePoint * 16 + static_cast<uint32_t>(digit);
      }
      if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint < 0xE000)) return false;
      appendUtf8(codePoint, meaning);
    }
    return false;  // unclosed
  }

  bool key(std::string* meaning) {
    if (pos_ < line_.size() && line_[pos_] == '"') return basicString(meaning);
    size_t start = pos_;
    while (pos_ < line_.size() && isBareKeyChar(line_[pos_])) ++pos_;
    *meaning = std::string(line_.substr(start, pos_ - start));
    return pos_ > start;
  }

  // Dotted keys of a header; gives their count.
  bool keyPath(size_t* keys) {
    std::string ignored;
    *keys = 0;
    do {
      if (!key(&ignored)) return false;
      ++*keys;
    } while (literal("."));
    return true;
  }

  bool number() {
    literal("-");
    size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] >= '0' && line_[pos_] <= '9') ++pos_;
    size_t digits = pos_ - start;
    if (digits == 0 || (digits > 1 && line_[start] == '0')) return false;
    if (!literal(".")) return false;
    start = pos_;
    while (pos_ < line_.size() && line_[pos_] >= '0' && line_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool value(int depth) {
    if (depth > 20000) return false;
    if (pos_ >= line_.size()) return false;
    std::string ignored;
    switch (line_[pos_]) {
      case '"': return basicString(&ignored);
      case 't': return literal("true");
      case 'f': return literal("false");
      case '[': {
        ++pos_;
        if (literal("]")) return true;
        do {
          if (!value(depth + 1)) return false;
        } while (literal(", "));
        return literal("]");
      }
      default: return number();
    }
  }

  size_t indentation() {
    size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] == ' ') ++pos_;
    return pos_ - start;
  }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

void checkTomlText(std::string_view text) {
  if (text.empty()) return;
  FUZZ_CHECK(text.back() == '\n', "text does not end with a line feed");
  text.remove_suffix(1);
  size_t level = 0;  // keys in the path of the block's header
  bool afterEmpty = false;
  std::set<std::string> blockKeys;
  while (true) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.empty()) {
      FUZZ_CHECK(!afterEmpty, "two empty lines");
      afterEmpty = true;
    } else {
      LineReader reader(line);
      size_t indent = reader.indentation();
      if (reader.literal("[")) {
        const bool array = reader.literal("[");
        size_t keys = 0;
        FUZZ_CHECK(reader.keyPath(&keys), line);
        FUZZ_CHECK(reader.literal(array ? "]]" : "]") && reader.done(), line);
        FUZZ_CHECK(afterEmpty, "header without an empty line before it");
        FUZZ_CHECK(indent == 2 * (keys - 1), "header indentation");
        level = keys;
        blockKeys.clear();
      } else {
        FUZZ_CHECK(!afterEmpty, "empty line before a value line");
        FUZZ_CHECK(indent == 2 * level, "value indentation");
        std::string meaning;
        FUZZ_CHECK(reader.key(&meaning), line);
        FUZZ_CHECK(blockKeys.insert(meaning).second, "key twice in a block: " + meaning);
        FUZZ_CHECK(reader.literal(" = ") && reader.value(0) && reader.done(), line);
      }
      afterEmpty = false;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  FUZZ_CHECK(!afterEmpty, "text ends with an empty line");
}

// The same tree with every table's entries in the opposite order.
void reverseEntries(TomlTable* table) {
  std::reverse(table->entries.begin(), table->entries.end());
  for (auto& entry : table->entries) {
    for (TomlTable& sub : entry.second.tables) reverseEntries(&sub);
  }
}

}  // namespace
}  // namespace lindenmoor

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lindenmoor::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lindenmoor;
  JsonValue value;
  std::string_view json(reinterpret_cast<const char*>(data), size);
  if (!decodeJson(json, JsonTarget::ValueTree, &value).ok()) return 0;

  TomlTable tree;
  tree.entries.resize(1);  // must be cleared by a failed conversion
  if (!convertToTomlTree(value, &tree).ok()) {
    FUZZ_CHECK(tree.entries.empty(), "failed conversion left entries");
    return 0;
  }
  const std::string text = writeTomlText(tree);
  FUZZ_CHECK(writeTomlText(tree) == text, "same tree, different text");
  checkTomlText(text);

  reverseEntries(&tree);
  FUZZ_CHECK(writeTomlText(tree) == text, "entry order changed the text");
  return 0;
}
