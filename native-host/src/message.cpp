/*
 * Turns a frame's JSON body into an IncomingMessage and an OutgoingMessage back into JSON text. On
 * the way in, the parsed members are matched one by one against a table that pairs each key with
 * the record field it fills, so a new key needs a table row as well as a field. Decoding never
 * fails towards the caller: a problem is logged and the record comes back with whatever could be
 * stored. On the way out, strings pass through one escaper that works a character at a time, which
 * lets the bounded form stop between characters.
 */
#include "message.h"

#include <cstdint>
#include <optional>

#include "ascii.h"
#include "json_reader.h"
#include "logging.h"

namespace lindenmoor {

namespace {

// Each row sets exactly one of text, truth and number, and that choice is the JSON kind the key
// accepts. The flags repaired and sent are looked at only for text fields.
struct TextField {
  std::string_view key;
  std::string IncomingMessage::*text = nullptr;
  bool IncomingMessage::*truth = nullptr;
  bool IncomingMessage::*repaired = nullptr;  // kept for the two paths
  bool IncomingMessage::*sent = nullptr;      // for keys whose absence counts
  std::optional<double> IncomingMessage::*number = nullptr;
};

// The JSON keys of IncomingMessage, in field order.
const TextField kFields[] = {
    {"multipart", nullptr, &IncomingMessage::Multipart},
    {"multipartid", &IncomingMessage::MultipartID, nullptr},
    {"multipartnext", nullptr, &IncomingMessage::MultipartNext},
    {"hugocontent", &IncomingMessage::Hugocontent, nullptr},
    {"hugofrontmatter", &IncomingMessage::Hugofrontmatter, nullptr},
    {"filepath", &IncomingMessage::Filepath, nullptr, &IncomingMessage::FilepathRepaired},
    {"gitpath", &IncomingMessage::Gitpath, nullptr, &IncomingMessage::GitpathRepaired},
    {"publishpath", &IncomingMessage::Publishpath, nullptr},
    {"publish", nullptr, &IncomingMessage::Publish},
    {"offline", nullptr, &IncomingMessage::Offline},
    {"protocol", &IncomingMessage::Protocol, nullptr},
    {"frontmattertext", &IncomingMessage::Frontmattertext, nullptr, nullptr,
     &IncomingMessage::FrontmattertextSent},
    {"frontmatterformat", &IncomingMessage::Frontmatterformat, nullptr, nullptr,
     &IncomingMessage::FrontmatterformatSent},
    {"statusreply", nullptr, nullptr, nullptr, nullptr, &IncomingMessage::Statusreply},
    {"loadedblob", &IncomingMessage::Loadedblob, nullptr},
    {"newpage", nullptr, &IncomingMessage::Newpage},
    {"overwrite", nullptr, &IncomingMessage::Overwrite},
    {"contentlength", nullptr, nullptr, nullptr, nullptr, &IncomingMessage::Contentlength},
};

const char* fieldType(const TextField& field) {
  return field.text != nullptr ? "string" : field.truth != nullptr ? "bool" : "float64";
}

// Folds one character of key (at *pos) to lower-case ASCII, or 0 when it has
// no ASCII fold. Besides A-Z, the Kelvin sign folds to k and the long s to s.
char foldedChar(std::string_view key, size_t* pos) {
  unsigned char c = static_cast<unsigned char>(key[*pos]);
  if (c < 0x80) {
    ++*pos;
    return asciiLower(static_cast<char>(c));
  }
  std::string_view rest = key.substr(*pos);
  if (rest.substr(0, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
    *pos += 3;
    return 'k';
  }
  if (rest.substr(0, 2) == "\xC5\xBF") {  // U+017F LATIN SMALL LETTER LONG S
    *pos += 2;
    return 's';
  }
  // *pos stays where it was; no key in the table holds a NUL, so equalFold gives up on this
  // result.
  return 0;
}

// lowerAscii must already be lower case, as only key is folded. The lengths can't be compared up
// front, since a folded character may take more bytes: "publiſh" has 8 bytes and still matches the
// 7 of "publish".
bool equalFold(std::string_view key, std::string_view lowerAscii) {
  size_t pos = 0;
  for (char want : lowerAscii) {
    if (pos >= key.size()) return false;
    if (foldedChar(key, &pos) != want) return false;
  }
  // Bytes left over mean a longer key: "publishpath" against "publish" stops at 7 of 11 and
  // doesn't match.
  return pos == key.size();
}

const TextField* fieldForKey(std::string_view key) {
  for (const TextField& field : kFields) {
    if (field.key == key) return &field;
  }
  for (const TextField& field : kFields) {
    if (equalFold(key, field.key)) return &field;
  }
  return nullptr;
}

Status typeFailure(const JsonValue& value, const TextField& field) {
  return Status::Failure(std::string("cannot unmarshal ") + jsonKindName(value.kind) +
                         " into field IncomingMessage." + std::string(field.key) + " of type " +
                         fieldType(field));
}

// Stores the members in text order; wrong kinds are skipped and the first
// one is reported.
Status fillRecord(const JsonValue& root, IncomingMessage* record) {
  // A body of plain null leaves the record at its defaults and counts as success.
  if (root.isNull()) return Status::OK();
  if (root.kind != JsonValue::Kind::Object) {
    return Status::Failure(std::string("cannot unmarshal ") + jsonKindName(root.kind) +
                           " into value of type IncomingMessage");
  }
  Status first;
  for (const auto& [key, value] : root.members) {
    const TextField* field = fieldForKey(key);
    // A null value is treated like an absent key, so "frontmattertext": null doesn't set
    // FrontmattertextSent either.
    if (field == nullptr || value.isNull()) continue;
    if (field->text != nullptr && value.kind == JsonValue::Kind::String) {
      record->*(field->text) = value.text;
      // Assigned rather than only ever set, so that when a key comes twice the flag describes the
      // text that was kept.
      if (field->repaired != nullptr) record->*(field->repaired) = value.repaired;
      if (field->sent != nullptr) record->*(field->sent) = true;
    } else if (field->truth != nullptr && value.kind == JsonValue::Kind::Boolean) {
      record->*(field->truth) = value.boolean;
    } else if (field->number != nullptr && value.kind == JsonValue::Kind::Number) {
      record->*(field->number) = value.number;
    } else if (first.ok()) {
      // The loop goes on after a failure, so members behind the bad one are still stored.
      first = typeFailure(value, *field);
    }
  }
  return first;
}

}  // namespace

IncomingMessage decodeMessage(std::string_view body) {
  IncomingMessage record;
  JsonValue root;
  Status decoded = decodeJson(body, JsonTarget::Record, &root);
  // Skipped when the body didn't parse, which leaves the record empty rather than filled from a
  // partial tree.
  if (decoded.ok()) decoded = fillRecord(root, &record);
  if (!decoded.ok()) Error.printf("Unable to unmarshal json to struct: %v", decoded);
  Trace.printf("iMsg.Multipart: %t, iMsg.MultipartID: %s, iMsg.MultipartNext: %t", record.Multipart,
               record.MultipartID, record.MultipartNext);
  return record;
}

namespace {

// The JSON form of the character at text[i] with the reply escapes: a view
// of text itself or of scratch. Gives the number of bytes it takes of text.
size_t escapedAt(std::string_view text, size_t i, char (&scratch)[8], std::string_view* piece) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  if (c >= 0x80) {
    size_t length = validUtf8Length(text.substr(i));
    if (length == 0) {
      *piece = "\\ufffd";
      // Only one byte is consumed, so decoding resumes at the very next byte and valid text after
      // a bad byte survives.
      return 1;
    }
    // U+2028 and U+2029 end in A8 and A9, which differ in the lowest bit alone; the mask FE lets
    // one test catch both.
    if (length == 3 && c == 0xE2 && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xA8) {
      *piece = static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      return 3;
    }
    *piece = text.substr(i, length);
    return length;
  }
  switch (c) {
    case '"': *piece = "\\\""; break;
    case '\\': *piece = "\\\\"; break;
    case '\n': *piece = "\\n"; break;
    case '\r': *piece = "\\r"; break;
    case '\t': *piece = "\\t"; break;
    case '<': *piece = "\\u003c"; break;
    case '>': *piece = "\\u003e"; break;
    case '&': *piece = "\\u0026"; break;
    default:
      if (c < 0x20) {
        scratch[0] = '\\';
        scratch[1] = 'u';
        scratch[2] = '0';
        scratch[3] = '0';
        scratch[4] = kHexDigits[c >> 4];
        scratch[5] = kHexDigits[c & 15];
        *piece = std::string_view(scratch, 6);
      } else {
        *piece = text.substr(i, 1);
      }
  }
  return 1;
}

}  // namespace

void appendJsonString(std::string_view text, std::string* out) {
  appendJsonStringBounded(text, SIZE_MAX, out);
}

// text must not view *out, which may move as it grows. The limit counts from the opening quote,
// not from what *out held before. With limit 4, "ab<" gives "ab" in quotes and returns 2, because
// the six bytes for < no longer fit. Both quotes are written even when the limit is below 2.
size_t appendJsonStringBounded(std::string_view text, size_t limit, std::string* out) {
  const size_t start = out->size();
  out->push_back('"');
  char scratch[8];
  size_t i = 0;
  while (i < text.size()) {
    std::string_view piece;
    size_t taken = escapedAt(text, i, scratch, &piece);
    // Room is kept for the closing quote.
    if (out->size() - start + piece.size() + 1 > limit) break;
    out->append(piece);
    i += taken;
  }
  out->push_back('"');
  return i;
}

std::string dataToBytes(const OutgoingMessage& message) {
  std::string out = "{\"action\":";
  appendJsonString(message.Action, &out);
  out += ",\"actionid\":";
  appendJsonString(message.ActionID, &out);
  out += '}';
  return out;
}

}  // namespace lindenmoor
