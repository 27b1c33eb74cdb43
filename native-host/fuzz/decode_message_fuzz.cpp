// decodeMessage on arbitrary bodies. It must always give a record; a body
// that is no JSON text gives the empty record; every record it gives can be
// written back as JSON that decodes to the same record, and each of its texts
// survives a trip through a reply body.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json_reader.h"
#include "message.h"
#include "status_reply.h"

namespace lindenmoor {
namespace {

bool sameRecord(const IncomingMessage& a, const IncomingMessage& b) {
  return a.Multipart == b.Multipart && a.MultipartID == b.MultipartID &&
         a.MultipartNext == b.MultipartNext && a.Hugocontent == b.Hugocontent &&
         a.Hugofrontmatter == b.Hugofrontmatter && a.Filepath == b.Filepath &&
         a.Gitpath == b.Gitpath && a.Publishpath == b.Publishpath && a.Publish == b.Publish &&
         a.Offline == b.Offline && a.Protocol == b.Protocol &&
         a.Frontmattertext == b.Frontmattertext && a.Frontmatterformat == b.Frontmatterformat &&
         a.FrontmattertextSent == b.FrontmattertextSent &&
         a.FrontmatterformatSent == b.FrontmatterformatSent && a.Statusreply == b.Statusreply &&
         a.Loadedblob == b.Loadedblob && a.Newpage == b.Newpage && a.Overwrite == b.Overwrite &&
         a.Contentlength == b.Contentlength;
}

void appendMember(std::string_view key, std::string_view text, std::string* out) {
  out->append(out->size() > 1 ? "," : "");
  appendJsonString(key, out);
  out->push_back(':');
  appendJsonString(text, out);
}

void appendMember(std::string_view key, bool value, std::string* out) {
  out->append(out->size() > 1 ? "," : "");
  appendJsonString(key, out);
  out->append(value ? ":true" : ":false");
}

// A number as JSON that decodes to it again; beyond the doubles' range (an
// infinity, as the decoder keeps such a number) as one just as far out.
void appendMember(std::string_view key, const std::optional<double>& value, std::string* out) {
  if (!value) return;
  out->append(out->size() > 1 ? "," : "");
  appendJsonString(key, out);
  out->push_back(':');
  if (std::isinf(*value)) {
    out->append(*value < 0 ? "-1e999" : "1e999");
    return;
  }
  char digits[32];
  out->append(digits, std::to_chars(digits, digits + sizeof digits, *value).ptr);
}

std::string encodeRecord(const IncomingMessage& m) {
  std::string out = "{";
  appendMember("multipart", m.Multipart, &out);
  appendMember("multipartid", m.MultipartID, &out);
  appendMember("multipartnext", m.MultipartNext, &out);
  appendMember("hugocontent", m.Hugocontent, &out);
  appendMember("hugofrontmatter", m.Hugofrontmatter, &out);
  appendMember("filepath", m.Filepath, &out);
  appendMember("gitpath", m.Gitpath, &out);
  appendMember("publishpath", m.Publishpath, &out);
  appendMember("publish", m.Publish, &out);
  appendMember("offline", m.Offline, &out);
  appendMember("protocol", m.Protocol, &out);
  if (m.FrontmattertextSent) appendMember("frontmattertext", m.Frontmattertext, &out);
  if (m.FrontmatterformatSent) appendMember("frontmatterformat", m.Frontmatterformat, &out);
  appendMember("statusreply", m.Statusreply, &out);
  appendMember("loadedblob", m.Loadedblob, &out);
  appendMember("newpage", m.Newpage, &out);
  appendMember("overwrite", m.Overwrite, &out);
  appendMember("contentlength", m.Contentlength, &out);
  out.push_back('}');
  return out;
}

// A reply carrying text must be a JSON object whose "actionid" is text.
void checkReplyCarries(const std::string& text) {
  std::string body = dataToBytes(OutgoingMessage{std::string(kActionRedirect), text});
  JsonValue reply;
  FUZZ_CHECK(decodeJson(body, JsonTarget::ValueTree, &reply).ok(), body);
  const JsonValue* action = reply.find("action");
  const JsonValue* id = reply.find("actionid");
  FUZZ_CHECK(reply.members.size() == 2 && action != nullptr && id != nullptr, body);
  FUZZ_CHECK(action->text == kActionRedirect, body);
  FUZZ_CHECK(id->kind == JsonValue::Kind::String && id->text == text, body);
}

// So must a status reply, whose reason is text and whose file's text is
// the start of it, cut where a character begins.
void checkStatusCarries(const std::string& text) {
  StatusReply status;
  status.page.kind = PageOutcome::Kind::Conflict;
  status.page.reason = text;
  status.page.fileText = text;
  status.page.fileBytes = text.size();
  std::string body = statusReply(status);
  JsonValue reply;
  FUZZ_CHECK(decodeJson(body, JsonTarget::ValueTree, &reply).ok(), body);
  const JsonValue* reason = reply.find("reason");
  const JsonValue* file = reply.find("file");
  FUZZ_CHECK(reason != nullptr && reason->text == text, body);
  const JsonValue* fileText = file != nullptr ? file->find("text") : nullptr;
  FUZZ_CHECK(fileText != nullptr && text.starts_with(fileText->text), body);
}

}  // namespace
}  // namespace lindenmoor

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  lindenmoor::quietLogging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lindenmoor;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  IncomingMessage record = decodeMessage(body);

  JsonValue syntax;
  if (!decodeJson(body, JsonTarget::Record, &syntax).ok()) {
    FUZZ_CHECK(sameRecord(record, IncomingMessage{}), "a body that is no JSON text filled fields");
  }

  std::string again = encodeRecord(record);
  FUZZ_CHECK(sameRecord(decodeMessage(again), record), again);
  for (const std::string* text : {&record.MultipartID, &record.Publishpath, &record.Hugocontent,
                                  &record.Filepath, &record.Protocol}) {
    checkReplyCarries(*text);
    checkStatusCarries(*text);
  }
  return 0;
}
