// The path rule on arbitrary texts. The input is split at its first NUL
// byte into two pieces. Cleaning must be idempotent and give a canonical
// path (never empty, no empty, "." or, below a leading "/", ".." elements);
// joining one piece must equal cleaning it, and joining two non-empty pieces
// must equal cleaning them put together with a "/".
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "paths.h"

namespace lindenmoor {
namespace {

void checkCanonical(const std::string& clean) {
  FUZZ_CHECK(!clean.empty(), "empty result");
  FUZZ_CHECK(cleanPath(clean) == clean, clean);
  if (clean == "." || clean == "/") return;
  const bool rooted = clean.front() == '/';
  FUZZ_CHECK(clean.back() != '/', clean);
  std::string_view rest(clean);
  if (rooted) rest.remove_prefix(1);
  bool seenName = false;
  while (!rest.empty()) {
    size_t end = rest.find('/');
    std::string_view element = rest.substr(0, end);
    FUZZ_CHECK(!element.empty() && element != ".", clean);
    if (element == "..") {
      FUZZ_CHECK(!rooted, "\"..\" below the root: " + clean);
      FUZZ_CHECK(!seenName, "\"..\" after a name: " + clean);
    } else {
      seenName = true;
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
}

}  // namespace
}  // namespace lindenmoor

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace lindenmoor;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  size_t cut = input.find('\0');
  std::string_view first = input.substr(0, cut);
  std::string_view second = cut == std::string_view::npos ? "" : input.substr(cut + 1);

  std::string clean = cleanPath(first);
  checkCanonical(clean);
  FUZZ_CHECK(joinPath({first}) == (first.empty() ? "" : clean), clean);
  if (!first.empty() && !second.empty()) {
    std::string joined = joinPath({first, second});
    FUZZ_CHECK(joined == cleanPath(std::string(first) + "/" + std::string(second)), joined);
    checkCanonical(joined);
  }
  FUZZ_CHECK(joinPath({"", first, ""}) == joinPath({first}), clean);
  return 0;
}
