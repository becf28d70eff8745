// Path grammar, the reading walk (get_text, count) and the creating walk
// (set_text).
#include <gtest/gtest.h>

#include <string>

#include "json/json_document.h"
#include "text/encoding.h"

namespace livekeep {
namespace {

// room_id fits in int64 but is above 2^53, so reading it through a double would change its digits.
constexpr const char* kLiveReply =
    R"({"status_code":0,"data":[{"user_live":[{"live_status":1,"room_id":7345678901234567890}]}]})";

struct ReadCase {
  const char* path;
  const char* text;
};

// Empty path segments from leading, trailing or repeated dots are skipped, and ".[0]" reads like
// "[0]". As a worked case, "[1][0].user_live[0][0]" takes the root's second member "data", its
// first element, "user_live", that array's first object, and then the object's first member,
// live_status, giving "1". Reads that land on a container, a scalar's child, a missing name or an
// out-of-range, negative or empty index return "". Names are case-sensitive.
TEST(JsonPath, ReadsTheLiveStatusReply) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse(kLiveReply));
  const ReadCase cases[] = {
      {"status_code", "0"},
      {"data[0].user_live[0].live_status", "1"},
      {"data[0].user_live.[0].room_id", "7345678901234567890"},
      {"data[0].user_live[0].room_id", "7345678901234567890"},
      {".data..[0].user_live[0]...room_id.", "7345678901234567890"},
      {"data[x].user_live[0].room_id", "7345678901234567890"},  // index text not a number: 0
      {"data[+0].user_live[-0].room_id", "7345678901234567890"},
      {"[0]", "0"},  // index on an object: member by position
      {"[1][0].user_live[0][0]", "1"},
      {"data[5].x", ""},
      {"data[-1]", ""},
      {"data[]", ""},
      {"data[1]", ""},
      {"data", ""},
      {"data[0]", ""},
      {"Status_code", ""},
      {"status_code.x", ""},
      {"status_code[0]", ""},
      {"missing", ""},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(doc.get_text(c.path), c.text);
  }
}

// Null and the empty string both read as "", so only kind_of tells them apart. A number reads as
// its original text, "1.50" included.
TEST(JsonPath, ReadsScalarsByKind) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse(R"({"n":1.50,"t":true,"f":false,"z":null,"s":"","i":-3})"));
  const ReadCase cases[] = {{"n", "1.50"}, {"t", "true"}, {"f", "false"},
                            {"z", ""},     {"s", ""},     {"i", "-3"}};
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(doc.get_text(c.path), c.text);
  }
  EXPECT_EQ(doc.kind_of("z"), kJsonNull);
  EXPECT_EQ(doc.kind_of("s"), kJsonString);
  EXPECT_EQ(doc.kind_of("nope"), kJsonNoNode);
  EXPECT_EQ(doc.kind_of(""), kJsonObject);
}

// count returns 0 for a missing path, scalars, null and an empty array. Otherwise it returns the
// number of direct children, so [1,[2,3],{}] counts as 3.
TEST(JsonPath, CountsMembersAndElements) {
  struct Case {
    const char* text;
    int32_t count;
  } cases[] = {
      {R"({"x":1})", 0},
      {R"({"user":"abc"})", 0},
      {R"({"user":null})", 0},
      {R"({"user":7})", 0},
      {R"({"user":[]})", 0},
      {R"({"user":[1,[2,3],{}]})", 3},
      {R"({"user":{"a":1,"b":2}})", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonDocument doc;
    ASSERT_TRUE(doc.parse(c.text));
    EXPECT_EQ(doc.count("user"), c.count);
  }
}

// Missing containers are created along the path: a name segment makes an object and an index
// segment makes an array. Writing index 3 into a two-element array fills index 2 with null.
TEST(JsonPath, SetTextBuildsArraysOfObjects) {
  JsonDocument doc;
  ASSERT_TRUE(doc.create());
  EXPECT_TRUE(doc.set_text("user.[0].nickname", "a"));
  EXPECT_TRUE(doc.set_text("user.[1].nickname", "b"));
  EXPECT_EQ(doc.to_text(), R"({"user":[{"nickname":"a"},{"nickname":"b"}]})");
  EXPECT_TRUE(doc.set_text("user[3].x", "c"));
  EXPECT_EQ(doc.count("user"), 4);
  EXPECT_EQ(doc.to_text(), R"({"user":[{"nickname":"a"},{"nickname":"b"},null,{"x":"c"}]})");
  EXPECT_TRUE(doc.set_text("user[].nickname", "d"));  // empty index appends
  EXPECT_EQ(doc.get_text("user[4].nickname"), "d");
}

struct WriteCase {
  const char* before;
  const char* path;
  const char* after;
};

// A node that does not fit the next segment is replaced. A string under "a" becomes an object, and
// an object root indexed by "[0]" becomes an array. An object with two members under "a[]" becomes
// three elements, with the value last. An empty path replaces the root, and a negative index
// appends. A backslash makes a following '.', '[', ']' or '\' part of the name and stays literal
// before other characters. A stray ']' drops the text before it, so "x]y" writes key "y".
TEST(JsonPath, SetTextReshapesWhatDoesNotFit) {
  const WriteCase cases[] = {
      {R"({"a":"s"})", "a.b", R"({"a":{"b":"v"}})"},
      {R"({"a":1})", "[0]", R"(["v"])"},
      {R"({"a":[1,2]})", "a.b", R"({"a":{"b":"v"}})"},
      {R"({"a":{"k":1}})", "a[1]", R"({"a":[null,"v"]})"},
      {R"({"a":{"k":1,"j":2}})", "a[]", R"({"a":[null,null,"v"]})"},
      {R"({"config":{"save":"1","definition":"2"}})", "config.save",
       R"({"config":{"save":"v","definition":"2"}})"},
      {R"({"a":1})", "", R"("v")"},
      {"[]", "[]", R"(["v"])"},
      {R"([1,2])", "[-5]", R"([1,2,"v"])"},
      {R"({})", R"(a\.b)", R"({"a.b":"v"})"},
      {R"({})", R"(a\\b)", R"({"a\\b":"v"})"},
      {R"({})", R"(a\b)", R"({"a\\b":"v"})"},
      {R"({})", R"(a\[0\])", R"({"a[0]":"v"})"},
      {R"({})", "a.b", R"({"a":{"b":"v"}})"},
      {R"({})", "x]y", R"({"y":"v"})"},
  };
  for (const WriteCase& c : cases) {
    SCOPED_TRACE(std::string(c.before) + " / " + c.path);
    JsonDocument doc;
    ASSERT_TRUE(doc.parse(c.before));
    EXPECT_TRUE(doc.set_text(c.path, "v"));
    EXPECT_EQ(doc.to_text(), c.after);
  }
}

// Overwriting an existing path changes the value in place, so "save" stays first and no second
// member is added.
TEST(JsonPath, SettingTwiceKeepsOnePlace) {
  JsonDocument doc;
  doc.create();
  doc.set_text("config.save", "first");
  doc.set_text("config.definition", "x");
  doc.set_text("config.save", "second");
  EXPECT_EQ(doc.count("config"), 2);
  EXPECT_EQ(doc.to_text(), R"({"config":{"save":"second","definition":"x"}})");
}

TEST(JsonPath, TextsCrossTheCodePages) {
  JsonDocument doc;
  doc.create();
  // Narrow paths and values are GBK, matching what get_text returns.
  const std::string name = utf8_to_gbk("主播");
  EXPECT_TRUE(doc.set_text(utf8_to_gbk("用户.名字"), name));
  EXPECT_EQ(doc.get_text(utf8_to_gbk("用户.名字")), name);
  EXPECT_EQ(doc.get_text_wide(u"用户.名字"), u"主播");
  EXPECT_EQ(doc.to_text_utf8(), R"({"用户":{"名字":"主播"}})");
  // A character GBK cannot hold comes back as "?".
  EXPECT_TRUE(doc.set_text_wide(u"thai", u"a\u0e01b"));
  EXPECT_EQ(doc.get_text("thai"), "a?b");
}

// The write fails and no elements are created, so the count of "a" stays 0.
TEST(JsonPath, RefusesToBuildHugeIndexes) {
  JsonDocument doc;
  doc.create();
  EXPECT_FALSE(doc.set_text("a[2000000000]", "x"));
  EXPECT_EQ(doc.count("a"), 0);
}

// Reads on a document without a root return empty results instead of failing.
TEST(JsonPath, DocumentWithoutRoot) {
  JsonDocument doc;
  EXPECT_EQ(doc.get_text("a"), "");
  EXPECT_EQ(doc.count(""), 0);
  EXPECT_EQ(doc.kind_of(""), kJsonNoNode);
  EXPECT_EQ(doc.to_text(), "");
  EXPECT_TRUE(doc.set_text("a", "b"));  // a writing operation makes an object root
  EXPECT_EQ(doc.to_text(), R"({"a":"b"})");
  // A default-constructed view has no node, so it refuses writes and reads give "".
  JsonNodeView empty;
  EXPECT_FALSE(empty.set_text("a", "b"));
  EXPECT_EQ(empty.get_text("a"), "");
}

}  // namespace
}  // namespace livekeep
