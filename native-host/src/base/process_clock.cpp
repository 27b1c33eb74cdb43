/*
 * Holds one steady clock reading in a function-local static, initialised once.
 */
#include "process_clock.h"

namespace lindenmoor {

std::chrono::steady_clock::time_point processStartTime() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

}  // namespace lindenmoor
