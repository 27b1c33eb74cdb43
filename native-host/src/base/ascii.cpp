/*
 * Folds and decodes single bytes by plain range comparison, so the bytes of a multi-byte UTF-8
 * character stay unfolded and count as no digit.
 */
#include "ascii.h"

namespace lindenmoor {

std::string asciiLowerCase(std::string_view text) {
  std::string folded(text);
  for (char& c : folded) c = asciiLower(c);
  return folded;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace lindenmoor
