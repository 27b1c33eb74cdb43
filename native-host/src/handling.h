// What the host does with each message: single pages are published at
// once; multipart pages are gathered part by part in a spool file in the
// temporary directory and published with their final part.
#pragma once

#include <string>
#include <string_view>

#include "message.h"
#include "status.h"

namespace lindenmoor {

inline constexpr std::string_view kSpoolFilePrefix = "lindenmoor_hugocontent_";

// Handles one message body, as the reading loop hands it on. Running out
// of memory drops the message (logged) and nothing else.
void parseMessage(std::string_view msg);

// Publishes one complete page: commit, post-commit hook, and the "redirect"
// reply for the "file" protocol. Gives back whether the page's content file
// was written.
Status commitAndRender(IncomingMessage iMsg);

}  // namespace lindenmoor
