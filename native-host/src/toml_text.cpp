#include "toml_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>

#include "ascii.h"

namespace lindenmoor {

namespace {

// ---- Conversion ----------------------------------------------------------

constexpr std::string_view kNullKindName = "<nil>";

std::string_view kindName(const JsonValue& value) {
  return value.isNull() ? kNullKindName : std::string_view(jsonKindName(value.kind));
}

Status unconvertible(const JsonValue& value) {
  std::string text = "cannot convert type ";
  text += kindName(value);
  text += " to Tree";
  return Status::Failure(std::move(text));
}

// An element of an array value, at any depth: objects and nulls have no form.
Status convertElement(const JsonValue& value, TomlValue* out) {
  switch (value.kind) {
    case JsonValue::Kind::String:
      out->kind = TomlValue::Kind::String;
      out->text = value.text;
      return Status::OK();
    case JsonValue::Kind::Number:
      out->kind = TomlValue::Kind::Number;
      out->number = value.number;
      return Status::OK();
    case JsonValue::Kind::Boolean:
      out->kind = TomlValue::Kind::Boolean;
      out->boolean = value.boolean;
      return Status::OK();
    case JsonValue::Kind::Array:
      out->kind = TomlValue::Kind::Array;
      out->elements.resize(value.elements.size());
      for (size_t i = 0; i < value.elements.size(); ++i) {
        Status s = convertElement(value.elements[i], &out->elements[i]);
        if (!s.ok()) return s;
      }
      return Status::OK();
    case JsonValue::Kind::Object:
    case JsonValue::Kind::Null:
      break;
  }
  return unconvertible(value);
}

Status convertObject(const JsonValue& object, TomlTable* out);

// An array whose first element is an object: every element must be one.
Status convertTableArray(const JsonValue& array, TomlEntry* out) {
  out->kind = TomlEntry::Kind::TableArray;
  out->tables.resize(array.elements.size());
  for (size_t i = 0; i < array.elements.size(); ++i) {
    const JsonValue& element = array.elements[i];
    if (element.kind != JsonValue::Kind::Object) return unconvertible(element);
    Status s = convertObject(element, &out->tables[i]);
    if (!s.ok()) return s;
  }
  return Status::OK();
}

Status convertMember(const JsonValue& value, TomlEntry* out) {
  switch (value.kind) {
    case JsonValue::Kind::Object:
      out->kind = TomlEntry::Kind::Table;
      out->tables.resize(1);
      return convertObject(value, &out->tables[0]);
    case JsonValue::Kind::Array:
      if (!value.elements.empty() && value.elements.front().kind == JsonValue::Kind::Object) {
        return convertTableArray(value, out);
      }
      break;
    case JsonValue::Kind::Null:
      return unconvertible(value);
    default:
      break;
  }
  // Arrays whose elements are of mixed kinds are taken as they are: TOML 1.0
  // allows mixed arrays, so nothing of the front matter is lost.
  out->kind = TomlEntry::Kind::Value;
  return convertElement(value, &out->value);
}

Status convertObject(const JsonValue& object, TomlTable* out) {
  out->entries.reserve(object.members.size());
  for (const auto& [key, value] : object.members) {
    TomlEntry entry;
    Status s = convertMember(value, &entry);
    if (!s.ok()) return s;
    out->entries.emplace_back(key, std::move(entry));
  }
  return Status::OK();
}

// ---- Strings and keys ----------------------------------------------------

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

bool isBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool isBareKey(std::string_view key) {
  return !key.empty() && std::all_of(key.begin(), key.end(), isBareKeyChar);
}

// Control characters and DEL may not stand raw in a TOML basic string.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The escape of a character below 0x80 in a basic string, or nullptr when it
// stands as itself.
const char* simpleEscape(unsigned char c) {
  switch (c) {
    case '\b': return "\\b";
    case '\t': return "\\t";
    case '\n': return "\\n";
    case '\f': return "\\f";
    case '\r': return "\\r";
    case '"': return "\\\"";
    case '\\': return "\\\\";
    default: return nullptr;
  }
}

bool standsAsItself(unsigned char c) { return c < 0x80 && !isControl(c) && c != '"' && c != '\\'; }

// Appends text as a TOML basic string, quotes included.
void appendBasicString(std::string_view text, std::string* out) {
  out->push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    size_t run = i;
    while (run < text.size() && standsAsItself(static_cast<unsigned char>(text[run]))) ++run;
    out->append(text.data() + i, run - i);
    i = run;
    if (i == text.size()) break;
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // Value trees hold valid UTF-8; a stray byte from any other source
      // must still not make the text unreadable.
      size_t length = validUtf8Length(text.substr(i));
      if (length == 0) {
        out->append(kReplacementCharacter);
        ++i;
      } else {
        out->append(text.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    if (const char* escape = simpleEscape(c)) {
      out->append(escape);
    } else {
      out->append("\\u00");
      out->push_back(kHexDigits[c >> 4]);
      out->push_back(kHexDigits[c & 15]);
    }
  }
  out->push_back('"');
}

// Reads the body of a TOML basic string (the text between its quotes) and
// gives what it means; false when the body is no valid basic string.
bool readBasicStringBody(std::string_view body, std::string* meaning) {
  size_t i = 0;
  while (i < body.size()) {
    unsigned char c = static_cast<unsigned char>(body[i]);
    if (c == '"' || isControl(c)) return false;
    if (c >= 0x80) {
      size_t length = validUtf8Length(body.substr(i));
      if (length == 0) return false;
      meaning->append(body.substr(i, length));
      i += length;
      continue;
    }
    if (c != '\\') {
      meaning->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return false;
    char escape = body[i + 1];
    i += 2;
    switch (escape) {
      case 'b': meaning->push_back('\b'); continue;
      case 't': meaning->push_back('\t'); continue;
      case 'n': meaning->push_back('\n'); continue;
      case 'f': meaning->push_back('\f'); continue;
      case 'r': meaning->push_back('\r'); continue;
      case '"': meaning->push_back('"'); continue;
      case '\\': meaning->push_back('\\'); continue;
      case 'u':
      case 'U': break;
      default: return false;
    }
    size_t digits = escape == 'u' ? 4 : 8;
    if (i + digits > body.size()) return false;
    uint32_t codePoint = 0;
    for (size_t k = 0; k < digits; ++k) {
      int value = hexDigitValue(body[i + k]);
      if (value < 0) return false;
      codePoint = codePoint * 16 + static_cast<uint32_t>(value);
    }
    i += digits;
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint < 0xE000)) return false;
    appendUtf8(codePoint, meaning);
  }
  return true;
}

bool isPreQuoted(std::string_view key) {
  return key.size() >= 2 && key.front() == '"' && key.back() == '"';
}

// One entry of a table as the writer sees it.
struct SortedEntry {
  const std::pair<std::string, TomlEntry>* entry;
  bool keptAsIs = false;  // a pre-quoted key that is written unchanged

  const std::string& key() const { return entry->first; }
  bool operator<(const SortedEntry& other) const { return key() < other.key(); }
};

// Marks the keys of one table, sorted by key, that are written as they stand
// although they begin and end with a double quote. Such a key is kept only
// when it is a valid basic string and what it means clashes neither with
// another key's text nor with what another such key means; so no two keys of
// the written table can ever mean the same.
void markKeptPreQuotedKeys(std::vector<SortedEntry>* sorted) {
  std::vector<std::pair<std::string, size_t>> meanings;
  for (size_t i = 0; i < sorted->size(); ++i) {
    std::string_view key = (*sorted)[i].key();
    if (!isPreQuoted(key)) continue;
    std::string meaning;
    if (readBasicStringBody(key.substr(1, key.size() - 2), &meaning)) {
      meanings.emplace_back(std::move(meaning), i);
    }
  }
  if (meanings.empty()) return;
  std::sort(meanings.begin(), meanings.end());
  auto isKey = [&](const std::string& text) {
    auto at = std::lower_bound(sorted->begin(), sorted->end(), text,
                               [](const SortedEntry& e, const std::string& t) { return e.key() < t; });
    return at != sorted->end() && at->key() == text;
  };
  for (size_t m = 0; m < meanings.size(); ++m) {
    const std::string& meaning = meanings[m].first;
    bool sharedMeaning = (m > 0 && meanings[m - 1].first == meaning) ||
                         (m + 1 < meanings.size() && meanings[m + 1].first == meaning);
    (*sorted)[meanings[m].second].keptAsIs = !sharedMeaning && !isKey(meaning);
  }
}

void appendKey(std::string_view key, bool keptAsIs, std::string* out) {
  if (keptAsIs || isBareKey(key)) {
    out->append(key);
  } else {
    appendBasicString(key, out);
  }
}

// ---- Values ----------------------------------------------------------------

void appendNumber(double value, std::string* out) {
  // Large enough for every digit of the largest double and of the smallest
  // subnormal written without exponent.
  char buffer[512];
  std::to_chars_result result;
  if (std::trunc(value) == value) {
    // Precision 1 of the fixed format gives the exact integer and ".0".
    result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 1);
  } else if (static_cast<double>(static_cast<float>(value)) == value) {
    // A value with a fraction lies below 2^52, well inside the float range.
    result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<float>(value),
                           std::chars_format::fixed);
  } else {
    result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  }
  out->append(buffer, result.ptr);
}

void appendValue(const TomlValue& value, std::string* out) {
  switch (value.kind) {
    case TomlValue::Kind::String:
      appendBasicString(value.text, out);
      return;
    case TomlValue::Kind::Number:
      appendNumber(value.number, out);
      return;
    case TomlValue::Kind::Boolean:
      out->append(value.boolean ? "true" : "false");
      return;
    case TomlValue::Kind::Array:
      out->push_back('[');
      for (size_t i = 0; i < value.elements.size(); ++i) {
        if (i > 0) out->append(", ");
        appendValue(value.elements[i], out);
      }
      out->push_back(']');
      return;
  }
}

// ---- Tables ----------------------------------------------------------------

constexpr std::string_view kIndentStep = "  ";

class TableWriter {
 public:
  std::string take() { return std::move(out_); }

  void writeTable(const TomlTable& table, const std::string& headerPath) {
    std::vector<SortedEntry> sorted;
    sorted.reserve(table.entries.size());
    for (const auto& entry : table.entries) sorted.push_back(SortedEntry{&entry});
    // std::string compares its bytes as unsigned numbers. Tables made from a
    // value tree come in key order already.
    if (!std::is_sorted(sorted.begin(), sorted.end())) std::sort(sorted.begin(), sorted.end());
    markKeptPreQuotedKeys(&sorted);
    std::stable_partition(sorted.begin(), sorted.end(), [](const SortedEntry& e) {
      return e.entry->second.kind == TomlEntry::Kind::Value;
    });

    for (const SortedEntry& e : sorted) {
      const TomlEntry& entry = e.entry->second;
      if (entry.kind == TomlEntry::Kind::Value) {
        out_.append(indent_);
        appendKey(e.key(), e.keptAsIs, &out_);
        out_.append(" = ");
        appendValue(entry.value, &out_);
        out_.push_back('\n');
        continue;
      }
      std::string path = headerPath;
      if (!path.empty()) path.push_back('.');
      appendKey(e.key(), e.keptAsIs, &path);
      bool isArray = entry.kind == TomlEntry::Kind::TableArray;
      for (const TomlTable& sub : entry.tables) writeSubTable(sub, path, isArray);
    }
  }

 private:
  void writeSubTable(const TomlTable& table, const std::string& path, bool inArray) {
    out_.push_back('\n');
    out_.append(indent_);
    out_.append(inArray ? "[[" : "[");
    out_.append(path);
    out_.append(inArray ? "]]\n" : "]\n");
    indent_.append(kIndentStep);
    writeTable(table, path);
    indent_.resize(indent_.size() - kIndentStep.size());
  }

  std::string out_;
  std::string indent_;
};

}  // namespace

TomlTable::TomlTable() = default;
TomlTable::~TomlTable() = default;
TomlTable::TomlTable(const TomlTable&) = default;
TomlTable::TomlTable(TomlTable&&) noexcept = default;
TomlTable& TomlTable::operator=(const TomlTable&) = default;
TomlTable& TomlTable::operator=(TomlTable&&) noexcept = default;

Status convertToTomlTree(const JsonValue& object, TomlTable* out) {
  out->entries.clear();
  if (object.kind != JsonValue::Kind::Object) return unconvertible(object);
  TomlTable table;
  Status s = convertObject(object, &table);
  if (!s.ok()) return s;
  *out = std::move(table);
  return Status::OK();
}

std::string writeTomlText(const TomlTable& table) {
  TableWriter writer;
  writer.writeTable(table, std::string());
  return writer.take();
}

std::string tomlNumber(double value) {
  std::string out;
  appendNumber(value, &out);
  return out;
}

}  // namespace lindenmoor
