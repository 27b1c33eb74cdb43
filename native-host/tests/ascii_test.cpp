/*
 * Pins the ASCII helpers at the edges of their ranges: the characters just outside the letters and
 * hex digits, and bytes above 127, must not be taken for members of them.
 */
#include "ascii.h"

#include <gtest/gtest.h>

namespace lindenmoor {
namespace {

TEST(AsciiLowerCase, FoldsOnlyAToZ) {
  EXPECT_EQ(asciiLowerCase("No Such File @[`{ 09"), "no such file @[`{ 09");
  // Bytes of UTF-8 text are not ASCII letters, whatever the locale says.
  EXPECT_EQ(asciiLowerCase("\xC3\x84" "B\xE2\x84\xAA"), "\xC3\x84" "b\xE2\x84\xAA");
  EXPECT_EQ(asciiLower('.'), '.');
}

TEST(HexDigitValue, DigitsOfEitherCaseAndTheirNeighbours) {
  const struct {
    char c;
    int value;
  } cases[] = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},  {'A', 10},   {'F', 15},
      {'/', -1},  {':', -1},  {'`', -1},  {'g', -1},  {'@', -1},   {'G', -1},
      {'\0', -1}, {' ', -1}, {'x', -1}, {'\xC3', -1}, {'\xFF', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(hexDigitValue(c.c), c.value) << int(c.c);
  // Ties the digit table to its reader: the digit at each index must read back as that index.
  for (int value = 0; value < 16; ++value) EXPECT_EQ(hexDigitValue(kHexDigits[value]), value);
}

}  // namespace
}  // namespace lindenmoor
