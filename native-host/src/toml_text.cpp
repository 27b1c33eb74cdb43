#include "toml_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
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

// A scalar element of an array value (a string, number or boolean); false
// for anything else.
bool convertScalar(const JsonValue& value, TomlValue* out) {
  switch (value.kind) {
    case JsonValue::Kind::String:
      out->kind = TomlValue::Kind::String;
      out->text = value.text;
      return true;
    case JsonValue::Kind::Number:
      out->kind = TomlValue::Kind::Number;
      out->number = value.number;
      return true;
    case JsonValue::Kind::Boolean:
      out->kind = TomlValue::Kind::Boolean;
      out->boolean = value.boolean;
      return true;
    default:
      return false;
  }
}

// An array value at any depth, with a stack of its own (a value tree may
// nest ten thousand deep), element by element in order: objects and nulls
// inside have no form, and the first of them met is the failure.
Status convertArrayValue(const JsonValue& array, TomlValue* out) {
  struct Open {
    const JsonValue* source;
    TomlValue* target;
    size_t next;
  };
  auto open = [](const JsonValue& source, TomlValue* target) {
    target->kind = TomlValue::Kind::Array;
    target->elements.resize(source.elements.size());
    return Open{&source, target, 0};
  };
  std::vector<Open> stack{open(array, out)};
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.source->elements.size()) {
      stack.pop_back();
      continue;
    }
    size_t i = top.next++;
    const JsonValue& element = top.source->elements[i];
    TomlValue* target = &top.target->elements[i];
    if (element.kind == JsonValue::Kind::Array) {
      stack.push_back(open(element, target));
    } else if (!convertScalar(element, target)) {
      return unconvertible(element);
    }
  }
  return Status::OK();
}

// Whether an array member becomes an array of tables: its first element is
// an object.
bool isTableArray(const JsonValue& value) {
  return value.kind == JsonValue::Kind::Array && !value.elements.empty() &&
         value.elements.front().kind == JsonValue::Kind::Object;
}

// The tables of a whole value tree, with a stack of its own, member by
// member in order as a recursion would go. Each object becomes a table; its
// members become value entries, sub-tables, or arrays of tables (every
// element of which must then be an object). Arrays whose elements are of
// mixed kinds are taken as they are: TOML 1.0 allows mixed arrays, so
// nothing of the front matter is lost.
Status convertObjects(const JsonValue& object, TomlTable* out) {
  // An object's members into a table, or an array's objects into the
  // tables of an array-of-tables entry.
  struct Open {
    const JsonValue* source;
    TomlTable* table;  // for an object
    TomlEntry* entry;  // for an array of tables
    size_t next;
  };
  auto openObject = [](const JsonValue& source, TomlTable* table) {
    // Reserved whole, so that what the stack points into stays put.
    table->entries.reserve(source.members.size());
    return Open{&source, table, nullptr, 0};
  };
  std::vector<Open> stack{openObject(object, out)};
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.entry != nullptr) {
      if (top.next == top.source->elements.size()) {
        stack.pop_back();
        continue;
      }
      size_t i = top.next++;
      const JsonValue& element = top.source->elements[i];
      if (element.kind != JsonValue::Kind::Object) return unconvertible(element);
      TomlTable* table = &top.entry->tables[i];
      stack.push_back(openObject(element, table));
      continue;
    }
    if (top.next == top.source->members.size()) {
      stack.pop_back();
      continue;
    }
    const auto& [key, value] = top.source->members[top.next++];
    top.table->entries.emplace_back(key, TomlEntry());
    TomlEntry& entry = top.table->entries.back().second;
    if (value.kind == JsonValue::Kind::Null) return unconvertible(value);
    if (value.kind == JsonValue::Kind::Object) {
      entry.kind = TomlEntry::Kind::Table;
      entry.tables.resize(1);
      stack.push_back(openObject(value, &entry.tables[0]));
    } else if (isTableArray(value)) {
      entry.kind = TomlEntry::Kind::TableArray;
      entry.tables.resize(value.elements.size());
      stack.push_back(Open{&value, nullptr, &entry, 0});
    } else if (value.kind == JsonValue::Kind::Array) {
      entry.kind = TomlEntry::Kind::Value;
      Status converted = convertArrayValue(value, &entry.value);
      if (!converted.ok()) return converted;
    } else {
      entry.kind = TomlEntry::Kind::Value;
      convertScalar(value, &entry.value);
    }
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

void appendScalar(const TomlValue& value, std::string* out) {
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
      return;
  }
}

// A value on one line, arrays within arrays at any depth, with a stack of
// its own.
void appendValue(const TomlValue& value, std::string* out) {
  if (value.kind != TomlValue::Kind::Array) {
    appendScalar(value, out);
    return;
  }
  struct Open {
    const TomlValue* array;
    size_t next;
  };
  out->push_back('[');
  std::vector<Open> stack{Open{&value, 0}};
  while (!stack.empty()) {
    Open& top = stack.back();
    if (top.next == top.array->elements.size()) {
      out->push_back(']');
      stack.pop_back();
      continue;
    }
    if (top.next > 0) out->append(", ");
    const TomlValue& element = top.array->elements[top.next++];
    if (element.kind == TomlValue::Kind::Array) {
      out->push_back('[');
      stack.push_back(Open{&element, 0});
    } else {
      appendScalar(element, out);
    }
  }
}

// ---- Tables ----------------------------------------------------------------

constexpr std::string_view kIndentStep = "  ";

// The entries of one table in the order they are written: value entries,
// then sub-tables and arrays of tables, each group sorted by key.
std::vector<SortedEntry> writingOrder(const TomlTable& table) {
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
  return sorted;
}

// Writes a whole tree with a stack of its own, table after table as a
// recursion would, and stops once the text grows past limit.
class TableWriter {
 public:
  explicit TableWriter(size_t limit) : limit_(limit) {}

  // False when the text would exceed the limit (what was written is cut).
  bool write(const TomlTable& root, std::string* out) {
    out_ = out;
    open(root, std::string(), 0);
    while (!stack_.empty()) {
      if (out_->size() > limit_) return false;
      Open& top = stack_.back();
      if (top.next == top.sorted.size()) {
        stack_.pop_back();
        continue;
      }
      const SortedEntry& e = top.sorted[top.next];
      const TomlEntry& entry = e.entry->second;
      if (top.nextTable == entry.tables.size()) {
        ++top.next;
        top.nextTable = 0;
        continue;
      }
      if (top.nextTable == 0) {
        top.entryPath = top.path;
        if (!top.entryPath.empty()) top.entryPath.push_back('.');
        appendKey(e.key(), e.keptAsIs, &top.entryPath);
      }
      const TomlTable& sub = entry.tables[top.nextTable++];
      bool inArray = entry.kind == TomlEntry::Kind::TableArray;
      size_t depth = top.depth;
      std::string path = top.entryPath;
      out_->push_back('\n');
      appendIndent(depth);
      out_->append(inArray ? "[[" : "[");
      out_->append(path);
      out_->append(inArray ? "]]\n" : "]\n");
      open(sub, std::move(path), depth + 1);
    }
    return out_->size() <= limit_;
  }

 private:
  struct Open {
    std::vector<SortedEntry> sorted;
    size_t next = 0;       // the next sub-table or array of tables in sorted
    size_t nextTable = 0;  // the next of its tables
    std::string path;      // this table's header path
    std::string entryPath;  // the header path of sorted[next]'s tables
    size_t depth = 0;
  };

  void appendIndent(size_t depth) {
    for (size_t i = 0; i < depth && out_->size() <= limit_; ++i) out_->append(kIndentStep);
  }

  // Writes the table's value entries and puts the table on the stack for its
  // sub-tables.
  void open(const TomlTable& table, std::string path, size_t depth) {
    Open frame;
    frame.sorted = writingOrder(table);
    frame.path = std::move(path);
    frame.depth = depth;
    while (frame.next < frame.sorted.size() &&
           frame.sorted[frame.next].entry->second.kind == TomlEntry::Kind::Value) {
      const SortedEntry& e = frame.sorted[frame.next++];
      appendIndent(depth);
      appendKey(e.key(), e.keptAsIs, out_);
      out_->append(" = ");
      appendValue(e.entry->second.value, out_);
      out_->push_back('\n');
    }
    stack_.push_back(std::move(frame));
  }

  size_t limit_;
  std::string* out_ = nullptr;
  std::vector<Open> stack_;
};

}  // namespace

TomlTable::TomlTable() = default;
namespace {

// Moves out what would otherwise be destroyed by nested destructor calls,
// onto lists that are then emptied one element at a time.
void detachNested(TomlValue* value, std::vector<TomlValue>* values) {
  for (TomlValue& element : value->elements) {
    if (element.elements.empty()) continue;
    try {
      values->push_back(std::move(element));
    } catch (...) {
      // Without memory for the list, it goes the usual way.
    }
  }
}

void detachNested(TomlTable* table, std::vector<TomlTable>* tables,
                  std::vector<TomlValue>* values) {
  for (auto& entry : table->entries) {
    try {
      for (TomlTable& sub : entry.second.tables) {
        if (!sub.entries.empty()) tables->push_back(std::move(sub));
      }
      if (!entry.second.value.elements.empty()) values->push_back(std::move(entry.second.value));
    } catch (...) {
      // Without memory for the lists, they go the usual way.
    }
  }
}

void drain(std::vector<TomlTable>* tables, std::vector<TomlValue>* values) {
  while (!tables->empty() || !values->empty()) {
    if (!tables->empty()) {
      TomlTable table = std::move(tables->back());
      tables->pop_back();
      detachNested(&table, tables, values);
    } else {
      TomlValue value = std::move(values->back());
      values->pop_back();
      detachNested(&value, values);
    }
  }
}

}  // namespace

TomlValue::~TomlValue() {
  if (elements.empty()) return;
  std::vector<TomlTable> tables;
  std::vector<TomlValue> values;
  detachNested(this, &values);
  drain(&tables, &values);
}

TomlTable::~TomlTable() {
  if (entries.empty()) return;
  std::vector<TomlTable> tables;
  std::vector<TomlValue> values;
  detachNested(this, &tables, &values);
  drain(&tables, &values);
}
TomlTable::TomlTable(const TomlTable&) = default;
TomlTable::TomlTable(TomlTable&&) noexcept = default;
TomlTable& TomlTable::operator=(const TomlTable&) = default;
TomlTable& TomlTable::operator=(TomlTable&&) noexcept = default;

Status convertToTomlTree(const JsonValue& object, TomlTable* out) {
  out->entries.clear();
  if (object.kind != JsonValue::Kind::Object) return unconvertible(object);
  TomlTable table;
  Status s = convertObjects(object, &table);
  if (!s.ok()) return s;
  *out = std::move(table);
  return Status::OK();
}

std::string writeTomlText(const TomlTable& table) {
  std::string out;
  TableWriter(SIZE_MAX).write(table, &out);
  return out;
}

Status writeTomlText(const TomlTable& table, size_t limit, std::string* out) {
  out->clear();
  if (TableWriter(limit).write(table, out)) return Status::OK();
  out->clear();
  return Status::Failure("its TOML text would be longer than " + std::to_string(limit) +
                         " bytes");
}

std::string tomlNumber(double value) {
  std::string out;
  appendNumber(value, &out);
  return out;
}

}  // namespace lindenmoor
