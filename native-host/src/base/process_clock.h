// The monotonic reading taken when the host process started; commit
// messages carry the time elapsed since then.
#pragma once

#include <chrono>

namespace lindenmoor {

// The first call fixes the reading, so main calls it before anything else.
std::chrono::steady_clock::time_point processStartTime();

}  // namespace lindenmoor
