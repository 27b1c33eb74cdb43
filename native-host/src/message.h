// The records that travel in frames: IncomingMessage from the extension and
// OutgoingMessage back to it, with their JSON forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace lindenmoor {

struct IncomingMessage {
  bool Multipart = false;
  std::string MultipartID;
  bool MultipartNext = false;
  std::string Hugocontent;
  std::string Hugofrontmatter;
  std::string Filepath;
  std::string Gitpath;
  std::string Publishpath;
  bool Publish = false;
  bool Offline = false;
  std::string Protocol;
  // The front matter block as the file's own text and its format ("toml",
  // "yaml"), sent by an editor that edits the block in place; with them
  // Hugofrontmatter is not used. Each flag says that its key came.
  std::string Frontmattertext;
  std::string Frontmatterformat;
  bool FrontmattertextSent = false;
  bool FrontmatterformatSent = false;
  // Opted into by the extension with keys of its own; a message without
  // them gets the replies it always got.
  std::optional<double> Statusreply;  // the status reply's version the extension speaks
  std::string Loadedblob;  // the blob id of the content file's text as the page was loaded
  bool Newpage = false;    // the editor creates the file and expects none there
  bool Overwrite = false;  // the user chose to write over what is on disk
  std::optional<double> Contentlength;  // the assembled page's length in bytes
  // Set when the JSON reader had to repair the path as sent (bytes that are
  // not valid UTF-8, a lone surrogate escape): the text then names another
  // file than the one the extension meant.
  bool FilepathRepaired = false;
  bool GitpathRepaired = false;
};

struct OutgoingMessage {
  std::string Action;
  std::string ActionID;
};

inline constexpr std::string_view kActionNextMessage = "nextMessage";
inline constexpr std::string_view kActionRedirect = "redirect";

// The status reply's version this host speaks.
inline constexpr int kStatusReplyVersion = 1;

// Whether the message asks for the status reply.
inline bool wantsStatusReply(const IncomingMessage& message) {
  return message.Statusreply.has_value() && *message.Statusreply >= kStatusReplyVersion;
}

// Decodes a body. Always gives a record: empty when the body is no JSON
// text, partly filled after type failures. Logs the failure and the
// record's multipart fields.
IncomingMessage decodeMessage(std::string_view body);

// The compact JSON text of a reply: {"action":...,"actionid":...}.
std::string dataToBytes(const OutgoingMessage& message);

// Appends text as a JSON string with the reply escapes.
void appendJsonString(std::string_view text, std::string* out);

// The same for as much of text as fits in limit bytes of JSON, quotes
// included, cut where a character begins; gives how many bytes of text it
// took.
size_t appendJsonStringBounded(std::string_view text, size_t limit, std::string* out);

}  // namespace lindenmoor
