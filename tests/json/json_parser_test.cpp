// Parser: lenient forms, error codes and positions, unescaping, numbers.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "json/json_document.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

struct ParseCase {
  const char* input;  // UTF-8
  // Passed unchanged as the second argument of parse_utf8; the rows use 0 to 3.
  int32_t mode;
  int32_t code;
  int32_t position;     // checked when code != 0
  const char* compact;  // compact UTF-8 text of the root after the parse
};

TEST(JsonParser, TableOfTexts) {
  // Each row is parsed into a fresh document. A later duplicate key replaces the value but keeps
  // the place of the first one: in the second row, "a" and "b" each appear twice, and the output
  // keeps the order a, b with the last values [3] and {"y":[]}. The row 7123456789012345678 checks
  // that a number's digits come back as written, not through a double.
  const ParseCase cases[] = {
      // Lenient forms.
      {R"({"a":1,"a":2})", 1, 0, 0, R"({"a":2})"},
      {R"({"a":{"x":1},"b":2,"a":[3],"b":{"y":[]}})", 1, 0, 0, R"({"a":[3],"b":{"y":[]}})"},
      {R"({"id":7123456789012345678})", 1, 0, 0, R"({"id":7123456789012345678})"},
      {"[1,2,]", 1, 0, 0, "[1,2]"},
      {R"({"a":1,})", 1, 0, 0, R"({"a":1})"},
      {"{a:1}", 1, 0, 0, R"({"a":1})"},
      {"{'a':'b'}", 1, 0, 0, R"({"a":"b"})"},
      {"[[1] 2]", 1, 0, 0, "[[1],2]"},
      {R"({"a":{} "b":[] 'c':3})", 1, 0, 0, R"({"a":{},"b":[],"c":3})"},
      {R"({"":{}})", 1, 0, 0, R"({"":{}})"},
      {R"( { "a" : [ 1 , "x" , null ] , "b" : { } } )", 1, 0, 0, R"({"a":[1,"x",null],"b":{}})"},
      {R"(['a"b', "c'd"])", 1, 0, 0, R"(["a\"b","c'd"])"},
      {"[true,false,null]", 1, 0, 0, "[true,false,null]"},
      {"{\"a\":1}  \r\n", 1, 0, 0, R"({"a":1})"},
      {"\t[]\n", 1, 0, 0, "[]"},
      // Numbers keep their text.
      {"[007,1e3,1.50,-0.5E-2,+5]", 1, 0, 0, "[007,1e3,1.50,-0.5E-2,+5]"},
      {"[1-2,-]", 1, 0, 0, "[1-2,-]"},
      // Top level without a container.
      {"123", 1, 0, 0, "123"},
      {R"("abc")", 1, 0, 0, R"("abc")"},
      {"true", 1, 0, 0, "true"},
      {"null", 1, 0, 0, "null"},
      {"   ", 1, 0, 0, "null"},
      {"123", 3, 0, 0, "null"},
      {R"("abc")", 2, 0, 0, "null"},
      // Errors: position of the failing step, root left null.
      {R"({"":[1]})", 1, -4, 4, "null"},
      {"[1", 1, -5, 3, "null"},
      {R"({"a":{"b":1})", 1, -5, 13, "null"},
      {R"(["abc])", 1, -7, 6, "null"},
      {R"({"a":"x)", 1, -7, 7, "null"},
      {R"({"a)", 1, -7, 3, "null"},
      {"[nul]", 1, -6, 1, "null"},
      {"[True]", 1, -6, 1, "null"},
      {"[1.2.3]", 1, -6, 1, "null"},
      {"[1e2e3]", 1, -6, 1, "null"},
      {"[1+2-3]", 1, -6, 1, "null"},
      {"[ x{]", 1, -6, 2, "null"},
      {"[1}", 1, -6, 1, "null"},
      {R"(["])", 1, -7, 3, "null"},
      {R"(["a" "b"])", 1, -6, 1, "null"},
      {R"({"a":1}x)", 1, -6, 0, "null"},
      {R"({"a":1}x)", 3, -6, 0, "null"},
      {R"(["a"] 1)", 1, -6, 0, "null"},
      {"nul", 1, -6, 0, "null"},
      {R"( "a")", 1, -6, 0, "null"},
      {R"({"a":})", 1, -6, 5, "null"},
      {R"({"a":)", 1, -6, 5, "null"},
      {R"({"a"})", 1, -6, 4, "null"},
      {R"({"a",1})", 1, -6, 4, "null"},
      {"{:1}", 1, -4, 1, "null"},
      {R"({a"b":1})", 1, -4, 2, "null"},
      {R"({"a" b:1})", 1, -4, 5, "null"},
      {R"({"a":1,{}})", 1, -4, 7, "null"},
      {"[[1][2]]", 1, -4, 4, "null"},
      {R"({"a":{}{}})", 1, -4, 7, "null"},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.input);
    JsonDocument doc;
    // Both outputs start at 99, so the checks only pass if parse_utf8 writes them on success as
    // well as on failure.
    int32_t code = 99, position = 99;
    const bool ok = doc.parse_utf8(c.input, c.mode, &code, &position);
    EXPECT_EQ(ok, c.code == 0);
    EXPECT_EQ(code, c.code);
    // Position is compared only on failure, because the rows give 0 there as a placeholder for
    // successful parses.
    if (c.code != 0) {
      EXPECT_EQ(position, c.position);
    }
    // Checked on every row, failures included. For an unclosed container the position is one past
    // the last character: "[1" has 2 characters and reports 3, and {"a":{"b":1} has 12 and reports
    // 13.
    EXPECT_EQ(doc.to_text_utf8(), c.compact);
  }
}

struct StringCase {
  const char* input;
  int32_t mode;
  std::u16string expected;  // the first element (array) or member "k" (object)
};

TEST(JsonParser, UnescapesStringsAndKeys) {
  const StringCase cases[] = {
      {R"(["x\ny"])", 1, u"x\r\ny"},
      {R"(["\nz"])", 1, u"\r\nz"},
      {R"(["a\r\nb"])", 1, u"a\r\nb"},
      {R"(["\\n"])", 1, u"\\n"},
      {R"(["a\/b\"c\\d"])", 1, u"a/b\"c\\d"},
      {R"(["\b\t\f\r"])", 1, u"\b\t\f\r"},
      {R"(["\u4e2d\u6587"])", 1, u"\u4e2d\u6587"},
      {R"(["\u4E2D"])", 1, u"\u4e2d"},
      {R"(["\u4e2d"])", 0, u"\\u4e2d"},
      {R"(["a\u0000b"])", 1, u"ab"},
      {R"(["\u12"])", 1, u"\\u12"},
      {R"(["\uzzzz"])", 1, u"\\uzzzz"},
      {R"(["\q\'"])", 1, u"\\q\\'"},
      {R"(['it\'s'])", 1, u"it\\'s"},
      {R"(["say \"hi\""])", 1, u"say \"hi\""},
      {R"(["  spaced  "])", 1, u"  spaced  "},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.input);
    JsonDocument doc;
    ASSERT_TRUE(doc.parse_utf8(c.input, c.mode));
    // kind_of takes a narrow path, while get_text_wide takes a UTF-16 path for the same node.
    EXPECT_EQ(doc.kind_of("[0]"), kJsonString);
    EXPECT_EQ(doc.get_text_wide(u"[0]"), c.expected);
  }
}

// In keys, a \n escape at the very start stays a bare LF ("\nk" gives u"\nk"), while the same
// escape later in the key becomes CR LF ("a\nk" gives u"a\r\nk"). An unquoted key keeps a
// backslash it contains.
TEST(JsonParser, UnescapesKeys) {
  const StringCase cases[] = {
      {R"({"\nk":1})", 1, u"\nk"},       {R"({"a\nk":1})", 1, u"a\r\nk"},
      {R"({"\r\nk":1})", 1, u"\r\nk"},   {R"({"a\"b":1})", 1, u"a\"b"},
      {R"({"\u4e2d":1})", 1, u"\u4e2d"}, {R"({"\u4e2d":1})", 0, u"\\u4e2d"},
      {R"({k\:x:1})", 1, u"k\\:x"},
  };
  for (const StringCase& c : cases) {
    SCOPED_TRACE(c.input);
    JsonDocument doc;
    ASSERT_TRUE(doc.parse_utf8(c.input, c.mode));
    std::vector<std::u16string> names;
    // The empty path names the root object. The return value is the number of names written into
    // the vector.
    ASSERT_EQ(doc.member_names_wide(u"", names), 1);
    EXPECT_EQ(names[0], c.expected);
  }
}

struct NumberCase {
  const char* token;
  JsonKind kind;
  double value;
};

// Each token is wrapped as {"n":token}, and its text must come back exactly. The kind and value
// follow the rows: "1-2" is a double valued 1, the lone "-" is an integer valued 0, 1e999 reads as
// HUGE_VAL and 1e-999 reads as 0.
TEST(JsonParser, ClassifiesNumbers) {
  const NumberCase cases[] = {
      {"007", kJsonInteger, 7},   {"1e3", kJsonDouble, 1000},     {"1.50", kJsonDouble, 1.5},
      {"-12", kJsonInteger, -12}, {"+5", kJsonInteger, 5},        {"1-2", kJsonDouble, 1},
      {"-", kJsonInteger, 0},     {".5", kJsonDouble, 0.5},       {"1e999", kJsonDouble, HUGE_VAL},
      {"1e-999", kJsonDouble, 0}, {"-2.5e+2", kJsonDouble, -250},
  };
  for (const NumberCase& c : cases) {
    SCOPED_TRACE(c.token);
    JsonDocument doc;
    ASSERT_TRUE(doc.parse_utf8(std::string("{\"n\":") + c.token + "}"));
    EXPECT_EQ(doc.kind_of("n"), c.kind);
    EXPECT_EQ(doc.get_text("n"), c.token);
    // Exact equality on doubles holds here because every expected value is exactly representable
    // or is HUGE_VAL.
    EXPECT_EQ(doc.get_double("n"), c.value);
  }
}

// 99999999999999999999 exceeds INT64_MAX, while -9223372036854775808 is exactly INT64_MIN and must
// not clamp.
TEST(JsonParser, KeepsLongIntegersExactly) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse(
      R"({"id":7123456789012345678,"big":99999999999999999999,"neg":-9223372036854775808})"));
  EXPECT_EQ(doc.get_text("id"), "7123456789012345678");
  EXPECT_EQ(doc.get_int64("id"), 7123456789012345678);
  EXPECT_EQ(doc.get_text("big"), "99999999999999999999");
  EXPECT_EQ(doc.get_int64("big"), INT64_MAX);  // value clamps, text stays
  EXPECT_EQ(doc.get_int64("neg"), INT64_MIN);
}

TEST(JsonParser, EmptyTextChangesNothing) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse(R"({"keep":1})"));
  int32_t code = 0;
  // An empty input fails with kJsonEmptyInput but keeps the earlier root. The table above shows
  // that other failures leave the root null.
  EXPECT_FALSE(doc.parse("", 1, &code));
  EXPECT_EQ(code, kJsonEmptyInput);
  EXPECT_EQ(doc.get_text("keep"), "1");
  // Text after a NUL is not part of the text.
  EXPECT_FALSE(doc.parse_wide(std::u16string(u"\0{}", 3), 1, &code));
  EXPECT_EQ(code, kJsonEmptyInput);
  // The mode and output parameters have defaults here. The NUL at index 3 ends the text, so "x"
  // never reaches the parser.
  EXPECT_TRUE(doc.parse_wide(std::u16string(u"[1]\0x", 5)));
  EXPECT_EQ(doc.to_text(), "[1]");
}

// parse reads GBK and parse_utf8 reads UTF-8, but get_text returns GBK either way and
// get_text_wide returns UTF-16.
TEST(JsonParser, ParsesGbkAndUtf8Alike) {
  const std::string utf8 = R"({"nickname":"主播","sign":"直播中"})";
  JsonDocument from_gbk, from_utf8;
  ASSERT_TRUE(from_gbk.parse(utf8_to_gbk(utf8)));
  ASSERT_TRUE(from_utf8.parse_utf8(utf8));
  EXPECT_EQ(from_gbk.get_text("nickname"), utf8_to_gbk("主播"));
  EXPECT_EQ(from_utf8.get_text("nickname"), utf8_to_gbk("主播"));
  EXPECT_EQ(from_utf8.get_text_wide(u"sign"), u"直播中");
}

// Each text must parse successfully on both paths, so malformed bytes in a string never turn into
// a parse error. The UTF-8 parser's decoding must also match utf8_to_utf16 exactly.
TEST(JsonParser, Utf8DecodesLikeTheTextLayer) {
  // Malformed and truncated sequences between ASCII characters.
  const std::string texts[] = {
      "[\"\xC3(\"]",
      "[\"\xE4\xB8\"]",
      "[\"a\xFF"
      "b\"]",
      "[\"\xE4\xB8\xAD\x80\xE6\x96\x87\"]",
      "[\"x\xF0\x9F\x98\x80y\"]",
      "[\"\xE4\"]",
  };
  for (const std::string& text : texts) {
    JsonDocument from_utf8, from_wide;
    ASSERT_TRUE(from_utf8.parse_utf8(text));
    ASSERT_TRUE(from_wide.parse_wide(utf8_to_utf16(text)));
    EXPECT_EQ(from_utf8.get_text_wide(u"[0]"), from_wide.get_text_wide(u"[0]"));
  }
}

TEST(JsonParser, MembersStayReachableAcrossGrowth) {
  // 40 members cross the growth points at 8, 17 and 35 members.
  std::string text = "{";
  for (int i = 0; i < 40; ++i)
    text += (i ? "," : "") + std::string("\"k") + std::to_string(i) + "\":" + std::to_string(i);
  // A duplicate "k3" is added after all 40 members, so the count stays 40 and "k3" keeps index 3
  // with the later value.
  text += ",\"k3\":\"again\"}";
  JsonDocument doc;
  ASSERT_TRUE(doc.parse(text));
  ASSERT_EQ(doc.count(""), 40);
  std::vector<std::string> names;
  ASSERT_EQ(doc.member_names("", names), 40);
  for (int i = 0; i < 40; ++i) {
    const std::string key = "k" + std::to_string(i);
    EXPECT_EQ(names[i], key);
    EXPECT_EQ(doc.get_text(key), i == 3 ? "again" : std::to_string(i)) << key;
    // An index on an object reads the member at that position, in insertion order.
    EXPECT_EQ(doc.get_text("[" + std::to_string(i) + "]"), i == 3 ? "again" : std::to_string(i));
  }
}

TEST(JsonParser, ParseAtReplacesOneNode) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse(R"({"a":1,"b":{"old":true},"c":3})"));
  EXPECT_TRUE(doc.parse_at("b", R"([1,{"x":"y"}])"));
  EXPECT_EQ(doc.to_text(), R"({"a":1,"b":[1,{"x":"y"}],"c":3})");
  // A failed parse_at still replaces the target: "b" becomes null while "a" and "c" are untouched.
  EXPECT_FALSE(doc.parse_at("b", "[1"));
  EXPECT_EQ(doc.to_text(), R"({"a":1,"b":null,"c":3})");
}

TEST(JsonParser, CreateWithText) {
  JsonDocument doc;
  // Both start nonzero so that the check code == 0 proves create wrote it.
  int32_t code = 1, position = 1;
  EXPECT_TRUE(doc.create());
  EXPECT_EQ(doc.to_text(), "{}");
  EXPECT_TRUE(doc.create(R"({"a":[1]})", true, 1, &code, &position));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(doc.get_text("a[0]"), "1");
  // The unclosed text "[1," has 3 characters, so the position is 4, one past the end.
  EXPECT_FALSE(doc.create("[1,", true, 1, &code, &position));
  EXPECT_EQ(code, kJsonUnclosed);
  EXPECT_EQ(position, 4);
  // After clear there is no root, and reading the empty path returns an empty string.
  doc.clear();
  EXPECT_FALSE(doc.has_root());
  EXPECT_EQ(doc.get_text(""), "");
}

}  // namespace
}  // namespace livekeep
