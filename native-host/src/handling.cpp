#include "handling.h"

#include <cstdlib>

#include "logging.h"
#include "repo_commit.h"

namespace lindenmoor {

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

void parseMessage(std::string_view msg) {
  IncomingMessage iMsg = decodeMessage(msg);
  commitAndRender(iMsg);
}

void commitAndRender(IncomingMessage iMsg) { commitChangeToGit(iMsg); }

}  // namespace lindenmoor
