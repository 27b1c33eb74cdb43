// The hook input writer: the short task beside the host's thread that writes
// the hook request line into the hook's input pipe in one write and closes
// its end, for a line longer than a pipe takes without a reader (a shorter
// one the host writes itself before the hook starts). The write end is shared between the host and the writer; whoever
// takes it first owns it and closes it, the other finds nothing to do, so it
// is closed exactly once and never while the writer is still writing to it.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "status.h"
#include "sys_files.h"

namespace lindenmoor {

// The write end, -1 once someone has taken it.
using SharedInputEnd = std::shared_ptr<std::atomic<int>>;

SharedInputEnd shareInputEnd(FileDescriptor writeEnd);

// The host's side: closes the end unless the writer has taken it.
void closeUnlessTaken(const SharedInputEnd& end);

// The writer's body: takes the end, writes the line in one write and closes
// it. A pipe without reader makes the write fail; the broken-pipe signal
// that comes with it never reaches the process.
void writeHookRequest(const SharedInputEnd& end, const std::string& line);

// Runs writeHookRequest on a detached thread that nobody waits for.
Status startHookInputWriter(const SharedInputEnd& end, std::string line);

}  // namespace lindenmoor
