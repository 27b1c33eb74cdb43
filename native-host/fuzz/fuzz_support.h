// What every fuzz target shares: quiet loggers and a loud invariant check.
#pragma once

#include <string_view>

namespace lindenmoor {

// Points both loggers at /dev/null and sets the byte order; call once from
// LLVMFuzzerInitialize.
void quietLogging();

// Reports a broken invariant with the input's size and aborts, so that
// libFuzzer saves the input as a crash.
#define FUZZ_CHECK(condition, what) \
  ((condition) ? (void)0 : ::lindenmoor::invariantBroken(#condition, (what), __FILE__, __LINE__))

[[noreturn]] void invariantBroken(const char* condition, std::string_view what, const char* file,
                                  int line);

}  // namespace lindenmoor
