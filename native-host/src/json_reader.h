// The host's strict JSON reader. A text is checked whole first: exactly one
// value (RFC 8259) with optional white space around it, nested at most 10000
// deep; anything else fails and nothing is decoded. Strings come out as valid
// UTF-8: every byte that is not part of valid UTF-8 and every unpaired
// surrogate escape becomes U+FFFD. Numbers become the nearest double. A
// decoded value tree also prints itself on one line for the log.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "status.h"

namespace lindenmoor {

struct JsonValue {
  enum class Kind { Null, Boolean, Number, String, Array, Object };

  // Declared here, defined out of line: members holds pairs of this very
  // type, which some standard libraries can only complete once the class is.
  JsonValue();
  ~JsonValue();
  JsonValue(const JsonValue&);
  JsonValue(JsonValue&&) noexcept;
  JsonValue& operator=(const JsonValue&);
  JsonValue& operator=(JsonValue&&) noexcept;

  Kind kind = Kind::Null;
  bool boolean = false;
  double number = 0;
  std::string text;
  // For a string: whether text differs from what was sent, because a byte
  // that is not valid UTF-8 or a lone surrogate escape became U+FFFD.
  bool repaired = false;
  std::vector<JsonValue> elements;
  // Object members. For a Record in the order of the text, repeats kept; in a
  // ValueTree sorted by the keys' bytes, each key once (its last value).
  std::vector<std::pair<std::string, JsonValue>> members;

  bool isNull() const { return kind == Kind::Null; }
  // The member of that key in a ValueTree object, or nullptr.
  const JsonValue* find(std::string_view key) const;
};

// What the text is decoded for.
//  Record: members stay in text order with every repeat, for filling a
//    record field by field; a number beyond the range of doubles stays a
//    number (an infinity) without failure, since no record field takes one.
//  ValueTree: each object's members sorted and unique (last value wins); a
//    number beyond the range of doubles becomes null and fails the decoding
//    once everything else has been decoded.
enum class JsonTarget { Record, ValueTree };

// The JSON name of a value's kind: "null", "bool", "number", "string",
// "array", "object".
const char* jsonKindName(JsonValue::Kind kind);

// Checks and decodes text into *out. A syntax failure leaves *out untouched.
Status decodeJson(std::string_view text, JsonTarget target, JsonValue* out);

// One-line printout of a value tree for the log: members sorted by key as
// "key:value" between braces, elements between square brackets, separated by
// blanks; strings unquoted, numbers in their shortest form, null as "null".
std::string printValueTree(const JsonValue& value);

// Appends the code point as UTF-8.
void appendUtf8(uint32_t codePoint, std::string* out);

// Length of the valid UTF-8 sequence at the start of bytes, or 0 when the
// first byte does not begin one.
size_t validUtf8Length(std::string_view bytes);

}  // namespace lindenmoor
