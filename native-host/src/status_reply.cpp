/*
 * Builds both replies by appending compact JSON to one string, member by member, with no document
 * tree in between. A nested object is a second JsonObject opened on the same string, right after
 * the outer one's key() has written its name. The inner object must therefore be closed before the
 * outer one writes again, which appendHook and appendFile do before they return.
 */
#include "status_reply.h"

#include "message.h"

namespace lindenmoor {

namespace {

// Members are written in order, each after a comma but the first.
class JsonObject {
 public:
  explicit JsonObject(std::string* out) : out_(out) { out_->push_back('{'); }
  void close() { out_->push_back('}'); }

  // Leaves the text ready for one value, which the caller must append before the next member:
  // after text("a", "b"), key("c") leaves {"a":"b","c": in the buffer.
  std::string* key(std::string_view name) {
    if (!first_) out_->push_back(',');
    first_ = false;
    appendJsonString(name, out_);
    out_->push_back(':');
    return out_;
  }
  void text(std::string_view name, std::string_view value) { appendJsonString(value, key(name)); }
  void number(std::string_view name, long long value) { key(name)->append(std::to_string(value)); }
  void truth(std::string_view name, bool value) { key(name)->append(value ? "true" : "false"); }
  void null(std::string_view name) { key(name)->append("null"); }

 private:
  // Borrowed, and shared with any nested object, so the string must outlive them all.
  std::string* out_;
  bool first_ = true;
};

std::string_view hookStateName(HookResult::State state) {
  switch (state) {
    case HookResult::State::Exited: return "exited";
    case HookResult::State::Signaled: return "signaled";
    case HookResult::State::Missing: return "missing";
    case HookResult::State::NotStarted: return "notstarted";
  }
  // Reached only by a state without a case above.
  return "notstarted";
}

void appendHook(const HookResult& hook, std::string* out) {
  JsonObject object(out);
  object.text("state", hookStateName(hook.state));
  // The state decides which detail follows: an exit with code 1 gives "exitcode":1 and neither
  // "signal" nor "why", while Missing gets none of the three.
  if (hook.state == HookResult::State::Exited) object.number("exitcode", hook.exitCode);
  if (hook.state == HookResult::State::Signaled) object.number("signal", hook.signal);
  if (hook.state == HookResult::State::NotStarted) object.text("why", hook.why);
  object.text("output", hook.output);
  object.number("outputbytes", static_cast<long long>(hook.outputBytes));
  object.truth("truncated", hook.truncated);
  object.close();
}

// The file as it is on disk, its text cut to fit the reply.
void appendFile(const PageOutcome& page, std::string* out) {
  JsonObject object(out);
  size_t taken = appendJsonStringBounded(page.fileText, kReplyFileTextJsonBytes, object.key("text"));
  object.number("bytes", static_cast<long long>(page.fileBytes));
  // Measured against fileBytes, not the length of fileText, so a text already shorter than the
  // file counts as truncated too: 3000 taken of 5000 gives true.
  object.truth("truncated", taken < page.fileBytes);
  object.text("blob", page.fileBlob);
  object.truth("exists", page.fileExists);
  object.close();
}

}  // namespace

std::string_view outcomeName(PageOutcome::Kind kind) {
  switch (kind) {
    case PageOutcome::Kind::Committed: return "committed";
    case PageOutcome::Kind::NotCommitted: return "notcommitted";
    case PageOutcome::Kind::Refused: return "refused";
    case PageOutcome::Kind::Conflict: return "conflict";
  }
  return "notcommitted";
}

std::string receivedReply(std::string_view actionId, std::string_view log) {
  std::string out;
  JsonObject object(&out);
  object.text("action", kActionReceived);
  object.text("actionid", actionId);
  object.text("log", log);
  object.close();
  return out;
}

std::string statusReply(const StatusReply& reply) {
  const PageOutcome& page = reply.page;
  std::string out;
  JsonObject object(&out);
  object.text("action", kActionStatus);
  object.text("actionid", reply.actionId);
  object.text("outcome", outcomeName(page.kind));
  object.text("commit", page.commit);
  object.text("branch", page.branch);
  object.text("time", page.time);
  object.truth("merged", page.merged);
  object.text("reason", page.reason);
  object.text("fix", page.fix);
  object.truth("written", page.written);
  if (reply.hook) {
    appendHook(*reply.hook, object.key("hook"));
  } else {
    object.null("hook");
  }
  // Left out altogether when unset, unlike "hook" and "file", which are then written as null.
  if (reply.redirect) object.text("redirect", *reply.redirect);
  // A conflict carries the file object even when fileExists is false, and its "exists" member then
  // says so; a refused or uncommitted page gets null.
  if (page.kind == PageOutcome::Kind::Conflict ||
      (page.kind == PageOutcome::Kind::Committed && page.fileExists)) {
    appendFile(page, object.key("file"));
  } else {
    object.null("file");
  }
  object.text("log", reply.log);
  object.close();
  return out;
}

}  // namespace lindenmoor
