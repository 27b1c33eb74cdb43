// ASCII character helpers shared by the readers and the printouts: case
// folding of A-Z alone (whatever the locale), and hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace lindenmoor {

// The sixteen lowercase hexadecimal digits, by value.
inline constexpr char kHexDigits[] = "0123456789abcdef";

// c with A-Z folded to a-z; every other byte as it is.
constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// text with A-Z folded to a-z.
std::string asciiLowerCase(std::string_view text);

// The value of a hexadecimal digit (either case), or -1 for any other byte.
int hexDigitValue(char c);

}  // namespace lindenmoor
