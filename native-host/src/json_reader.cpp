/*
 * Decodes JSON text into a JsonValue tree and prints such a tree for the log. decodeJson() gives
 * the text to a Parser, whose parse() loops over a stack of open containers while the readers for
 * strings, numbers and literals move one shared position forward. Each finished value moves into
 * the container on top, and the outermost one reaches the caller only after the rest of the text
 * has been checked. In a ValueTree each object is sorted as it closes, which find() needs for its
 * binary search. Parsing and printing keep their place on the heap, so deep nesting does not use
 * up the thread's stack.
 */
#include "json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "ascii.h"

namespace lindenmoor {

namespace {

constexpr size_t kMaxDepth = 10000;

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// 0x7F counts as plain, since JSON asks for escapes only below 0x20. Bytes from 0x80 up are left
// out so that parseString() can check them as UTF-8.
bool isPlainStringByte(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20 && c < 0x80; }

// The end of the run of bytes from pos on that a string takes over as they
// are (no quote, backslash, control byte or start of a multi-byte
// character). Page bodies are long runs of these, so 16 bytes are looked at
// at once where the machine can.
size_t plainRunEnd(std::string_view in, size_t pos) {
#ifdef __SSE2__
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Only whole blocks inside the text are loaded; a tail shorter than 16 bytes is left to the
  // bytewise loop below.
  while (pos + 16 <= in.size()) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in.data() + pos));
    // As signed bytes, both the control bytes and those from 0x80 up are
    // below 0x20.
    __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)),
        _mm_cmplt_epi8(bytes, space));
    // The mask has one bit per byte, the lowest for the first. A quote in the sixth byte gives
    // 0x20, whose five trailing zeros lead to pos + 5. The count is undefined for 0, hence the
    // test before it.
    int mask = _mm_movemask_epi8(special);
    if (mask != 0) return pos + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    pos += 16;
  }
#endif
  while (pos < in.size() && isPlainStringByte(static_cast<unsigned char>(in[pos]))) ++pos;
  return pos;
}

std::string quoteChar(char c) {
  // Unsigned, because a byte from 0x80 up could be negative as a char and would then index outside
  // the digit table.
  unsigned char u = static_cast<unsigned char>(c);
  if (u == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7f) return std::string("'") + c + "'";
  return std::string("'\\x") + kHexDigits[u >> 4] + kHexDigits[u & 15] + "'";
}

// One container being built, with the key its next member will take.
struct Frame {
  JsonValue value;
  // Filled by expectKey() and moved out when the member's value is complete, which may be after
  // many nested containers; unused for an array.
  std::string key;
};

// Good for one text only: position, stack and range failure are not reset. It holds a view of the
// text, which must outlive it.
class Parser {
 public:
  Parser(std::string_view text, JsonTarget target) : in_(text), target_(target) {}

  Status parse(JsonValue* out);

 private:
  // *repaired is set when a byte that is not valid UTF-8 or a lone
  // surrogate escape had to become U+FFFD.
  Status parseString(std::string* out, bool* repaired);
  Status parseNumber(JsonValue* out);
  Status parseLiteral(std::string_view word, JsonValue* out);
  Status parseScalarOrOpen(JsonValue* out, bool* opened);
  Status expectKey();
  Status startMember(bool isObject, JsonValue* value, bool* opened);
  void finishObject(JsonValue* object);

  // Names the byte at pos_, so a caller must first move pos_ onto the offending byte. At the end
  // of the text there is no such byte, and the message says so instead.
  Status unexpected(std::string_view context) const {
    if (pos_ >= in_.size()) return Status::Failure("unexpected end of JSON input");
    return Status::Failure("invalid character " + quoteChar(in_[pos_]) + " " + std::string(context) +
                           " at byte offset " + std::to_string(pos_));
  }
  void skipSpace() {
    while (pos_ < in_.size() && isJsonSpace(in_[pos_])) ++pos_;
  }
  bool at(char c) const { return pos_ < in_.size() && in_[pos_] == c; }

  std::string_view in_;
  size_t pos_ = 0;
  JsonTarget target_;
  std::vector<Frame> stack_;
  // The first number too large for a double in a ValueTree. It is kept aside while parsing goes
  // on, so a syntax error later in the text is reported in its place.
  Status rangeFailure_;
};

Status Parser::parseLiteral(std::string_view word, JsonValue* out) {
  for (char expected : word) {
    // pos_ stops at the first byte that differs: "trux" is reported at its 'x', offset 3. What
    // follows a full match is left to the caller, which refuses the 'x' of "truex" because no
    // separator or closing bracket stands there.
    if (pos_ >= in_.size() || in_[pos_] != expected) {
      return unexpected(std::string("in literal ") + std::string(word));
    }
    ++pos_;
  }
  if (word == "null") {
    out->kind = JsonValue::Kind::Null;
  } else {
    out->kind = JsonValue::Kind::Boolean;
    out->boolean = word == "true";
  }
  return Status::OK();
}

Status Parser::parseNumber(JsonValue* out) {
  const size_t start = pos_;
  if (at('-')) ++pos_;
  // A leading zero ends the integer part. In "01" the number is 0, and the '1' is then refused by
  // parse() as a stray byte.
  if (at('0')) {
    ++pos_;
  } else if (pos_ < in_.size() && isDigit(in_[pos_])) {
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  } else {
    return unexpected("in numeric literal");
  }
  if (at('.')) {
    ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return unexpected("after decimal point in numeric literal");
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  if (at('e') || at('E')) {
    ++pos_;
    if (at('+') || at('-')) ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return unexpected("in exponent of numeric literal");
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  std::string_view literal = in_.substr(start, pos_ - start);
  double value = 0;
  // The scan above has already held the literal to JSON's grammar, so from_chars reads it to its
  // end and needs no check of where it stopped.
  auto [end, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), value);
  (void)end;
  if (ec == std::errc::result_out_of_range) {
    // from_chars reports underflow and overflow alike; strtod tells them apart
    // and gives the nearest subnormal or zero for an underflow.
    value = std::strtod(std::string(literal).c_str(), nullptr);
    // 1e999 becomes infinity, which a ValueTree turns into null plus a remembered failure and a
    // Record keeps as a number. 1e-999 becomes 0 and passes for both.
    if (std::isinf(value) && target_ == JsonTarget::ValueTree) {
      if (rangeFailure_.ok()) {
        rangeFailure_ = Status::Failure("number " + std::string(literal) +
                                        " is out of the range of 64-bit floats");
      }
      out->kind = JsonValue::Kind::Null;
      return Status::OK();
    }
  }
  out->kind = JsonValue::Kind::Number;
  out->number = value;
  return Status::OK();
}

Status Parser::parseString(std::string* out, bool* repaired) {
  // The caller has made sure that pos_ is at a quote.
  ++pos_;  // opening quote
  out->clear();
  *repaired = false;
  for (;;) {
    // Each round copies one plain run in a single append, possibly an empty one, and then deals
    // with the byte that ended it.
    size_t run = plainRunEnd(in_, pos_);
    out->append(in_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= in_.size()) return Status::Failure("unexpected end of JSON input");
    unsigned char c = static_cast<unsigned char>(in_[pos_]);
    if (c == '"') {
      ++pos_;
      return Status::OK();
    }
    if (c < 0x20) return unexpected("in string literal");
    if (c >= 0x80) {
      // Looks at no more than four bytes, although it is handed the whole rest of the text.
      size_t length = validUtf8Length(in_.substr(pos_));
      if (length == 0) {
        appendUtf8(0xFFFD, out);
        *repaired = true;
        // Only one byte is skipped, so the next is judged afresh. E2 82 before a closing quote
        // gives two U+FFFD, and the quote still ends the string.
        ++pos_;
      } else {
        out->append(in_.data() + pos_, length);
        pos_ += length;
      }
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (pos_ >= in_.size()) return Status::Failure("unexpected end of JSON input");
    char e = in_[pos_];
    // Stays null only for 'u', which is handled after the switch.
    const char* simple = nullptr;
    switch (e) {
      case '"': simple = "\""; break;
      case '\\': simple = "\\"; break;
      case '/': simple = "/"; break;
      case 'b': simple = "\b"; break;
      case 'f': simple = "\f"; break;
      case 'n': simple = "\n"; break;
      case 'r': simple = "\r"; break;
      case 't': simple = "\t"; break;
      case 'u': break;
      default: return unexpected("in string escape code");
    }
    if (simple != nullptr) {
      out->push_back(*simple);
      ++pos_;
      continue;
    }
    // Reads four hex digits without moving pos_, so it can also look ahead for the second half of
    // a surrogate pair. *unit is set only on success.
    auto readHex4 = [&](size_t at, uint32_t* unit) {
      if (at + 4 > in_.size()) return false;
      uint32_t v = 0;
      for (size_t i = 0; i < 4; ++i) {
        int h = hexDigitValue(in_[at + i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      *unit = v;
      return true;
    };
    uint32_t unit = 0;
    if (!readHex4(pos_ + 1, &unit)) {
      for (size_t i = 1; i <= 4; ++i) {
        if (pos_ + i >= in_.size()) return Status::Failure("unexpected end of JSON input");
        if (hexDigitValue(in_[pos_ + i]) < 0) {
          pos_ += i;
          return unexpected("in \\u hexadecimal character escape");
        }
      }
    }
    // From the 'u' past its four digits.
    pos_ += 5;
    if (unit >= 0xD800 && unit < 0xDC00) {
      uint32_t low;
      if (pos_ + 1 < in_.size() && in_[pos_] == '\\' && in_[pos_ + 1] == 'u' &&
          readHex4(pos_ + 2, &low) && low >= 0xDC00 && low < 0xE000) {
        appendUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
        pos_ += 6;
        continue;
      }
      unit = 0xFFFD;
      *repaired = true;
    } else if (unit >= 0xDC00 && unit < 0xE000) {
      unit = 0xFFFD;
      *repaired = true;
    }
    appendUtf8(unit, out);
  }
}

// Parses a scalar into *out, or opens a container on the stack.
Status Parser::parseScalarOrOpen(JsonValue* out, bool* opened) {
  *opened = false;
  skipSpace();
  if (pos_ >= in_.size()) return Status::Failure("unexpected end of JSON input");
  char c = in_[pos_];
  switch (c) {
    case '{':
    case '[': {
      // Counts the containers already open, so 10000 may be nested and the next one fails.
      if (stack_.size() >= kMaxDepth) {
        return Status::Failure("exceeded max depth of " + std::to_string(kMaxDepth) +
                               " at byte offset " + std::to_string(pos_));
      }
      ++pos_;
      Frame frame;
      frame.value.kind = c == '{' ? JsonValue::Kind::Object : JsonValue::Kind::Array;
      // The new container lives on the stack and *out is left alone; parse() takes it from there
      // when it closes.
      stack_.push_back(std::move(frame));
      *opened = true;
      return Status::OK();
    }
    case '"':
      out->kind = JsonValue::Kind::String;
      return parseString(&out->text, &out->repaired);
    case 't': return parseLiteral("true", out);
    case 'f': return parseLiteral("false", out);
    case 'n': return parseLiteral("null", out);
    default:
      if (c == '-' || isDigit(c)) return parseNumber(out);
      return unexpected("looking for beginning of value");
  }
}

Status Parser::expectKey() {
  skipSpace();
  if (!at('"')) return unexpected("looking for beginning of object key string");
  bool keyRepaired = false;  // such a key matches no field of a record
  // Written straight into the top frame, where it stays while containers opened by its value are
  // stacked above. That frame must exist and be an object's.
  Status s = parseString(&stack_.back().key, &keyRepaired);
  if (!s.ok()) return s;
  skipSpace();
  if (!at(':')) return unexpected("after object key");
  ++pos_;
  return Status::OK();
}

// Called for objects with at least one member; parse() closes empty ones itself.
void Parser::finishObject(JsonValue* object) {
  if (target_ != JsonTarget::ValueTree) return;
  auto& members = object->members;
  // Stable, so equal keys stay in text order and the last one can win. {"b":1,"a":2,"b":3} sorts
  // to a:2, b:1, b:3; the loop drops b:1 and moves b:3 to index 1, leaving two members.
  std::stable_sort(members.begin(), members.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of each run of equal keys keep the last, which came last in the text.
  size_t kept = 0;
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
    // Moves go only to lower places, so the key compared ahead at i + 1 is still intact. The test
    // avoids moving a member onto itself.
    if (kept != i) members[kept] = std::move(members[i]);
    ++kept;
  }
  members.resize(kept);
}

// The next member or element of the container on top: its key first when
// it is an object's, then its value (or the container it opens).
Status Parser::startMember(bool isObject, JsonValue* value, bool* opened) {
  if (isObject) {
    Status s = expectKey();
    if (!s.ok()) return s;
  }
  *value = JsonValue();
  return parseScalarOrOpen(value, opened);
}

// Each round begins with a failure, a container just opened, or a complete value. For [1,{}] the
// array opens, 1 is read and stored, the comma leads to the object, which closes empty and is
// stored, and ']' makes the array the complete value. With the stack empty the loop ends.
Status Parser::parse(JsonValue* out) {
  JsonValue value;
  bool opened = false;
  Status s = parseScalarOrOpen(&value, &opened);
  for (;;) {
    if (!s.ok()) return s;
    if (opened) {
      // Just after "{" or "[": the container may be empty.
      skipSpace();
      // startMember() may push a frame and so invalidate this reference; it must not be used after
      // that call.
      Frame& top = stack_.back();
      bool isObject = top.value.kind == JsonValue::Kind::Object;
      if (at(isObject ? '}' : ']')) {
        ++pos_;
        value = std::move(top.value);
        stack_.pop_back();
        // An empty container is now a complete value and goes on to the hand-over below in the
        // same round.
        opened = false;
      } else {
        s = startMember(isObject, &value, &opened);
        continue;
      }
    }
    // value is complete: hand it to its container.
    if (stack_.empty()) break;
    Frame& top = stack_.back();
    bool isObject = top.value.kind == JsonValue::Kind::Object;
    if (isObject) {
      // The key is moved from, which is fine because parseString() clears it before reading the
      // next one.
      top.value.members.emplace_back(std::move(top.key), std::move(value));
    } else {
      top.value.elements.push_back(std::move(value));
    }
    skipSpace();
    if (at(',')) {
      ++pos_;
      s = startMember(isObject, &value, &opened);
      continue;
    }
    if (at(isObject ? '}' : ']')) {
      ++pos_;
      // Must come before the move, while the members are still in the frame.
      if (isObject) finishObject(&top.value);
      value = std::move(top.value);
      stack_.pop_back();
      continue;
    }
    return unexpected(isObject ? "after object key:value pair" : "after array element");
  }
  skipSpace();
  if (pos_ < in_.size()) return unexpected("after top-level value");
  *out = std::move(value);
  // The one failure that comes with a filled *out: [1e999] as a ValueTree leaves [null] there.
  return rangeFailure_;
}

}  // namespace

JsonValue::JsonValue() = default;
// A deep tree is taken apart here, one level after another, rather than by
// destructors nested as deep as the tree.
JsonValue::~JsonValue() {
  // Scalars and emptied containers stop here, which also ends the recursion for children whose
  // contents were moved away.
  if (elements.empty() && members.empty()) return;
  std::vector<JsonValue> pending;
  // Moves only children that have children of their own onto the list; the others are destroyed in
  // place with their parent.
  auto detach = [&pending](JsonValue& value) {
    auto take = [&pending](JsonValue& child) {
      if (child.elements.empty() && child.members.empty()) return;
      try {
        pending.push_back(std::move(child));
      } catch (...) {
        // Without memory for the list, the child goes the usual way.
      }
    };
    for (JsonValue& element : value.elements) take(element);
    for (auto& member : value.members) take(member.second);
  };
  detach(*this);
  while (!pending.empty()) {
    // Taken off the list before its children are added, since adding may reallocate the list.
    JsonValue value = std::move(pending.back());
    pending.pop_back();
    detach(value);
  }
}
JsonValue::JsonValue(const JsonValue&) = default;
// The move leaves the source's vectors empty, which the destructor relies on. Being noexcept, it
// also lets a growing vector move its elements instead of copying whole trees.
JsonValue::JsonValue(JsonValue&&) noexcept = default;
JsonValue& JsonValue::operator=(const JsonValue&) = default;
JsonValue& JsonValue::operator=(JsonValue&&) noexcept = default;

// The binary search needs sorted members, so a Record's object, kept in text order, cannot be
// searched this way. A value without members gives nullptr.
const JsonValue* JsonValue::find(std::string_view key) const {
  auto it = std::lower_bound(members.begin(), members.end(), key,
                             [](const auto& member, std::string_view k) { return member.first < k; });
  if (it == members.end() || it->first != key) return nullptr;
  return &it->second;
}

const char* jsonKindName(JsonValue::Kind kind) {
  switch (kind) {
    case JsonValue::Kind::Null: return "null";
    case JsonValue::Kind::Boolean: return "bool";
    case JsonValue::Kind::Number: return "number";
    case JsonValue::Kind::String: return "string";
    case JsonValue::Kind::Array: return "array";
    case JsonValue::Kind::Object: return "object";
  }
  // Reached only by a value outside the enum.
  return "value";
}

Status decodeJson(std::string_view text, JsonTarget target, JsonValue* out) {
  Parser parser(text, target);
  return parser.parse(out);
}

// Does not check cp: surrogates and values above 0x10FFFF must be kept out by the caller, as
// parseString() does. U+20AC takes the three-byte branch and gives E2 82 AC.
void appendUtf8(uint32_t cp, std::string* out) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t validUtf8Length(std::string_view b) {
  if (b.empty()) return 0;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(b[i]); };
  // Checks the bound as well, so a sequence cut off by the end gives 0, and byte(1) below is read
  // only after cont(1) has passed.
  auto cont = [&](size_t i) { return i < b.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  // C0 and C1 could only start overlong forms of ASCII, so they fall through to 0, as do stray
  // continuation bytes and F5 and above.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

namespace {

// Appends a value that holds no others; false for an array or an object.
bool appendScalarPrintout(const JsonValue& value, std::string* out) {
  switch (value.kind) {
    case JsonValue::Kind::Null:
      out->append("null");
      return true;
    case JsonValue::Kind::Boolean:
      out->append(value.boolean ? "true" : "false");
      return true;
    case JsonValue::Kind::Number: {
      // The shortest form of a double needs at most 24 characters, so the conversion cannot run
      // out of room.
      char buffer[64];
      auto result = std::to_chars(buffer, buffer + sizeof buffer, value.number);
      out->append(buffer, result.ptr);
      return true;
    }
    case JsonValue::Kind::String:
      out->append(value.text);
      return true;
    case JsonValue::Kind::Array:
    case JsonValue::Kind::Object:
      break;
  }
  return false;
}

size_t childCount(const JsonValue& container) {
  return container.kind == JsonValue::Kind::Array ? container.elements.size()
                                                  : container.members.size();
}

}  // namespace

// With a stack of its own, as the reader has: a tree nested ten thousand
// deep must not take the thread's stack with it.
std::string printValueTree(const JsonValue& value) {
  // A container being printed and the index of its next child. The pointer leads into the caller's
  // tree, which must not change meanwhile.
  struct Open {
    const JsonValue* container;
    size_t next;
  };
  std::string out;
  std::vector<Open> stack;
  // Prints a scalar at once; for a container it writes the opening bracket and leaves the children
  // to the loop. {"a":[1,2]} comes out as {a:[1 2]}.
  auto begin = [&out, &stack](const JsonValue& v) {
    if (appendScalarPrintout(v, &out)) return;
    bool isArray = v.kind == JsonValue::Kind::Array;
    out.push_back(isArray ? '[' : '{');
    stack.push_back(Open{&v, 0});
  };
  begin(value);
  while (!stack.empty()) {
    Open& top = stack.back();
    const JsonValue& container = *top.container;
    bool isArray = container.kind == JsonValue::Kind::Array;
    if (top.next == childCount(container)) {
      out.push_back(isArray ? ']' : '}');
      stack.pop_back();
      continue;
    }
    // Advanced before begin(), which may grow the stack and invalidate top; container refers to
    // the tree itself and stays good.
    size_t i = top.next++;
    if (i > 0) out.push_back(' ');
    if (isArray) {
      begin(container.elements[i]);
      continue;
    }
    // Members of a value tree are already sorted by their keys' bytes.
    out.append(container.members[i].first);
    out.push_back(':');
    begin(container.members[i].second);
  }
  return out;
}

}  // namespace lindenmoor
