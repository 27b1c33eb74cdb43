#include "handling.h"

#include <cstdlib>

#include "logging.h"

namespace lindenmoor {

std::string temporaryDirectory() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

void parseMessage(std::string_view msg) {
  IncomingMessage iMsg = decodeMessage(msg);
  (void)iMsg;
}

void commitAndRender(IncomingMessage iMsg) { (void)iMsg; }

}  // namespace lindenmoor
