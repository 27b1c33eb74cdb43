/*
 * Covers both directions of the message format: decodeMessage turns a JSON body into an
 * IncomingMessage, and dataToBytes turns an OutgoingMessage into JSON text. Decoding hands back no
 * status, so a body that can't be used shows only as a record with empty fields. A single member
 * of the wrong kind is milder: it is skipped and the others are still stored.
 */
#include "message.h"

#include <gtest/gtest.h>

#include <string>

namespace lindenmoor {
namespace {

TEST(DecodeMessage, FillsEveryField) {
  IncomingMessage m = decodeMessage(
      R"({"multipart":true,"multipartid":"id1","multipartnext":true,"hugocontent":"body",)"
      R"("hugofrontmatter":"{}","filepath":"/s/c.md","gitpath":"/s","publishpath":"/p",)"
      R"("publish":true,"offline":true,"protocol":"file","unknown":[1,{"x":null}]})");
  EXPECT_TRUE(m.Multipart);
  EXPECT_EQ(m.MultipartID, "id1");
  EXPECT_TRUE(m.MultipartNext);
  EXPECT_EQ(m.Hugocontent, "body");
  EXPECT_EQ(m.Hugofrontmatter, "{}");
  EXPECT_EQ(m.Filepath, "/s/c.md");
  EXPECT_EQ(m.Gitpath, "/s");
  EXPECT_EQ(m.Publishpath, "/p");
  EXPECT_TRUE(m.Publish);
  EXPECT_TRUE(m.Offline);
  EXPECT_EQ(m.Protocol, "file");
}

TEST(DecodeMessage, BadBodiesGiveAnEmptyRecord) {
  // Three of these are valid JSON but no object. The others that hold a gitpath must not let it
  // through, though it could be read before the text goes wrong. The length 17 is the 15 bytes of
  // the object and two NULs, which count as trailing data.
  const std::string bodies[] = {"", "  ", "null", "[1]", "\"text\"", "{\"gitpath\":\"a\"}{}",
                                std::string("{\"gitpath\":\"a\"}\0\0", 17), "{\"gitpath\":\"a\""};
  for (const std::string& body : bodies) {
    IncomingMessage m = decodeMessage(body);
    EXPECT_EQ(m.Gitpath, "") << body;
    EXPECT_FALSE(m.Multipart);
  }
}

TEST(DecodeMessage, TellsWhichPathWasRepaired) {
  const struct {
    std::string body;
    // A repaired path no longer spells the bytes that were sent, and its text alone doesn't show
    // that.
    bool filepathRepaired;
    bool gitpathRepaired;
  } cases[] = {
      {R"({"filepath":"/s/\u00e9.md","gitpath":"/s"})", false, false},
      {"{\"filepath\":\"/s/a\xFF.md\",\"gitpath\":\"/s\"}", true, false},
      {R"({"filepath":"/s/a.md","gitpath":"/s\udc00"})", false, true},
      // Only the two paths count; a later clean value of a key replaces a
      // repaired one, as it replaces the text.
      {"{\"hugocontent\":\"\xFF\",\"publishpath\":\"\\ud800\",\"filepath\":\"/s/a.md\"}", false, false},
      {"{\"Filepath\":\"\xC0\",\"filepath\":\"/s/a.md\",\"gitpath\":\"\xC0\"}", false, true},
  };
  for (const auto& c : cases) {
    IncomingMessage m = decodeMessage(c.body);
    EXPECT_EQ(m.FilepathRepaired, c.filepathRepaired) << c.body;
    EXPECT_EQ(m.GitpathRepaired, c.gitpathRepaired) << c.body;
  }
}

TEST(DecodeMessage, KeyMatchingAndRepeats) {
  // Exact key first, else without regard to case; each occurrence stored in
  // turn, so the last one of the right kind wins.
  IncomingMessage m = decodeMessage(
      R"({"Gitpath":"first","gitpath":"second","MULTIPARTID":"up","publish":true,"publish":"no",)"
      R"("protocol":"a","protocol":null,"filepath":5,"Filepath":"f"})");
  EXPECT_EQ(m.Gitpath, "second");
  EXPECT_EQ(m.MultipartID, "up");
  // The later "no" is a string, so it doesn't touch the true already stored; the null for protocol
  // and the 5 for filepath are passed over in the same way.
  EXPECT_TRUE(m.Publish);
  EXPECT_EQ(m.Protocol, "a");
  EXPECT_EQ(m.Filepath, "f");
  // The Kelvin sign and the long s fold to k and s.
  IncomingMessage folded = decodeMessage("{\"publi\xC5\xBFhpath\":\"p\"}");
  EXPECT_EQ(folded.Publishpath, "p");
}

TEST(DecodeMessage, WrongKindsLeaveTheFieldAndDecodingGoesOn) {
  IncomingMessage m =
      decodeMessage(R"({"publish":"true","gitpath":"/g","multipart":1,"protocol":true,"offline":true})");
  // Nothing is converted between kinds: neither the string "true" nor the number 1 sets a flag.
  // Offline, the last member, shows that decoding went on past them.
  EXPECT_FALSE(m.Publish);
  EXPECT_FALSE(m.Multipart);
  EXPECT_EQ(m.Protocol, "");
  EXPECT_EQ(m.Gitpath, "/g");
  EXPECT_TRUE(m.Offline);
}

TEST(DecodeMessage, StringsAreRepairedToUtf8) {
  IncomingMessage m = decodeMessage("{\"hugocontent\":\"a\xFF\\ud800z\"}");
  EXPECT_EQ(m.Hugocontent, "a\xEF\xBF\xBD\xEF\xBF\xBDz");
}

TEST(DataToBytes, Encodings) {
  const struct {
    OutgoingMessage message;
    std::string want;
  } cases[] = {
      {{"nextMessage", "abc"}, R"({"action":"nextMessage","actionid":"abc"})"},
      {{"redirect", ""}, R"({"action":"redirect","actionid":""})"},
      {{"redirect", "<a&b>"}, R"({"action":"redirect","actionid":"\u003ca\u0026b\u003e"})"},
      {{"redirect", "q\"\\/\n\r\t\x01\x1f"},
       R"({"action":"redirect","actionid":"q\"\\/\n\r\t\u0001\u001f"})"},
      {{"redirect", "\xE2\x80\xA8\xE2\x80\xA9\xC3\xA9"},
       "{\"action\":\"redirect\",\"actionid\":\"\\u2028\\u2029\xC3\xA9\"}"},
      {{"redirect", "a\xFF\xE2\x82"}, R"({"action":"redirect","actionid":"a\ufffd\ufffd\ufffd"})"},
      {{"redirect", std::string("\0\x7f", 2)}, "{\"action\":\"redirect\",\"actionid\":\"\\u0000\x7f\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(dataToBytes(c.message), c.want);
  // The 41 bytes are the JSON text alone, with no newline, terminator or length added.
  EXPECT_EQ(dataToBytes({"nextMessage", "abc"}).size(), 41u);
}

}  // namespace
}  // namespace lindenmoor
