// The records that travel in frames: IncomingMessage from the extension and
// OutgoingMessage back to it, with their JSON forms.
#pragma once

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

// Decodes a body. Always gives a record: empty when the body is no JSON
// text, partly filled after type failures. Logs the failure and the
// record's multipart fields.
IncomingMessage decodeMessage(std::string_view body);

// The compact JSON text of a reply: {"action":...,"actionid":...}.
std::string dataToBytes(const OutgoingMessage& message);

// Appends text as a JSON string with the reply escapes.
void appendJsonString(std::string_view text, std::string* out);

}  // namespace lindenmoor
