// Strings are scanned many bytes at a time; each kind of byte that ends a
// plain run must be found wherever it falls relative to that stride,
// including in the last bytes of the text.
#include <string>

#include <gtest/gtest.h>

#include "json_reader.h"

namespace lindenmoor {
namespace {

struct SpecialByte {
  const char* name;
  std::string inText;     // as written inside the JSON string
  std::string decoded;    // what it becomes, empty when the text must fail
};

TEST(JsonStringScanTest, SpecialBytesAtEveryOffset) {
  const SpecialByte cases[] = {
      {"escaped quote", "\\\"", "\""},
      {"escape", "\\n", "\n"},
      {"two-byte character", "\xC3\xA9", "\xC3\xA9"},
      {"invalid byte", "\xFF", "\xEF\xBF\xBD"},
      {"DEL", "\x7F", "\x7F"},
      {"control byte", "\x01", ""},
  };
  for (const SpecialByte& special : cases) {
    for (size_t before = 0; before < 40; ++before) {
      for (size_t after : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}}) {
        std::string plain(before, 'a');
        std::string tail(after, 'z');
        JsonValue value;
        Status s = decodeJson("\"" + plain + special.inText + tail + "\"", JsonTarget::Record, &value);
        SCOPED_TRACE(std::string(special.name) + " after " + std::to_string(before) + " bytes");
        if (special.decoded.empty()) {
          EXPECT_FALSE(s.ok());
        } else {
          ASSERT_TRUE(s.ok()) << s.description();
          EXPECT_EQ(value.text, plain + special.decoded + tail);
        }
      }
    }
  }
}

TEST(JsonStringScanTest, UnterminatedStringFailsAtAnyLength) {
  for (size_t length = 0; length < 40; ++length) {
    JsonValue value;
    std::string text = "\"";
    text.append(length, 'a');
    EXPECT_FALSE(decodeJson(text, JsonTarget::Record, &value).ok()) << length;
  }
}

}  // namespace
}  // namespace lindenmoor
