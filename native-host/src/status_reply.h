// The replies a message that asks for them (its "statusreply" key) gets:
// "received" once the host has the whole page, then one "status" that says
// what became of it: committed, not committed, refused or a conflict, with
// the hook's end and the tail of its output. Compact JSON that always
// begins with "action" and "actionid"; a reader must let unknown members
// be, so the reply can grow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "page_outcome.h"
#include "post_commit_hook.h"

namespace lindenmoor {

inline constexpr std::string_view kActionReceived = "received";
inline constexpr std::string_view kActionStatus = "status";

// A browser takes a host's message of at most 1 MB: the file's text in a
// conflict is cut to keep the whole reply well below that.
inline constexpr size_t kReplyFileTextJsonBytes = kOutcomeFileTextBytes;

struct StatusReply {
  std::string actionId;  // the page's multipart identifier, or empty
  PageOutcome page;
  std::optional<HookResult> hook;  // when the hook ran, or was to
  std::optional<std::string> redirect;  // the publish path, for protocol "file"
  std::string log;  // the log file this host writes
};

// {"action":"received","actionid":...,"log":...}
std::string receivedReply(std::string_view actionId, std::string_view log);

std::string statusReply(const StatusReply& reply);

// The outcome's name in the reply: "committed", "notcommitted", "refused",
// "conflict".
std::string_view outcomeName(PageOutcome::Kind kind);

}  // namespace lindenmoor
