/*
 * Pins down what decodeJson accepts, how it fails and what it leaves in the JsonValue. A helper
 * asks for a ValueTree, while the Record target has a test of its own for what it treats
 * differently. Two kinds of failure are kept apart: malformed text leaves the output as it was,
 * whereas a ValueTree number too large for a double fails only after the rest of the value is
 * filled in.
 */
#include "json_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace lindenmoor {
namespace {

Status decodeTree(std::string_view text, JsonValue* out) {
  return decodeJson(text, JsonTarget::ValueTree, out);
}

TEST(JsonReader, AcceptsOneValueWithSurroundingSpace) {
  const char* valid[] = {
      "{}", " \t\r\n{} \n", "[]", "null", "true", "false", "0", "-0", "1.5e-3", "1E+2", "\"\"",
      "[1,[2,[3]],{\"a\":{}}]", "{\"a\":1,\"a\":2}", "\"\\u00e9\\n\\/\"", "-12.25E2",
  };
  for (const char* text : valid) {
    JsonValue value;
    EXPECT_TRUE(decodeTree(text, &value).ok()) << text;
  }
}

TEST(JsonReader, RejectsAnythingButOneWellFormedValue) {
  // The NUL case gives its length, 3, since a plain literal would end at the NUL and leave the
  // valid {}.
  const std::string invalid[] = {
      "", " ", "{", "{\"a\":1", "{\"a\" 1}", "{a:1}", "[1,]", "{\"a\":1,}", "01", "1.", ".5",
      "-", "1e", "+1", "tru", "nul", "\"abc", "\"a\tb\"", "\"\\x\"", "\"\\u12g4\"", "{} {}",
      "{}x", std::string("{}\0", 3), "[1 2]", "NaN", "Infinity", "\x01", "'a'", "{\"a\":1}}",
      "\xEF\xBB\xBF{}",  // a byte-order mark is not JSON white space
  };
  for (const std::string& text : invalid) {
    JsonValue value;
    // Filled beforehand to catch a decoder that stores before it has seen the whole text: "{} {}"
    // only turns out bad after a complete value.
    value.kind = JsonValue::Kind::String;
    value.text = "untouched";
    Status s = decodeTree(text, &value);
    EXPECT_FALSE(s.ok()) << "accepted: " << text;
    EXPECT_FALSE(s.description().empty());
    EXPECT_EQ(value.text, "untouched") << "a failed text must decode nothing: " << text;
  }
}

TEST(JsonReader, FailureNamesWhatAndWhere) {
  JsonValue value;
  // Offsets count bytes from zero: the brace is 0, the quoted key 1 to 3, the colon 4, so x is at
  // 5.
  EXPECT_EQ(decodeTree("{\"a\":x}", &value).description(),
            "invalid character 'x' looking for beginning of value at byte offset 5");
  EXPECT_EQ(decodeTree("[1", &value).description(), "unexpected end of JSON input");
}

TEST(JsonReader, NestingLimitIsTenThousand) {
  JsonValue value;
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  EXPECT_TRUE(decodeTree(deep, &value).ok());
  std::string deeper = std::string(10001, '[') + std::string(10001, ']');
  EXPECT_FALSE(decodeTree(deeper, &value).ok());
  std::string objects;
  for (int i = 0; i < 10001; ++i) objects += "{\"a\":";
  objects += "1" + std::string(10001, '}');
  EXPECT_FALSE(decodeTree(objects, &value).ok());
}

// Each invalid byte becomes one U+FFFD (EF BF BD): the cut E2 82 gives two, and F4 90 80 80, which
// would lie past U+10FFFF, gives four. A lone surrogate escape gives one for all its six
// characters. A pair joins: D83D and DE00 make 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600.
TEST(JsonReader, StringRepairs) {
  const struct {
    std::string json;
    std::string want;
    // True only where the decoder itself put in a replacement; the text can't tell, since U+FFFD
    // may also have been sent.
    bool repaired;
  } cases[] = {
      {"\"\\ud83d\\ude00\"", "\xF0\x9F\x98\x80", false},            // surrogate pair joins
      {"\"\\ud83d\"", "\xEF\xBF\xBD", true},                        // lone high surrogate
      {"\"\\ude00x\"", "\xEF\xBF\xBDx", true},                      // lone low surrogate
      {"\"\\ud83d\\u0041\"", "\xEF\xBF\xBD" "A", true},             // high then non-low
      {"\"a\xFF" "b\"", "a\xEF\xBF\xBD" "b", true},                 // invalid byte
      {"\"\xE2\x82\"", "\xEF\xBF\xBD\xEF\xBF\xBD", true},           // cut sequence: one per byte
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD", true},           // overlong
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},  // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", true},
      {"\"\xC3\xA9\xF0\x9F\x98\x80\"", "\xC3\xA9\xF0\x9F\x98\x80", false},  // valid stays
      {"\"\\b\\f\\n\\r\\t\\\"\\\\\\/\"", "\b\f\n\r\t\"\\/", false},
      {"\"\\u0000\"", std::string("\0", 1), false},
      // U+FFFD that was sent as such is no repair.
      {"\"\\ufffd\xEF\xBF\xBD\"", "\xEF\xBF\xBD\xEF\xBF\xBD", false},
  };
  for (const auto& c : cases) {
    JsonValue value;
    ASSERT_TRUE(decodeTree(c.json, &value).ok()) << c.json;
    EXPECT_EQ(value.text, c.want) << c.json;
    EXPECT_EQ(value.repaired, c.repaired) << c.json;
  }
}

TEST(JsonReader, Numbers) {
  const struct {
    const char* json;
    double want;
  } cases[] = {
      {"3", 3.0},
      {"-0", -0.0},
      {"0.1", 0.1},
      {"1E2", 100.0},
      {"12345678901234567890", 12345678901234567890.0},
      {"5e-324", 5e-324},
      {"123e-10000000", 0.0},  // underflow rounds, no failure
      {"2.5e-320", 2.5e-320},  // subnormal
      {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    JsonValue value;
    ASSERT_TRUE(decodeTree(c.json, &value).ok()) << c.json;
    EXPECT_EQ(value.kind, JsonValue::Kind::Number);
    // An exact comparison: the decoder must round to the same double as the compiler does for the
    // literal.
    EXPECT_EQ(value.number, c.want) << c.json;
    // -0.0 equals 0.0, so only the sign bit shows that the minus was kept.
    EXPECT_EQ(std::signbit(value.number), std::signbit(c.want)) << c.json;
  }
}

TEST(JsonReader, NumberOutOfRangeBecomesNullAndFailsAfterTheRest) {
  JsonValue value;
  Status s = decodeTree("{\"big\":1e400,\"after\":\"kept\",\"list\":[1,-1e999]}", &value);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.description().find("1e400"), std::string::npos) << s.description();
  ASSERT_EQ(value.kind, JsonValue::Kind::Object);
  ASSERT_NE(value.find("big"), nullptr);
  EXPECT_TRUE(value.find("big")->isNull());
  EXPECT_EQ(value.find("after")->text, "kept");
  EXPECT_TRUE(value.find("list")->elements[1].isNull());
}

TEST(JsonReader, ValueTreeSortsMembersAndKeepsTheLastOfAKey) {
  JsonValue value;
  // Keys sort by their bytes, B 0x42, a 0x61, b 0x62, then 0xC3, so upper case comes before lower.
  // Six members shrink to four: a ends as 6, not 2, and b as 3, not 1.
  ASSERT_TRUE(decodeTree("{\"b\":1,\"a\":2,\"b\":3,\"\xC3\xA9\":4,\"B\":5,\"a\":6}", &value).ok());
  ASSERT_EQ(value.members.size(), 4u);
  EXPECT_EQ(value.members[0].first, "B");
  EXPECT_EQ(value.members[1].first, "a");
  EXPECT_EQ(value.members[1].second.number, 6);
  EXPECT_EQ(value.members[2].first, "b");
  EXPECT_EQ(value.members[2].second.number, 3);
  EXPECT_EQ(value.members[3].first, "\xC3\xA9");
}

TEST(JsonReader, RecordKeepsTextOrderAndRepeats) {
  JsonValue value;
  // The 1e400 that fails a ValueTree decodes here and stays a Number, so the Status of a Record
  // says nothing about range.
  ASSERT_TRUE(decodeJson("{\"b\":1,\"a\":2,\"b\":1e400}", JsonTarget::Record, &value).ok());
  ASSERT_EQ(value.members.size(), 3u);
  EXPECT_EQ(value.members[0].first, "b");
  EXPECT_EQ(value.members[2].first, "b");
  EXPECT_EQ(value.members[2].second.kind, JsonValue::Kind::Number);
}

TEST(PrintValueTree, Notation) {
  JsonValue tree;
  ASSERT_TRUE(decodeJson(R"({"z":[1e21,-0.5,[],{}],"":null,"a":{"y":false,"x":"two words"}})",
                         JsonTarget::ValueTree, &tree)
                  .ok());
  // Strings print without quotes and an empty key as nothing before its colon, so the notation
  // can't be parsed back: the space in "two words" looks like the one between members.
  EXPECT_EQ(printValueTree(tree), "{:null a:{x:two words y:false} z:[1e+21 -0.5 [] {}]}");
}

}  // namespace
}  // namespace lindenmoor
