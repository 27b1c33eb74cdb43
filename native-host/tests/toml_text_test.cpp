/*
 * Checks the way from JSON front matter to TOML text. tomlOf takes a text through decodeJson,
 * convertToTomlTree and writeTomlText, and most tables compare its result byte for byte. Other
 * tests call the steps one at a time: for failures of the conversion, for the length limit, for
 * trees nested as deep as the reader allows, and for trees built by hand. The exact layout matters
 * throughout: order of the keys, blank lines, indentation, quoting and the form of numbers.
 */
#include "toml_text.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <string>

#include "json_reader.h"

namespace lindenmoor {
namespace {

// The TOML text of a JSON front matter, or the conversion's failure text.
std::string tomlOf(std::string_view json) {
  JsonValue tree;
  Status decoded = decodeJson(json, JsonTarget::ValueTree, &tree);
  // EXPECT, not ASSERT: a fatal assertion can only be used in a function that returns void.
  EXPECT_TRUE(decoded.ok()) << json << ": " << decoded.description();
  TomlTable table;
  Status converted = convertToTomlTree(tree, &table);
  if (!converted.ok()) return "FAILED: " + converted.description();
  return writeTomlText(table);
}

// What toml holds depends on the test: a whole text, only a value or a key, or in Failures the
// description of the error.
struct Case {
  const char* json;
  const char* toml;
};

// JSON numbers come out as floats, so 3 gives "3.0". A blank line precedes each header, even one
// that opens the text. A non-empty array of objects becomes [[...]] blocks, while an empty array
// cannot be told from an array of values and stays in line as "[]".
TEST(WriteTomlText, WorkedExamples) {
  const Case cases[] = {
      {R"({"title":"Hello \"world\"","date":"2021-03-04T10:00:00+01:00","draft":false,"weight":3,"tags":["travel","food"],"params":{"author":"Ann","rating":4.5},"menu":[{"name":"main","weight":1}]})",
       "date = \"2021-03-04T10:00:00+01:00\"\n"
       "draft = false\n"
       "tags = [\"travel\", \"food\"]\n"
       "title = \"Hello \\\"world\\\"\"\n"
       "weight = 3.0\n"
       "\n"
       "[[menu]]\n"
       "  name = \"main\"\n"
       "  weight = 1.0\n"
       "\n"
       "[params]\n"
       "  author = \"Ann\"\n"
       "  rating = 4.5\n"},
      {R"({"my key":{"a.b":1,"x":{"deep":true}},"Zed":"z","_":"","ñ":"n"})",
       "Zed = \"z\"\n"
       "_ = \"\"\n"
       "\"ñ\" = \"n\"\n"
       "\n"
       "[\"my key\"]\n"
       "  \"a.b\" = 1.0\n"
       "\n"
       "  [\"my key\".x]\n"
       "    deep = true\n"},
      {R"({"a":[{"b":[{"c":1},{"c":2}],"d":{"e":2},"z":"last"},{}],"top":1})",
       "top = 1.0\n"
       "\n"
       "[[a]]\n"
       "  z = \"last\"\n"
       "\n"
       "  [[a.b]]\n"
       "    c = 1.0\n"
       "\n"
       "  [[a.b]]\n"
       "    c = 2.0\n"
       "\n"
       "  [a.d]\n"
       "    e = 2.0\n"
       "\n"
       "[[a]]\n"},
      {R"({"a":[],"b":[[1,2],["x",true]],"c":[0.5,-0.0,1e21],"e":{},"f":[{}]})",
       "a = []\n"
       "b = [[1.0, 2.0], [\"x\", true]]\n"
       "c = [0.5, -0.0, 1000000000000000000000.0]\n"
       "\n"
       "[e]\n"
       "\n"
       "[[f]]\n"},
      {R"({"params":{"x":1}})", "\n[params]\n  x = 1.0\n"},
      {R"({})", ""},
      {R"({"":1,"\"q\"":{"a":1},"123":true,"a-b_c":"x","A":1,"-":2})",
       "\"\" = 1.0\n"
       "- = 2.0\n"
       "123 = true\n"
       "A = 1.0\n"
       "a-b_c = \"x\"\n"
       "\n"
       "[\"q\"]\n"
       "  a = 1.0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(tomlOf(c.json), c.toml) << c.json;
}

// Each level below the top adds two spaces, to a header as well as to its entries: [t.a] is
// indented by two and its x by four.
TEST(WriteTomlText, Layout) {
  const Case cases[] = {
      // Sorted by the keys' bytes; non-ASCII after everything ASCII.
      {R"({"b":1,"B":1,"_a":1,"a":1,"é":1,"1":1})",
       "1 = 1.0\nB = 1.0\n_a = 1.0\na = 1.0\nb = 1.0\n\"é\" = 1.0\n"},
      // A key that is a prefix of another comes first.
      {R"({"ab":1,"a":2})", "a = 2.0\nab = 1.0\n"},
      // Value entries before every header, whatever their keys.
      {R"({"a":{"k":1},"z":1})", "z = 1.0\n\n[a]\n  k = 1.0\n"},
      {R"({"t":{"z":1,"a":{"x":1}}})", "\n[t]\n  z = 1.0\n\n  [t.a]\n    x = 1.0\n"},
      // Sub-tables and arrays of tables share one sorted group.
      {R"({"b":{},"a":[{}],"c":[{"x":[]}]})", "\n[[a]]\n\n[b]\n\n[[c]]\n  x = []\n"},
      // Mixed kinds are kept, at the top of an array and inside.
      {R"({"m":[1,"two",[true],false]})", "m = [1.0, \"two\", [true], false]\n"},
      {R"({"m":[[],[[]],"x"]})", "m = [[], [[]], \"x\"]\n"},
      // Header paths through keys that need quoting.
      {R"({"a b":{"":{"c.d":{}}}})", "\n[\"a b\"]\n\n  [\"a b\".\"\"]\n\n    [\"a b\".\"\".\"c.d\"]\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(tomlOf(c.json), c.toml) << c.json;
}

// A value that a 32-bit float holds exactly gets the shortest digits that find that float again,
// so 0.30000001192092896 gives "0.3", though as a double 0.3 is another number. No exponent is
// written, however large or small the number.
TEST(WriteTomlText, Numbers) {
  // The digits of the double nearest to 1e300, which is not exactly that power of ten: 301 before
  // the point, then ".0".
  const std::string e300 =
      "1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375"
      "080447864043704443832883878176942523235360430575644792184786706982848387200926575803737830"
      "233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838"
      "115669472196386865459400540160.0";
  ASSERT_EQ(e300.size(), 301u + 2);
  const struct {
    const char* json;
    std::string text;
  } cases[] = {
      {"3", "3.0"},
      {"-2", "-2.0"},
      {"0", "0.0"},
      {"-0", "-0.0"},
      {"100", "100.0"},
      {"1E2", "100.0"},
      {"0.5", "0.5"},
      {"2.5", "2.5"},
      {"0.1", "0.1"},
      {"3.14159", "3.14159"},
      {"0.30000000000000004", "0.30000000000000004"},
      {"0.30000001192092896", "0.3"},  // exactly a 32-bit float
      {"16777217", "16777217.0"},      // 2^24 + 1: no 32-bit float
      {"12345678901234567890", "12345678901234567168.0"},
      {"1e21", "1000000000000000000000.0"},
      {"1e-7", "0.0000001"},
      {"-1.5e-7", "-0.00000015"},
      {"1e300", e300},
      {"5e-324", "0." + std::string(323, '0') + "5"},
      {"-1e-45", "-0." + std::string(44, '0') + "1"},  // a 32-bit subnormal
  };
  // Each number is tried by itself and as an entry, so a fault in tomlNumber can be told from one
  // in the steps round it.
  for (const auto& c : cases) {
    JsonValue number;
    ASSERT_TRUE(decodeJson(c.json, JsonTarget::ValueTree, &number).ok()) << c.json;
    EXPECT_EQ(tomlNumber(number.number), c.text) << c.json;
    EXPECT_EQ(tomlOf(std::string("{\"n\":") + c.json + "}"), "n = " + c.text + "\n") << c.json;
  }
}

TEST(WriteTomlText, StringEscapes) {
  const Case cases[] = {
      {R"("\b\t\n\f\r")", R"("\b\t\n\f\r")"},
      {R"("say \"hi\" \\ /")", R"("say \"hi\" \\ /")"},
      {R"("\u0000\u0001\u001b\u001F\u000b")", R"("\u0000\u0001\u001B\u001F\u000B")"},
      {R"("a\u007Fb")", R"("a\u007Fb")"},
      {R"("é😀\uDBC0\uDC0A")", "\"é😀\xF4\x80\x80\x8A\""},  // U+1000A as itself
      {R"("")", R"("")"},
      {R"("'single' and #hash = [x]")", R"("'single' and #hash = [x]")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tomlOf(std::string("{\"s\":") + c.json + "}"), std::string("s = ") + c.toml + "\n")
        << c.json;
  }
}

TEST(WriteTomlText, KeyForms) {
  const Case cases[] = {
      {R"("")", R"("")"},
      {R"("a.b")", R"("a.b")"},
      {R"("a b")", R"("a b")"},
      {R"("ñ")", R"("ñ")"},
      {R"("a-b_c")", "a-b_c"},
      {R"("123")", "123"},
      {R"("\u007F")", R"("\u007F")"},
      {R"("\u0001\t")", R"("\u0001\t")"},
      // Pre-quoted keys that are valid basic strings stand as they are.
      {R"("\"q\"")", R"("q")"},
      {R"("\"\"")", R"("")"},
      {R"("\"a\\tb\"")", R"("a\tb")"},
      {R"("\"\\u00e9\\U0001F600\"")", R"("\u00e9\U0001F600")"},
      // Others are quoted and escaped like any key.
      {R"("\"")", R"("\"")"},
      {R"("\"a\"b\"")", R"("\"a\"b\"")"},
      {R"("\"x\\q\"")", R"("\"x\\q\"")"},
      {R"("\"abc\\\"")", R"("\"abc\\\"")"},
      {R"("\"\\uD800\"")", R"("\"\\uD800\"")"},
      {R"("\"\\U00110000\"")", R"("\"\\U00110000\"")"},
      {R"("\"\\u12\"")", R"("\"\\u12\"")"},
      {R"("\"a\u007F\"")", R"("\"a\u007F\"")"},
      {R"("\"a\tb\"")", R"("\"a\tb\"")"},
      {R"("\"a\nb\"")", R"("\"a\nb\"")"},
  };
  for (const Case& c : cases) {
    std::string json = std::string("{") + c.json + ":true}";
    EXPECT_EQ(tomlOf(json), std::string(c.toml) + " = true\n") << json;
    std::string asTable = std::string("{") + c.json + ":{}}";
    // The same key has to take the same form in a header.
    EXPECT_EQ(tomlOf(asTable), std::string("\n[") + c.toml + "]\n") << asTable;
  }
}

// A key that stands as it is means what its quotes enclose, whereas an escaped one means itself.
// Two keys of one table with the same meaning would define it twice, which TOML forbids, so the
// pre-quoted one is escaped.
TEST(WriteTomlText, PreQuotedKeysNeverClash) {
  const Case cases[] = {
      // "q" would mean q, which another key already is.
      {R"({"q":1,"\"q\"":2})", "\"\\\"q\\\"\" = 2.0\nq = 1.0\n"},
      {R"({"\"\"":1,"":2})", "\"\" = 2.0\n\"\\\"\\\"\" = 1.0\n"},
      // Two pre-quoted keys that mean the same: neither stands as it is.
      {R"({"\"q\"":1,"\"\\u0071\"":2})", "\"\\\"\\\\u0071\\\"\" = 2.0\n\"\\\"q\\\"\" = 1.0\n"},
      // Once "q" is quoted it means "q" with its quotes, which the third key
      // would mean if it stood as it is.
      {R"({"\"\\\"q\\\"\"":1,"\"q\"":2,"q":3})",
       "\"\\\"\\\\\\\"q\\\\\\\"\\\"\" = 1.0\n\"\\\"q\\\"\" = 2.0\nq = 3.0\n"},
      // Keys of other tables do not clash.
      {R"({"q":1,"t":{"\"q\"":2}})", "q = 1.0\n\n[t]\n  \"q\" = 2.0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(tomlOf(c.json), c.toml) << c.json;
}

// The first element decides what an array is. After an object only objects may follow, and the
// error names the type of the one that differs; after anything else no object may come, at any
// depth. A null is refused wherever it stands.
TEST(ConvertToTomlTree, Failures) {
  const Case cases[] = {
      {R"({"a":null})", "cannot convert type <nil> to Tree"},
      {R"({"a":[null]})", "cannot convert type <nil> to Tree"},
      {R"({"a":[1,null]})", "cannot convert type <nil> to Tree"},
      {R"({"a":[[1,[null]]]})", "cannot convert type <nil> to Tree"},
      {R"({"a":[1,{}]})", "cannot convert type object to Tree"},
      {R"({"a":[[{}]]})", "cannot convert type object to Tree"},
      {R"({"a":[{},null]})", "cannot convert type <nil> to Tree"},
      {R"({"a":[{},1]})", "cannot convert type number to Tree"},
      {R"({"a":[{},"s"]})", "cannot convert type string to Tree"},
      {R"({"a":[{},[]]})", "cannot convert type array to Tree"},
      {R"({"a":[{"b":{"c":null}}]})", "cannot convert type <nil> to Tree"},
      {R"({"a":{"b":{"c":[[{"d":1}]]}}})", "cannot convert type object to Tree"},
  };
  for (const Case& c : cases) {
    JsonValue tree;
    ASSERT_TRUE(decodeJson(c.json, JsonTarget::ValueTree, &tree).ok());
    TomlTable table;
    // Put there so that the check below proves that a failed conversion empties the table.
    table.entries.emplace_back("stale", TomlEntry());
    Status converted = convertToTomlTree(tree, &table);
    EXPECT_FALSE(converted.ok()) << c.json;
    EXPECT_EQ(converted.description(), c.toml) << c.json;
    EXPECT_TRUE(table.entries.empty()) << "a failed conversion gives no tree: " << c.json;
  }
}

TEST(WriteTomlText, DeepNestingAsDeepAsTheReaderAllows) {
  // Arrays as deep as the JSON reader takes them.
  const int depth = 9998;
  std::string json = "{\"a\":" + std::string(depth, '[') + "1" + std::string(depth, ']') + "}";
  EXPECT_EQ(tomlOf(json), "a = " + std::string(depth, '[') + "1.0" + std::string(depth, ']') + "\n");
  // Sub-tables: every level repeats the whole header path and indentation.
  const int tables = 300;
  json.clear();
  for (int i = 0; i < tables; ++i) json += "{\"t\":";
  json += "{}" + std::string(tables, '}');
  std::string text = tomlOf(json);
  // The innermost of 300 tables: 299 steps of two spaces, then a path of 300 keys. Only the end of
  // the text is compared.
  std::string last = "\n" + std::string(2 * (tables - 1), ' ') + "[t";
  for (int i = 1; i < tables; ++i) last += ".t";
  last += "]\n";
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last);
}

// Runs work on a thread of its own with a stack of stackBytes, far less
// than a process usually has: a step that recursed along a tree's depth
// would overflow it.
void onSmallStack(size_t stackBytes, void (*work)()) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
  pthread_t thread;
  // A thread gets a single void*, so the function's address travels as one and is cast back. As
  // work is a plain function pointer, a lambda passed for it can capture nothing.
  auto run = [](void* job) -> void* {
    reinterpret_cast<void (*)()>(job)();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, reinterpret_cast<void*>(work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(WriteTomlText, EveryStepKeepsToASmallStackAtAnyDepth) {
  // As deep as the JSON reader takes: objects in objects, arrays in arrays,
  // and arrays of tables in arrays of tables. The reader, the printout for
  // the log, the conversion, the text and the trees' destruction each take
  // the same small stack whatever the depth.
  onSmallStack(256 << 10, [] {
    const int depth = 9998;
    // Each level opens an object and an array, so 4999 levels make 9998, and the innermost {} adds
    // one more.
    const int levels = depth / 2;  // an array of tables and its object per level
    auto repeat = [](const std::string& piece, int times) {
      std::string out;
      for (int i = 0; i < times; ++i) out += piece;
      return out;
    };
    struct Deep {
      std::string json, printout;
      // Whether the text stays within 1 << 20 bytes. Nested tables repeat their path and
      // indentation, so the first case would need some 200 million bytes; the nested arrays need
      // only 20001.
      bool fitsTheLimit;
    };
    const Deep cases[] = {
        {repeat("{\"a\":", depth) + "1" + repeat("}", depth),
         repeat("{a:", depth) + "1" + repeat("}", depth), false},
        {repeat("{\"a\":[", levels) + "{}" + repeat("]}", levels),
         repeat("{a:[", levels) + "{}" + repeat("]}", levels), false},
        {"{\"a\":" + repeat("[", depth) + repeat("]", depth) + "}",
         "{a:" + repeat("[", depth) + repeat("]", depth) + "}", true},
    };
    for (const Deep& c : cases) {
      JsonValue tree;
      ASSERT_TRUE(decodeJson(c.json, JsonTarget::ValueTree, &tree).ok());
      // The printout is compared too, because printing is one of the steps that must not recurse.
      EXPECT_EQ(printValueTree(tree), c.printout);
      TomlTable table;
      ASSERT_TRUE(convertToTomlTree(tree, &table).ok());
      std::string text;
      Status written = writeTomlText(table, 1 << 20, &text);
      EXPECT_EQ(written.ok(), c.fitsTheLimit);
      if (c.fitsTheLimit) {
        EXPECT_EQ(text, "a = " + repeat("[", depth) + repeat("]", depth) + "\n");
      } else {
        EXPECT_EQ(text, "");
      }
    }
  });
}

// The limit is inclusive: the text is 23 bytes long, so 23 lets it pass and 22 refuses it.
TEST(WriteTomlText, LimitRefusesATextLongerThanIt) {
  JsonValue tree;
  ASSERT_TRUE(decodeJson(R"({"a":"x","b":{"c":1}})", JsonTarget::ValueTree, &tree).ok());
  TomlTable table;
  ASSERT_TRUE(convertToTomlTree(tree, &table).ok());
  const std::string whole = writeTomlText(table);
  ASSERT_EQ(whole, "a = \"x\"\n\n[b]\n  c = 1.0\n");
  std::string text;
  EXPECT_TRUE(writeTomlText(table, whole.size(), &text).ok());
  EXPECT_EQ(text, whole);
  // text still holds the whole text from the call before, so the check for "" shows that a refusal
  // clears it.
  Status refused = writeTomlText(table, whole.size() - 1, &text);
  EXPECT_EQ(refused.description(),
            "its TOML text would be longer than " + std::to_string(whole.size() - 1) + " bytes");
  EXPECT_EQ(text, "");
}

// Leaves the entry's kind at its default, which the writer takes as a value. Without a text, the
// kinds give false, 0.0 and [] below.
TomlEntry valueEntry(TomlValue::Kind kind, std::string text = "") {
  TomlEntry entry;
  entry.value.kind = kind;
  entry.value.text = std::move(text);
  return entry;
}

// Builds the tree by hand in an unsorted order, to show that the writer sorts and does not rely on
// the conversion for it.
TEST(WriteTomlText, OrderOfTheTreeDoesNotMatter) {
  TomlTable sub;
  sub.entries.emplace_back("y", valueEntry(TomlValue::Kind::Boolean));
  sub.entries.emplace_back("x", valueEntry(TomlValue::Kind::String, "s"));
  TomlEntry table;
  table.kind = TomlEntry::Kind::Table;
  table.tables.push_back(sub);
  TomlTable top;
  top.entries.emplace_back("b", table);
  top.entries.emplace_back("\"k\"", valueEntry(TomlValue::Kind::Number));
  top.entries.emplace_back("a", valueEntry(TomlValue::Kind::Array));
  top.entries.emplace_back("k", valueEntry(TomlValue::Kind::Number));
  const std::string want = "\"\\\"k\\\"\" = 0.0\na = []\nk = 0.0\n\n[b]\n  x = \"s\"\n  y = false\n";
  EXPECT_EQ(writeTomlText(top), want);
  std::reverse(top.entries.begin(), top.entries.end());
  // After the first reversal "b", once the first entry, is the last, so back() finds the table
  // whose own entries are to be reversed.
  std::reverse(top.entries.back().second.tables[0].entries.begin(),
               top.entries.back().second.tables[0].entries.end());
  EXPECT_EQ(writeTomlText(top), want);
}

// A lead byte without its follower gives one replacement character and leaves the "(" after it
// alone; the cut-off sequence E2 82 gives two, one for each byte. The key now holds a non-ASCII
// character and so needs quotes.
TEST(WriteTomlText, StrayBytesBecomeReplacementCharacters) {
  TomlTable top;
  top.entries.emplace_back("k\xFF", valueEntry(TomlValue::Kind::String, "a\xC3(\xE2\x82"));
  EXPECT_EQ(writeTomlText(top), "\"k\xEF\xBF\xBD\" = \"a\xEF\xBF\xBD(\xEF\xBF\xBD\xEF\xBF\xBD\"\n");
}

}  // namespace
}  // namespace lindenmoor
