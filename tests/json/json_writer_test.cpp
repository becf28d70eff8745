// Serializer: layout with and without pretty, the two escaping rules.
#include <gtest/gtest.h>

#include <string>

#include "json/json_document.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

// The narrow setters take GBK, so the non-ASCII value is converted first. The backslash in
// "D:\rec" exercises escaping on output.
JsonDocument config_example() {
  JsonDocument doc;
  doc.create();
  doc.set_text("config.save", R"(D:\rec)");
  doc.set_text("config.definition", utf8_to_gbk("蓝光"));
  doc.set_text("user.[0].nickname", "a");
  return doc;
}

TEST(JsonWriter, ReproducesTheConfigurationLayout) {
  const std::string expected_utf8 =
      "{\r\n"
      "\t\"config\":{\r\n"
      "\t\t\"save\":\"D:\\\\rec\",\r\n"
      "\t\t\"definition\":\"蓝光\"\r\n"
      "\t},\r\n"
      "\t\"user\":[{\r\n"
      "\t\t\t\"nickname\":\"a\"\r\n"
      "\t\t}]\r\n"
      "}";
  const JsonDocument doc = config_example();
  // The third argument turns escaping on; narrow output is GBK while to_text_utf8 gives UTF-8.
  EXPECT_EQ(doc.to_text("", true, true), utf8_to_gbk(expected_utf8));
  EXPECT_EQ(doc.to_text_utf8("", true), expected_utf8);
  // And the text reads back to the same document.
  JsonDocument back;
  ASSERT_TRUE(back.parse_utf8(expected_utf8));
  EXPECT_EQ(back.get_text("config.save"), R"(D:\rec)");
  // Reparsing and rewriting must reproduce the same bytes.
  EXPECT_EQ(back.to_text_utf8("", true), expected_utf8);
}

struct LayoutCase {
  const char* input;
  bool pretty;
  const char* path;
  const char* output;
};

// In pretty output an empty array stays "[]", while an empty object puts its closing brace on its
// own line. Indentation counts every enclosing container, arrays included: in [1,[2,{"a":[3]}]]
// the object sits inside two arrays, so its member gets three tabs and its closing brace two. A
// path writes only that node, and a missing path writes "".
TEST(JsonWriter, Layout) {
  const LayoutCase cases[] = {
      {R"({"n":1.50,"b":true,"z":null})", false, "", R"({"n":1.50,"b":true,"z":null})"},
      {"[[],{}]", true, "", "[[],{\r\n\t}]"},
      {"{}", true, "", "{\r\n}"},
      {"{}", false, "", "{}"},
      {"[]", true, "", "[]"},
      {R"([1,[2,{"a":[3]}]])", true, "", "[1,[2,{\r\n\t\t\t\"a\":[3]\r\n\t\t}]]"},
      {R"({"a":{"b":{}}})", true, "", "{\r\n\t\"a\":{\r\n\t\t\"b\":{\r\n\t\t}\r\n\t}\r\n}"},
      {R"({"a":{"b":"c"}})", true, "a", "{\r\n\t\"b\":\"c\"\r\n}"},
      {R"({"a":{"b":"c/d"}})", false, "a.b", R"("c/d")"},
      {R"({"a":{"b":"c"}})", false, "a.x", ""},
      {R"({"n":007,"d":-1e3})", false, "", R"({"n":007,"d":-1e3})"},
      {"[\"\"]", false, "", "[\"\"]"},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.input);
    JsonDocument doc;
    ASSERT_TRUE(doc.parse(c.input));
    EXPECT_EQ(doc.to_text(c.path, c.pretty), c.output);
  }
}

struct EscapeCase {
  std::u16string text;
  std::u16string as_value;
  std::u16string as_key;
};

TEST(JsonWriter, EscapesKeysAndValuesByTheirRules) {
  const EscapeCase cases[] = {
      {u"a/b", u"a/b", u"a\\/b"},
      {u"q\"q", u"q\\\"q", u"q\\\"q"},
      {u"b\\s", u"b\\\\s", u"b\\\\s"},
      {u"\b\t\n\f\r", u"\\b\\t\\n\\f\\r", u"\\b\\t\\n\\f\\r"},
      {std::u16string(u"\x01\x1f\x7f", 3), u"\\u0001\\u001F\\u007F", u"\\u0001\\u001F\\u007F"},
      {u"中文", u"中文", u"中文"},
  };
  for (const EscapeCase& c : cases) {
    JsonDocument doc;
    doc.create();
    doc.set_text_wide(u"v", c.text);
    // to_text_wide with a path writes only that value, so the expected text is the quoted string
    // alone.
    EXPECT_EQ(doc.to_text_wide(u"v"), u"\"" + c.as_value + u"\"");
    JsonDocument keyed;
    keyed.create();
    // The empty path adds the member to the root object, with a null value.
    keyed.add_member_wide(u"", c.text, kJsonNull);
    EXPECT_EQ(keyed.to_text_wide(), u"{\"" + c.as_key + u"\":null}");
  }
}

TEST(JsonWriter, EscapeOffWritesRaw) {
  JsonDocument doc;
  doc.create();
  doc.set_text("k/\"", "say \"hi\" \\ /");
  // With escaping off, the key and value are written byte for byte; with it on, only the key's '/'
  // gains a backslash.
  EXPECT_EQ(doc.to_text("", false, false), "{\"k/\"\":\"say \"hi\" \\ /\"}");
  EXPECT_EQ(doc.to_text("", false, true), R"({"k\/\"":"say \"hi\" \\ /"})");
}

TEST(JsonWriter, UnrepresentableCharacterBecomesDefault) {
  JsonDocument doc;
  doc.create();
  doc.set_text_wide(u"t", u"x\u0e01y");
  // The narrow output is GBK, so the Thai character becomes "?", while UTF-8 output keeps it.
  EXPECT_EQ(doc.to_text("t"), "\"x?y\"");
  EXPECT_EQ(doc.to_text_utf8("t"), "\"x\u0e01y\"");
}

// Both layouts must reparse to the same compact text. This covers an escaped CR LF in a value, an
// empty key and nested containers.
TEST(JsonWriter, RoundTripsWhatItWrites) {
  const char* texts[] = {
      R"({"a":[1,2.50,{"b":"x\r\ny","c":[]}],"d":{"":null},"e":"\\\/\"","f":false})",
      R"([[[["deep"]]],{"k":{"k":{"k":1}}}])",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    JsonDocument first;
    ASSERT_TRUE(first.parse(text));
    for (bool pretty : {false, true}) {
      JsonDocument second;
      ASSERT_TRUE(second.parse(first.to_text("", pretty)));
      EXPECT_EQ(second.to_text(), first.to_text());
    }
  }
}

TEST(JsonWriter, SmallInitialSizeStillWritesEverything) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse(R"({"long":"0123456789012345678901234567890123456789","n":[1,2,3]})"));
  // A fourth argument of 1, 0 or -5 still produces the complete text, identical in every case.
  EXPECT_EQ(doc.to_text("", false, true, 1), doc.to_text("", false, true, 0));
  EXPECT_EQ(doc.to_text("", false, true, -5),
            R"({"long":"0123456789012345678901234567890123456789","n":[1,2,3]})");
}

}  // namespace
}  // namespace livekeep
