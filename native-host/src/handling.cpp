#include "handling.h"

#include <fcntl.h>

#include <functional>

#include "framing.h"
#include "logging.h"
#include "paths.h"
#include "post_commit_hook.h"
#include "repo_commit.h"
#include "sys_files.h"

namespace lindenmoor {

namespace {

constexpr std::string_view kRedirectProtocol = "file";
constexpr size_t kTracedContentBytes = 300;

// Opening, cutting back and removing a spool file fail with this line; the
// failure's text tells which.
constexpr std::string_view kSpoolFailureFormat = "Error: %v";
constexpr std::string_view kWriteFailureFormat = "file.WriteString err: %s";
constexpr std::string_view kWroteFormat = "Wrote multipart to: %s\n%s\n";
constexpr std::string_view kReadFailureFormat = "Error reading file: %v";
constexpr std::string_view kSpoolKeptFormat =
    "Kept the spool file %s: the page it completes could not be written";
constexpr std::string_view kRefusedIdFormat =
    "Refused multipart identifier %s: it must not contain \"/\"";
constexpr std::string_view kNoFilepathLine = "No file path in the message: nothing is published.";

// The spool directory is usually shared by every local user and the names in
// it are predictable: a spool file is used only when it is a regular file of
// our own.
constexpr mode_t kSpoolFileMode = 0644;

// The commit, then afterCommit with whether the content file was written,
// then the hook and the "redirect" reply. A body that did not decode comes as
// an empty record: published, its empty paths would name the host's working
// directory, every file of whatever repository that is would be committed
// and its hook run. So a message without a file path publishes nothing.
Status publishPage(const IncomingMessage& iMsg,
                   const std::function<void(const Status& written)>& afterCommit) {
  if (iMsg.Filepath.empty()) {
    Error.print(kNoFilepathLine);
    Status refused = Status::Failure(std::string(kNoFilepathLine));
    afterCommit(refused);
    return refused;
  }
  Status written = commitChangeToGit(iMsg);
  afterCommit(written);
  triggerGitHook(iMsg.Gitpath, iMsg.Publish, iMsg.Offline, iMsg.Protocol);
  if (iMsg.Protocol == kRedirectProtocol) {
    send(OutgoingMessage{std::string(kActionRedirect), iMsg.Publishpath});
  }
  return written;
}

// Appends a non-final part and asks for the next one.
void appendPart(const IncomingMessage& part, const std::string& path) {
  FileDescriptor spool;
  Status opened = openOwnRegularFile(path, O_WRONLY | O_CREAT | O_APPEND, kSpoolFileMode, &spool);
  off_t before = 0;
  if (opened.ok()) opened = fileSize(spool.get(), path, &before);
  if (!opened.ok()) {
    Error.printf(kSpoolFailureFormat, opened);
    return;
  }
  Status wrote = writeAll(spool.get(), part.Hugocontent, path);
  if (!wrote.ok()) {
    // A "nextMessage" now would have the extension send the rest, and the
    // page would be published with a piece missing. Instead the spool file
    // loses whatever of this part reached it and the transfer stops here.
    Error.printf(kWriteFailureFormat, wrote);
    Status cut = truncateFile(spool.get(), path, before);
    if (!cut.ok()) Error.printf(kSpoolFailureFormat, cut);
    return;
  }
  std::string_view content = part.Hugocontent;
  Trace.printf(kWroteFormat, part.MultipartID, content.substr(0, kTracedContentBytes));
  send(OutgoingMessage{std::string(kActionNextMessage), part.MultipartID});
}

// The page is the spool file's content followed by the final part's own;
// every other field comes from the final part.
void publishFinalPart(IncomingMessage page, const std::string& path) {
  std::string spooled;
  FileDescriptor spool;
  Status read = openOwnRegularFile(path, O_RDONLY, kSpoolFileMode, &spool);
  if (read.ok()) read = readAll(spool.get(), path, &spooled);
  spool.close();
  if (!read.ok()) Error.printf(kReadFailureFormat, read);

  spooled += page.Hugocontent;
  page.Hugocontent = std::move(spooled);

  // The spool file holds the only copy of the earlier parts until the page
  // is in its content file, so it goes only then, before the hook and the
  // reply.
  // Whether the page was written is told to the callback, which keeps or
  // removes the spool file; the outcome has been logged by then.
  publishPage(page, [&path](const Status& written) {
    if (!written.ok()) {
      Error.printf(kSpoolKeptFormat, path);
      return;
    }
    Status removed = removeAll(path);
    if (!removed.ok()) Error.printf(kSpoolFailureFormat, removed);
  }).ignore();
}

}  // namespace

void parseMessage(std::string_view msg) {
  IncomingMessage iMsg = decodeMessage(msg);
  if (!iMsg.Multipart) {
    // A page that was not written has been logged; the reading loop goes on.
    commitAndRender(std::move(iMsg)).ignore();
    return;
  }
  // The identifier is only ever the tail of a name inside the temporary
  // directory; a "/" would lead the spool path elsewhere.
  if (iMsg.MultipartID.find('/') != std::string::npos) {
    Error.printf(kRefusedIdFormat, iMsg.MultipartID);
    return;
  }
  std::string path =
      joinPath({temporaryDirectory(), std::string(kSpoolFilePrefix) + iMsg.MultipartID});
  if (iMsg.MultipartNext) {
    appendPart(iMsg, path);
  } else {
    publishFinalPart(std::move(iMsg), path);
  }
}

Status commitAndRender(IncomingMessage iMsg) {
  return publishPage(iMsg, [](const Status&) {});
}

}  // namespace lindenmoor
