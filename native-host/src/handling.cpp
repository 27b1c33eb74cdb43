#include "handling.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <functional>
#include <new>
#include <optional>

#include "content_file.h"
#include "file_system.h"
#include "framing.h"
#include "log_file.h"
#include "logging.h"
#include "page_path.h"
#include "paths.h"
#include "post_commit_hook.h"
#include "repo_commit.h"
#include "status_reply.h"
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
    "Kept the spool file %s as %s: the page it completes could not be written; it holds the "
    "parts sent before the last, and a new transfer under that identifier starts afresh";
constexpr std::string_view kSpoolNotMovedFormat =
    "Kept the spool file %s: the page it completes could not be written, and moving it aside "
    "failed (%s), so a new transfer under that identifier continues it";
// A kept spool file's name: no transfer's spool file has this prefix.
constexpr std::string_view kKeptSpoolPrefix = "lindenmoor_kept_";
constexpr size_t kMaxFileName = 255;
constexpr std::string_view kRefusedPageFormat =
    "Refused the page %s: %s; nothing is written, committed or published";
constexpr std::string_view kRepairedPath =
    "its path did not decode cleanly (bytes that are not UTF-8, or a lone surrogate escape, "
    "became U+FFFD), so it is not the path that was sent";
constexpr std::string_view kFormatWithoutText =
    "its front matter format (frontmatterformat) came without the text (frontmattertext)";
constexpr std::string_view kTextWithoutFormat =
    "its front matter text (frontmattertext) came without its format (frontmatterformat)";
constexpr std::string_view kRefusedIdFormat =
    "Refused multipart identifier %s: it must not contain \"/\"";
constexpr std::string_view kNoFilepathLine = "No file path in the message: nothing is published.";
constexpr std::string_view kOutOfMemoryFormat =
    "Out of memory while handling a message of %d bytes: it was dropped. The spool file of a "
    "page sent in parts stays; free memory (or raise the host's memory limit) and save the "
    "page again.";
constexpr std::string_view kOutOfMemoryPageFormat =
    "Page not committed: %s (the host ran out of memory). Save it again once the cause above is "
    "gone.";

// What the status reply says for the pages it cannot publish.
constexpr std::string_view kRefusedFix =
    "Fix what the reason names (the page's content file must lie inside the site's git working "
    "tree, and its front matter must stay a block of its own), then save the page again.";
constexpr std::string_view kLostPartsFormat =
    "Page not committed: %s (parts of it were lost on the way: it came to %d bytes, not the %s "
    "the editor sent); nothing was written, committed or published.";
constexpr std::string_view kLostPartsFix =
    "Save the page again: the editor sends all of its parts anew. If it happens again, check "
    "that nothing removes the host's files from the temporary directory while a page is sent.";
constexpr std::string_view kPartNotStoredFix =
    "Free space in the temporary directory (or make it writable for you), then save the page "
    "again.";
constexpr std::string_view kNothingWritten = "nothing was written";
constexpr std::string_view kOutOfMemoryWhy = "the host ran out of memory first";
constexpr std::string_view kOutOfMemoryFix =
    "Free memory (or raise the host's memory limit), then save the page again.";

// The spool directory is usually shared by every local user and the names in
// it are predictable: a spool file is used only when it is a regular file of
// our own. It holds the draft of a page, which only the user may read.
constexpr mode_t kSpoolFileMode = 0600;

// Why a front matter block sent as the file's own text cannot be written
// as it came, or OK (also when the message sent none).
Status frontMatterRefusal(const IncomingMessage& iMsg) {
  if (!iMsg.FrontmattertextSent && !iMsg.FrontmatterformatSent) return Status::OK();
  if (!iMsg.FrontmattertextSent) return Status::Failure(std::string(kFormatWithoutText));
  if (!iMsg.FrontmatterformatSent) return Status::Failure(std::string(kTextWithoutFormat));
  return checkFrontMatterText(FrontMatterText{iMsg.Frontmatterformat, iMsg.Frontmattertext});
}

// Why the page must not be written at all, or OK with the content file's
// place in its working tree.
Status pageRefusal(const IncomingMessage& iMsg, PagePlace* place) {
  if (iMsg.FilepathRepaired || iMsg.GitpathRepaired) return Status::Failure(std::string(kRepairedPath));
  Status frontMatter = frontMatterRefusal(iMsg);
  if (!frontMatter.ok()) return frontMatter;
  return findPagePlace(iMsg.Gitpath, iMsg.Filepath, place);
}

// The status reply to a message that asked for it: what became of the page
// and, when it ran or was to, of the hook. A page opened from a file is
// redirected to only once it is committed: the editor shows any failure.
void sendStatus(const IncomingMessage& iMsg, PageOutcome outcome,
                std::optional<HookResult> hook = std::nullopt) {
  StatusReply reply;
  reply.actionId = iMsg.MultipartID;
  if (outcome.kind == PageOutcome::Kind::Committed && iMsg.Protocol == kRedirectProtocol) {
    reply.redirect = iMsg.Publishpath;
  }
  reply.page = std::move(outcome);
  reply.hook = std::move(hook);
  reply.log = absolutePath(logFilePath());
  sendBody(statusReply(reply));
}

// A page whose publishing stopped before its hook: not written (as far as
// the host knows), no hook, for the reason why.
void sendNotCommitted(const IncomingMessage& iMsg, std::string reason, std::string_view fix,
                      std::string_view why = kNothingWritten) {
  PageOutcome outcome;
  outcome.reason = std::move(reason);
  outcome.fix = fix;
  HookResult hook;
  hook.why = why;
  sendStatus(iMsg, std::move(outcome), std::move(hook));
}

void sendRefused(const IncomingMessage& iMsg, std::string reason) {
  PageOutcome outcome;
  outcome.kind = PageOutcome::Kind::Refused;
  outcome.reason = std::move(reason);
  outcome.fix = kRefusedFix;
  sendStatus(iMsg, std::move(outcome));
}

// Why an assembled page must not be written: a length other than the one
// the editor said it sent (a part lost on the way); empty when it may be.
std::string lostParts(const IncomingMessage& iMsg) {
  if (!wantsStatusReply(iMsg) || !iMsg.Contentlength) return std::string();
  if (static_cast<double>(iMsg.Hugocontent.size()) == *iMsg.Contentlength) return std::string();
  char sent[32];
  auto printed = std::to_chars(sent, sent + sizeof sent, *iMsg.Contentlength);
  return formatMessage(kLostPartsFormat, {iMsg.Filepath, iMsg.Hugocontent.size(),
                                          std::string_view(sent, printed.ptr - sent)});
}

// The commit, then afterCommit with whether the content file was written,
// then the hook and the reply: "redirect" for the "file" protocol, or the
// status reply to a message that asked for it (with "received" before
// anything is written). A body that did not decode comes as an empty
// record: published, its empty paths would name the host's working
// directory, every file of whatever repository that is would be committed
// and its hook run. So a message without a file path publishes nothing, and
// neither does a page whose file would not be a file of its working tree.
Status publishPage(IncomingMessage& iMsg,
                   const std::function<void(const Status& written)>& afterCommit) {
  const bool replies = wantsStatusReply(iMsg);
  if (replies) sendBody(receivedReply(iMsg.MultipartID, absolutePath(logFilePath())));
  if (iMsg.Filepath.empty()) {
    Error.print(kNoFilepathLine);
    Status refused = Status::Failure(std::string(kNoFilepathLine));
    afterCommit(refused);
    if (replies) sendRefused(iMsg, std::string(kNoFilepathLine));
    return refused;
  }
  PagePlace place;
  Status refusal = pageRefusal(iMsg, &place);
  if (!refusal.ok()) {
    Error.printf(kRefusedPageFormat, iMsg.Filepath, refusal);
    Status refused = Status::Failure("refused the page " + iMsg.Filepath);
    afterCommit(refused);
    if (replies) sendRefused(iMsg, formatMessage(kRefusedPageFormat, {iMsg.Filepath, refusal}));
    return refused;
  }
  std::string lost = lostParts(iMsg);
  if (!lost.empty()) {
    Error.print(lost);
    Status notWritten = Status::Failure(lost);
    afterCommit(notWritten);
    sendNotCommitted(iMsg, std::move(lost), kLostPartsFix);
    return notWritten;
  }
  CommitLeftovers leftovers;
  PageOutcome outcome;
  // The commit takes the page's body over rather than a copy of it (a page
  // may be hundreds of megabytes); nothing here needs it afterwards.
  std::string body = std::move(iMsg.Hugocontent);
  IncomingMessage forCommit = iMsg;
  forCommit.Hugocontent = std::move(body);
  Status written = commitChangeToGit(std::move(forCommit), place, &leftovers, &outcome);
  place.directory.reset();  // the hook's pipes may need the descriptor
  afterCommit(written);
  // Nothing of a conflict or a refused page went into the repository: the
  // hook has nothing new to render.
  if (replies && (outcome.kind == PageOutcome::Kind::Conflict ||
                  outcome.kind == PageOutcome::Kind::Refused)) {
    leftovers.finish();
    sendStatus(iMsg, std::move(outcome));
    return written;
  }
  // The commit's last flush runs while the hook starts.
  leftovers.startFinishing();
  HookResult hook = triggerGitHook(iMsg.Gitpath, iMsg.Publish, iMsg.Offline, iMsg.Protocol,
                                   [&leftovers] { leftovers.finish(); });
  if (replies) {
    sendStatus(iMsg, std::move(outcome), std::move(hook));
  } else if (iMsg.Protocol == kRedirectProtocol) {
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
    if (wantsStatusReply(part)) {
      sendNotCommitted(part, formatMessage(kSpoolFailureFormat, {opened}), kPartNotStoredFix);
    }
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
    if (wantsStatusReply(part)) {
      sendNotCommitted(part, formatMessage(kWriteFailureFormat, {wrote}), kPartNotStoredFix);
    }
    return;
  }
  std::string_view content = part.Hugocontent;
  Trace.printf(kWroteFormat, part.MultipartID, content.substr(0, kTracedContentBytes));
  send(OutgoingMessage{std::string(kActionNextMessage), part.MultipartID});
}

// "lindenmoor_kept_<UTC time>_<random>_<identifier>", cut to the longest
// file name: unlike the spool name, no later transfer uses it.
std::string keptSpoolName(const std::string& multipartId) {
  char stamp[32] = "";
  std::time_t now = std::time(nullptr);
  struct tm utc;
  if (::gmtime_r(&now, &utc) != nullptr) std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  std::string name = std::string(kKeptSpoolPrefix) + stamp + "_" + randomSuffix() + "_" + multipartId;
  if (name.size() > kMaxFileName) name.resize(kMaxFileName);
  return name;
}

// Moves a spool file whose page could not be written out of the way of the
// next transfer under its identifier, which would otherwise begin with the
// parts of this one. The file itself holds the only copy of those parts.
void keepSpoolFile(const std::string& directory, const std::string& path,
                   const std::string& multipartId) {
  std::string kept = joinPath({directory, keptSpoolName(multipartId)});
  FileSystem& files = fileSystem();
  int moved =
      files.renameNoReplace(kCurrentDirectory, path.c_str(), kCurrentDirectory, kept.c_str());
  // A file system without the flag: the random part alone keeps the name new.
  if (moved != 0 && errno == EINVAL) {
    moved = files.rename(kCurrentDirectory, path.c_str(), kCurrentDirectory, kept.c_str());
  }
  if (moved != 0) {
    Error.printf(kSpoolNotMovedFormat, path, systemFailure("rename", path, errno));
    return;
  }
  Error.printf(kSpoolKeptFormat, path, kept);
}

// The page is the spool file's content followed by the final part's own;
// every other field comes from the final part. pageFile is cleared once the
// page's fate is logged.
void publishFinalPart(IncomingMessage page, const std::string& directory, const std::string& path,
                      std::string* pageFile) {
  std::string spooled;
  FileDescriptor spool;
  Status read = openOwnRegularFile(path, O_RDONLY, kSpoolFileMode, &spool);
  const bool ownSpool = read.ok();
  // Room for the whole page at once: growing a string of hundreds of
  // megabytes by the last piece would copy it.
  off_t spoolSize = 0;
  if (read.ok() && fileSize(spool.get(), path, &spoolSize).ok()) {
    spooled.reserve(static_cast<size_t>(spoolSize) + page.Hugocontent.size());
  }
  if (read.ok()) read = readAll(spool.get(), path, &spooled);
  spool.close();
  if (!read.ok()) Error.printf(kReadFailureFormat, read);

  spooled += page.Hugocontent;
  page.Hugocontent = std::move(spooled);
  const std::string multipartId = page.MultipartID;

  // The spool file holds the only copy of the earlier parts until the page
  // is in its content file, so it goes only then, before the hook and the
  // reply.
  // Whether the page was written is told to the callback, which keeps or
  // removes the spool file; the outcome has been logged by then.
  publishPage(page, [&](const Status& written) {
    pageFile->clear();
    if (!written.ok()) {
      if (ownSpool) keepSpoolFile(directory, path, multipartId);
      return;
    }
    Status removed = removeAll(path);
    if (!removed.ok()) Error.printf(kSpoolFailureFormat, removed);
  }).ignore();
}

// pageFile holds the page's file from when the message is known to be a
// whole page (a single message or a final part) until its fate is logged;
// owed then its identifier when it asked for the status reply.
void handleMessage(std::string_view msg, std::string* pageFile,
                   std::optional<std::string>* owed) {
  IncomingMessage iMsg = decodeMessage(msg);
  if (!iMsg.Multipart || !iMsg.MultipartNext) {
    *pageFile = iMsg.Filepath;
    if (wantsStatusReply(iMsg)) *owed = iMsg.MultipartID;
  }
  if (!iMsg.Multipart) {
    // A page that was not written has been logged; the reading loop goes on.
    publishPage(iMsg, [pageFile](const Status&) { pageFile->clear(); }).ignore();
    return;
  }
  // The identifier is only ever the tail of a name inside the temporary
  // directory; a "/" would lead the spool path elsewhere.
  if (iMsg.MultipartID.find('/') != std::string::npos) {
    Error.printf(kRefusedIdFormat, iMsg.MultipartID);
    if (wantsStatusReply(iMsg)) {
      if (!iMsg.MultipartNext) sendBody(receivedReply(iMsg.MultipartID, absolutePath(logFilePath())));
      sendRefused(iMsg, formatMessage(kRefusedIdFormat, {iMsg.MultipartID}));
    }
    return;
  }
  const std::string directory = temporaryDirectory();
  std::string path = joinPath({directory, std::string(kSpoolFilePrefix) + iMsg.MultipartID});
  if (iMsg.MultipartNext) {
    appendPart(iMsg, path);
  } else {
    publishFinalPart(std::move(iMsg), directory, path, pageFile);
  }
}

}  // namespace

void parseMessage(std::string_view msg) {
  // A page too large for the memory the host may have ends its message
  // here, and only it: whatever the message had taken is given back on the
  // way out, the spool file of a multipart page stays (it goes only once its
  // page is written), and the next message is read as usual.
  std::string pageFile;
  std::optional<std::string> owed;
  try {
    handleMessage(msg, &pageFile, &owed);
  } catch (const std::bad_alloc&) {
    Error.printf(kOutOfMemoryFormat, msg.size());
    if (pageFile.empty()) return;
    std::string line = formatMessage(kOutOfMemoryPageFormat, {pageFile});
    Error.printWhereSeen(line);
    if (!owed) return;
    IncomingMessage page;
    page.MultipartID = std::move(*owed);
    try {
      sendNotCommitted(page, std::move(line), kOutOfMemoryFix, kOutOfMemoryWhy);
    } catch (const std::bad_alloc&) {
      // Not even the reply fits: the editor hears nothing, the log has it.
    }
  }
}

Status commitAndRender(IncomingMessage iMsg) {
  return publishPage(iMsg, [](const Status&) {});
}

}  // namespace lindenmoor
