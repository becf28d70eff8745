// ScriptJsonObject: reads and writes through the script engine, the
// backslash stand-in, path prefixing, the values separator, and that no
// text handed to parse is ever run and no script error escapes.
#include "json/script_json_object.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "text/encoding.h"

namespace livekeep {
namespace {

using Texts = std::vector<std::string>;

// Returns the GBK bytes for a UTF-8 literal. GBK is ASCII-compatible, so ASCII-only cases are
// unchanged and only the Chinese texts differ.
std::string gbk(std::string_view utf8) {
  return utf8_to_gbk(utf8);
}

// An object holding `json` (UTF-8).
std::unique_ptr<ScriptJsonObject> holding(std::string_view json) {
  // EXPECT rather than ASSERT because gtest's fatal assertions can only be used in functions
  // returning void. A failed parse is still reported, and the caller gets the object anyway.
  auto object = std::make_unique<ScriptJsonObject>();
  EXPECT_TRUE(object->has_engine());
  EXPECT_TRUE(object->parse(gbk(json))) << json;
  return object;
}

// A default-constructed object already holds an empty object, so the empty path exists and has the
// object type before anything is parsed.
TEST(ScriptJsonObject, StartsAsAnEmptyObject) {
  ScriptJsonObject object;
  EXPECT_TRUE(object.has_engine());
  EXPECT_EQ(object.to_json(), "{}");
  EXPECT_EQ(object.type_of(""), kScriptObject);
  EXPECT_TRUE(object.exists(""));
}

// Each case reads one path both as text and as number. Texts follow script conversion: 1.0 reads
// "1", 1e21 reads "1e+21", an array joins its elements with commas ("4,5,6"), and an object reads
// "[object Object]". Numbers convert the same value: the string "1" gives 1, true gives 1, and
// non-numeric texts, arrays and objects give 0. Both bracket and dotted paths are accepted.
TEST(ScriptJsonObject, ValuesReadAsScriptTextAndNumber) {
  struct Case {
    const char* json;
    std::string path;  // GBK, like every text handed to the object
    std::string text;
    double number;
  } cases[] = {
      {R"({"status":1})", "['status']", "1", 1},
      {R"({"status":"1"})", "['status']", "1", 1},
      {R"({"status":200,"data":"x"})", "['status']", "200", 200},
      {R"({"status":1.5})", "status", "1.5", 1.5},
      {R"({"status":-20})", "['status']", "-20", -20},
      {R"({"status":1.0})", "['status']", "1", 1},
      {R"({"status":1e21})", "['status']", "1e+21", 1e21},
      {R"({"status":0.1})", "['status']", "0.1", 0.1},
      {R"({"data":{"n":7}})", "data.n", "7", 7},
      {R"({"data":{"n":7}})", "['data']['n']", "7", 7},
      {R"({"list":[4,5,6]})", "list[1]", "5", 5},
      {R"({"list":[4,5,6]})", "['list']", "4,5,6", 0},
      {R"({"flag":true})", "['flag']", "true", 1},
      {R"({"name":"abc"})", "['name']", "abc", 0},
      {R"({"name":"名字"})", "['name']", gbk("名字"), 0},
      {R"({"名":"值"})", gbk("['名']"), gbk("值"), 0},
      {R"({"名":{"子":3}})", gbk("名.子"), "3", 3},
      {R"({"esc":"a\\b\"c\n"})", "['esc']", "a\\b\"c\n", 0},
      {R"({"esc":"\u4e2d"})", "['esc']", gbk("中"), 0},
      {R"({"obj":{}})", "['obj']", "[object Object]", 0},
  };
  // A fresh object per case, so no earlier case's value can leak into a later one.
  for (const Case& c : cases) {
    auto object = holding(c.json);
    EXPECT_EQ(object->get_text(c.path), c.text) << c.json << " " << c.path;
    EXPECT_EQ(object->get_number(c.path), c.number) << c.json << " " << c.path;
  }
}

// These texts are meant to break naive quoting: backslashes, both quote kinds, CR and LF, text
// that looks like an escape sequence, text that would close a string literal and append script,
// and GBK characters whose trail byte is a backslash. Each must survive storage, a JSON round
// trip, all_values and array storage.
TEST(ScriptJsonObject, StoredTextsComeBackUnchanged) {
  const std::string trail_backslash = gbk("運");  // GBK DF 5C: its trail byte is "\"
  // This pins the conversion, so the case really carries a backslash trail byte; with other bytes
  // the test would pass without covering that case.
  ASSERT_EQ(trail_backslash, "\xDF\x5C");
  const std::string texts[] = {
      "",
      "plain",
      "a\\b",
      "C:\\new\\table\\",
      "\\\\server\\share",
      "it's",
      "say \"hi\"",
      "line1\nline2",
      "cr\rlf\r\n",
      "\\n is not a line feed",
      "\\u0041",
      "'); this.injected = ('x",
      "\"; throw 1; \"",
      "/* */ // x",
      "tab\there",
      gbk("中文：昵称"),
      trail_backslash + "'" + trail_backslash,
      gbk("全\\部'\"\r\n混合"),
  };
  for (const std::string& text : texts) {
    ScriptJsonObject object;
    // With the last argument false, the text is stored as a string and never evaluated. type_of
    // confirms it stays a string even when it looks like script or JSON.
    ASSERT_TRUE(object.set_value("['t']", text, false)) << text;
    EXPECT_EQ(object.get_text("['t']"), text);
    EXPECT_EQ(object.type_of("['t']"), kScriptString) << text;

    // The JSON reads hold the same text, so a second object parses it back.
    ScriptJsonObject reparsed;
    // to_json must produce JSON that another object's parse accepts and reads back byte for byte.
    ASSERT_TRUE(reparsed.parse(object.to_json())) << object.to_json();
    EXPECT_EQ(reparsed.get_text("['t']"), text);
    ScriptJsonObject member;
    // get_json of one member is a lone JSON string. Wrapping it in brackets makes a one-element
    // array, so element 0 of the whole value is that text.
    ASSERT_TRUE(member.parse("[" + object.get_json("['t']") + "]")) << object.get_json("['t']");
    EXPECT_EQ(member.get_element_text(0, ""), text);

    Texts values;
    // An empty text yields no value at all, so the count is 0 and the list is empty. None of these
    // texts contains the separator, so a non-empty one yields exactly one value.
    EXPECT_EQ(object.all_values("", false, values), text.empty() ? 0 : 1);
    EXPECT_EQ(values, text.empty() ? Texts{} : Texts{text});

    // Plain-text elements are stored the same way.
    ASSERT_TRUE(object.add_element("['list']", text, false)) << text;
    ASSERT_TRUE(object.add_element("['list']", "x", false));
    ASSERT_TRUE(object.set_element(1, "['list']", text, false)) << text;
    EXPECT_EQ(object.get_element_text(0, "['list']"), text);
    EXPECT_EQ(object.get_element_text(1, "['list']"), text);
    EXPECT_EQ(object.count("['list']"), 2);
    // get_object gives an object whose whole value is the array, so the element is read with the
    // empty path.
    EXPECT_EQ(object.get_object("['list']")->get_element_text(1, ""), text);
  }
}

// Backslashes are doubled only in the JSON forms: to_json, get_json and get_text with its second
// argument true. Plain get_text returns the raw single backslash.
TEST(ScriptJsonObject, JsonReadsEscapeTheBackslash) {
  ScriptJsonObject object;
  ASSERT_TRUE(object.set_value("['path']", "C:\\new", false));
  EXPECT_EQ(object.to_json(), R"({"path":"C:\\new"})");
  EXPECT_EQ(object.get_json("['path']"), R"("C:\\new")");
  EXPECT_EQ(object.get_text("['path']", true), R"("C:\\new")");
  EXPECT_EQ(object.get_text("['path']"), "C:\\new");
}

// The empty path names the variable itself, whatever JSON kind it holds. count is nonzero only for
// the array. get_json("") equals the input because every input here is already compact.
TEST(ScriptJsonObject, EmptyPathAddressesTheWholeValue) {
  struct Case {
    const char* json;
    ScriptValueType type;
    int32_t count;
    const char* text;
  } cases[] = {
      {R"({"a":1})", kScriptObject, 0, "[object Object]"},
      {R"([1,2,3])", kScriptArray, 3, "1,2,3"},
      {R"("word")", kScriptString, 0, "word"},
      {R"(42)", kScriptNumber, 0, "42"},
      {R"(false)", kScriptBool, 0, "false"},
  };
  for (const Case& c : cases) {
    auto object = holding(c.json);
    std::string path;
    // resolve_path rewrites its argument in place and returns whether the value exists. For the
    // empty path the result is just the default variable name "da".
    EXPECT_TRUE(object->resolve_path(path)) << c.json;
    EXPECT_EQ(path, "da");
    EXPECT_EQ(object->type_of(""), c.type) << c.json;
    EXPECT_EQ(object->count(""), c.count) << c.json;
    EXPECT_EQ(object->get_text(""), c.text) << c.json;
    EXPECT_EQ(object->get_json(""), c.json);
    EXPECT_EQ(object->to_json(), c.json);
  }
}

// count gives the length of arrays only. The member named "length" in "obj" does not count, and
// strings, numbers, missing paths, the root object and the malformed "list[" all give 0.
TEST(ScriptJsonObject, CountIsTheLengthOfArraysOnly) {
  auto object = holding(
      R"({"list":[1,2,3],"empty":[],"text":"abc","num":5,"obj":{"length":9},"nested":[[1,2],[]]})");
  struct Case {
    const char* path;
    int32_t count;
  } cases[] = {
      {"['list']", 3}, {"['empty']", 0},   {"['text']", 0},  {"['num']", 0},
      {"['obj']", 0},  {"['nested']", 2},  {"nested[0]", 2}, {"nested[1]", 0},
      {"['none']", 0}, {"none.deeper", 0}, {"", 0},          {"list[", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(object->count(c.path), c.count) << c.path;
}

// Non-recursive reads collect only direct scalar members; null is skipped and nested objects and
// arrays are left out. Recursive reads descend into them in order. Any text holding
// kAllValuesSeparator is split at it, so "one", separator, "two" gives two values, and a text that
// is just the separator gives two empty strings. A path to a scalar, an empty object, a missing
// member or a malformed path yields nothing.
TEST(ScriptJsonObject, AllValuesJoinsAndSplitsWithTheSeparator) {
  const std::string separator(kAllValuesSeparator);
  // Pins the separator's bytes to the GBK form of that literal, so the JSON cases below can write
  // it inside UTF-8 literals.
  ASSERT_EQ(separator, gbk("[2020年7月20日20时0分0秒]"));
  struct Case {
    const char* json;
    const char* path;
    bool recursive;
    Texts values;
  } cases[] = {
      {R"({"a":"x","b":1.5,"c":true,"d":null,"e":{"f":"deep"},"g":[7,"h"]})",
       "",
       false,
       {"x", "1.5", "true"}},
      {R"({"a":"x","b":1.5,"c":true,"d":null,"e":{"f":"deep"},"g":[7,"h"]})",
       "",
       true,
       {"x", "1.5", "true", "deep", "7", "h"}},
      {R"({"e":{"f":"deep","g":{"h":false}}})", "['e']", false, {"deep"}},
      {R"({"e":{"f":"deep","g":{"h":false}}})", "['e']", true, {"deep", "false"}},
      {R"([1,[2,[3]]])", "", true, {"1", "2", "3"}},
      {R"({"a":"中文"})", "", false, {gbk("中文")}},
      {R"({"a":"one[2020年7月20日20时0分0秒]two","b":"three"})",
       "",
       false,
       {"one", "two", "three"}},
      {R"({"a":"[2020年7月20日20时0分0秒]"})", "", false, {"", ""}},
      {R"({"a":"text"})", "['a']", true, {}},
      {R"({})", "", true, {}},
      {R"({"a":1})", "['missing']", true, {}},
      {R"({"a":1})", "a..b", true, {}},
  };
  for (const Case& c : cases) {
    auto object = holding(c.json);
    // Seeded with a stale entry to show that all_values replaces the vector instead of appending
    // to it.
    Texts values{"left over"};
    EXPECT_EQ(object->all_values(c.path, c.recursive, values),
              static_cast<int32_t>(c.values.size()))
        << c.json << " " << c.path;
    EXPECT_EQ(values, c.values) << c.json << " " << c.path;
  }
}

// Splitting also applies to texts stored with set_value. "left", separator, "right\" becomes two
// values, the trailing backslash survives, and member b adds a third.
TEST(ScriptJsonObject, AllValuesSplitsAStoredTextHoldingTheSeparator) {
  ScriptJsonObject object;
  const std::string separator(kAllValuesSeparator);
  ASSERT_TRUE(object.set_value("['a']", "left" + separator + "right\\", false));
  ASSERT_TRUE(object.set_value("['b']", gbk("尾"), false));
  Texts values;
  // Recursive reading of the root gives 3: two pieces from 'a' and one from 'b'.
  EXPECT_EQ(object.all_values("", true, values), 3);
  EXPECT_EQ(values, (Texts{"left", "right\\", gbk("尾")}));
}

TEST(ScriptJsonObject, TypeCodes) {
  auto object = holding(R"({"n":null,"b":true,"num":3,"o":{},"a":[],"s":"x","deep":{"s":""}})");
  // set_expression stores whatever the script expression evaluates to; here a function, which no
  // JSON can hold, so it must read as kScriptOther.
  ASSERT_TRUE(object->set_expression("['f']", "(function(){ return function(){}; })()"));
  struct Case {
    const char* path;
    ScriptValueType type;
  } cases[] = {
      {"['n']", kScriptNull},     {"['missing']", kScriptNull},    {"['b']", kScriptBool},
      {"['num']", kScriptNumber}, {"['o']", kScriptObject},        {"['a']", kScriptArray},
      {"['s']", kScriptString},   {"deep.s", kScriptString},       {"['f']", kScriptOther},
      {"a..b", kScriptNull},      {"missing.deeper", kScriptNull},
  };
  // Null, missing, below-missing and malformed paths all report kScriptNull, so callers cannot
  // tell them apart by type alone.
  for (const Case& c : cases) EXPECT_EQ(object->type_of(c.path), c.type) << c.path;
}

// resolve_path puts the variable name before the path. Bracket paths are appended directly, and
// bare names are joined with a dot. A path already starting with the variable name is kept as it
// is only when it resolves; "da.a" stays, but "da.missing" is prefixed again to "da.da.missing". A
// member holding 0 exists, while one holding null does not.
TEST(ScriptJsonObject, ResolvePathPrefixesTheVariable) {
  auto object = holding(R"({"a":{"b":1},"data":2,"zero":0,"nothing":null})");
  struct Case {
    const char* path;
    const char* resolved;
    bool exists;
  } cases[] = {
      {"", "da", true},
      {"['a']", "da['a']", true},
      {"[\"a\"]['b']", "da[\"a\"]['b']", true},
      {"a.b", "da.a.b", true},
      {"a", "da.a", true},
      {"zero", "da.zero", true},
      {"nothing", "da.nothing", false},
      {"da", "da", true},
      {"da.a", "da.a", true},
      {"da['a']['b']", "da['a']['b']", true},
      {"data", "da.data", true},  // starts like the variable but names a member
      {"missing", "da.missing", false},
      {"['missing']", "da['missing']", false},
      {"da.missing", "da.da.missing", false},  // prefixed a second time
      {"da['missing']", "da.da['missing']", false},
      {"a..b", "da.a..b", false},
  };
  for (const Case& c : cases) {
    std::string path = c.path;
    // exists must agree with the boolean resolve_path returns for every case.
    EXPECT_EQ(object->resolve_path(path), c.exists) << c.path;
    EXPECT_EQ(path, c.resolved) << c.path;
    EXPECT_EQ(object->exists(c.path), c.exists) << c.path;
  }
}

// The constructor argument replaces "da" as the variable name. Paths may name the variable or
// leave it out: "reply.a" and "a" read the same member.
TEST(ScriptJsonObject, ResolvePathUsesTheObjectsVariableName) {
  ScriptJsonObject object("reply");
  ASSERT_TRUE(object.parse(R"({"a":1})"));
  std::string path = "['a']";
  EXPECT_TRUE(object.resolve_path(path));
  EXPECT_EQ(path, "reply['a']");
  EXPECT_EQ(object.get_text("reply.a"), "1");
  EXPECT_EQ(object.get_text("a"), "1");
}

// Names come in document order, including the empty name and a GBK name. Arrays, strings, empty
// objects and missing members give none, and the stale entry is always replaced.
TEST(ScriptJsonObject, MemberNames) {
  auto object = holding(R"({"top":{"a":1,"b":{"c":2},"名称":3,"":4},"list":[1,2],"s":"ab",)"
                        R"("empty":{}})");
  struct Case {
    const char* path;
    Texts names;
  } cases[] = {
      {"", {"top", "list", "s", "empty"}},
      {"['top']", {"a", "b", gbk("名称"), ""}},
      {"top.b", {"c"}},
      {"['list']", {}},
      {"['s']", {}},
      {"['empty']", {}},
      {"['missing']", {}},
  };
  for (const Case& c : cases) {
    Texts names{"left over"};
    EXPECT_EQ(object->member_names(c.path, names), static_cast<int32_t>(c.names.size())) << c.path;
    EXPECT_EQ(names, c.names) << c.path;
  }
}

// check compares both the success flag and the whole JSON after each step, so a failing call must
// also leave the value untouched. A third argument true parses the value as JSON, and a fourth
// argument true inserts at the front.
TEST(ScriptJsonObject, ElementsAreAddedSetAndRemoved) {
  ScriptJsonObject object;
  const auto check = [&](bool ok, bool expected_ok, const char* json) {
    EXPECT_EQ(ok, expected_ok) << json;
    EXPECT_EQ(object.to_json(), json);
  };
  // Adding to a missing member of an existing object creates a one-element array there.
  check(object.add_element("['list']", "b", false), true, R"({"list":["b"]})");
  check(object.add_element("['list']", "a", false, true), true, R"({"list":["a","b"]})");
  check(object.add_element("list", R"({"k":[1]})", true), true, R"({"list":["a","b",{"k":[1]}]})");
  check(object.add_element("['list']", "3", true, true), true, R"({"list":[3,"a","b",{"k":[1]}]})");
  check(object.set_element(1, "['list']", "A", false), true, R"({"list":[3,"A","b",{"k":[1]}]})");
  // The third argument true makes "null" a JSON null rather than the four-letter text.
  check(object.set_element(0, "['list']", "null", true), true,
        R"({"list":[null,"A","b",{"k":[1]}]})");
  check(object.remove_element(0, "['list']"), true, R"({"list":["A","b",{"k":[1]}]})");
  check(object.remove_element(1, "['list']"), true, R"({"list":["A",{"k":[1]}]})");
  // Paths reach into array elements: list[1].k is the inner array [1], which gains 2.
  check(object.add_element("list[1].k", "2", true), true, R"({"list":["A",{"k":[1,2]}]})");
  // A member that is no array becomes one.
  check(object.set_value("['n']", "5", true), true, R"({"list":["A",{"k":[1,2]}],"n":5})");
  // The number 5 is replaced by a new array holding only "x", not wrapped together with it.
  check(object.add_element("['n']", "x", false), true, R"({"list":["A",{"k":[1,2]}],"n":["x"]})");
  // Failures change nothing.
  check(object.remove_element(0, "['missing']"), false, R"({"list":["A",{"k":[1,2]}],"n":["x"]})");
  check(object.add_element("missing.deeper", "x", false), false,
        R"({"list":["A",{"k":[1,2]}],"n":["x"]})");
  // A malformed JSON element is rejected before anything is added.
  check(object.add_element("['list']", "{oops", true), false,
        R"({"list":["A",{"k":[1,2]}],"n":["x"]})");

  EXPECT_EQ(object.count("['list']"), 2);
  EXPECT_EQ(object.get_element_text(0, "['list']"), "A");
  EXPECT_EQ(object.get_element_text(0, "['list']", true), "\"A\"");
  EXPECT_EQ(object.get_element_text(1, "['list']", true), R"({"k":[1,2]})");
  // get_element_text of number 1 gives "1", converted the same way as get_text.
  EXPECT_EQ(object.get_element_text(0, "list[1].k"), "1");  // numbers read as their text
  // An index past the end reads as empty text in both the plain and JSON forms, with no failure
  // signal.
  EXPECT_EQ(object.get_element_text(5, "['list']"), "");
  EXPECT_EQ(object.get_element_text(5, "['list']", true), "");
}

// get_object and get_element_object return independent copies. Later writes to the source or to
// either copy reach no other, and copies keep working after the source is destroyed.
TEST(ScriptJsonObject, GetObjectGivesIndependentCopies) {
  auto object = holding(R"({"data":{"name":"x","list":[{"id":1},{"id":2}]}})");
  auto data = object->get_object("['data']");
  auto second = object->get_element_object(1, "data.list");
  ASSERT_TRUE(data->has_engine());
  ASSERT_TRUE(second->has_engine());
  EXPECT_EQ(data->to_json(), R"({"name":"x","list":[{"id":1},{"id":2}]})");
  EXPECT_EQ(second->to_json(), R"({"id":2})");

  ASSERT_TRUE(data->set_value("['name']", "changed", false));
  ASSERT_TRUE(second->set_number("['id']", 20));
  ASSERT_TRUE(object->set_value("data.list[0].id", "100", true));
  EXPECT_EQ(object->to_json(), R"({"data":{"name":"x","list":[{"id":100},{"id":2}]}})");
  EXPECT_EQ(data->to_json(), R"({"name":"changed","list":[{"id":1},{"id":2}]})");
  EXPECT_EQ(second->to_json(), R"({"id":20})");

  object.reset();  // the copies outlive the object they came from
  EXPECT_EQ(data->get_text("list[1].id"), "2");

  // A missing path still gives a non-null object with a working engine. It holds null, so
  // exists("") is false and to_json is "null".
  auto missing = data->get_object("['missing']");
  ASSERT_NE(missing, nullptr);
  EXPECT_TRUE(missing->has_engine());
  EXPECT_FALSE(missing->exists(""));
  EXPECT_EQ(missing->to_json(), "null");
  EXPECT_FALSE(data->get_element_object(9, "['list']")->exists(""));
}

// Unlike get_object, copy() gives a second handle on the same value. A write through it is seen by
// the original, and the value outlives the original handle.
TEST(ScriptJsonObject, CopySharesTheEngineAndTheValue) {
  auto object = holding(R"({"a":1})");
  auto shared = object->copy();
  ASSERT_TRUE(shared->has_engine());
  ASSERT_TRUE(shared->set_number("['a']", 2));
  EXPECT_EQ(object->get_number("['a']"), 2);
  object.reset();
  EXPECT_EQ(shared->to_json(), R"({"a":2})");
}

// Two default objects keep separate values: clearing one or writing the other never shows up in
// its neighbour.
TEST(ScriptJsonObject, ObjectsNeverShareTheirVariable) {
  ScriptJsonObject first;
  ScriptJsonObject second;
  ASSERT_TRUE(first.parse(R"({"v":1})"));
  ASSERT_TRUE(second.parse(R"({"v":2})"));
  EXPECT_EQ(first.get_text("['v']"), "1");
  EXPECT_EQ(second.get_text("['v']"), "2");
  ASSERT_TRUE(first.clear());
  ASSERT_TRUE(second.set_value("['w']", "x", false));
  EXPECT_EQ(first.to_json(), "{}");
  EXPECT_EQ(second.to_json(), R"({"v":2,"w":"x"})");
}

// A fresh object per case. Deleting a missing member of an existing object counts as success with
// nothing changed. A missing parent, a malformed path or the empty path fails and leaves the JSON
// as it was.
TEST(ScriptJsonObject, DeleteMember) {
  struct Case {
    const char* path;
    bool result;
    const char* after;
  } cases[] = {
      {"['a']", true, R"({"b":{"c":1,"d":2},"e":[1,2]})"},
      {"b.c", true, R"({"a":1,"b":{"d":2},"e":[1,2]})"},
      {"['missing']", true, R"({"a":1,"b":{"c":1,"d":2},"e":[1,2]})"},
      {"missing.deeper", false, R"({"a":1,"b":{"c":1,"d":2},"e":[1,2]})"},
      {"", false, R"({"a":1,"b":{"c":1,"d":2},"e":[1,2]})"},  // the variable stays
      {"a..b", false, R"({"a":1,"b":{"c":1,"d":2},"e":[1,2]})"},
  };
  for (const Case& c : cases) {
    auto object = holding(R"({"a":1,"b":{"c":1,"d":2},"e":[1,2]})");
    EXPECT_EQ(object->delete_member(c.path), c.result) << c.path;
    EXPECT_EQ(object->to_json(), c.after) << c.path;
  }
}

// get_number returns the stored double exactly. get_text uses script number text, the shortest
// form that reads back the same: 1/3 gives 16 digits, and 1e300 gives "1e+300". 9007199254740993
// is 2^53+1, which no double holds, so the literal is already 9007199254740992. Infinities read as
// text but are written to JSON as null.
TEST(ScriptJsonObject, NumbersRoundTrip) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    double number;
    const char* text;
    const char* json;
  } cases[] = {
      {0, "0", "0"},
      {1, "1", "1"},
      {-5, "-5", "-5"},
      {1.5, "1.5", "1.5"},
      {0.1, "0.1", "0.1"},
      {1.0 / 3, "0.3333333333333333", "0.3333333333333333"},
      {1e300, "1e+300", "1e+300"},
      {-1e-300, "-1e-300", "-1e-300"},
      {9007199254740993.0, "9007199254740992", "9007199254740992"},
      {123456789012, "123456789012", "123456789012"},
      {kInf, "Infinity", "null"},
      {-kInf, "-Infinity", "null"},
  };
  for (const Case& c : cases) {
    ScriptJsonObject object;
    ASSERT_TRUE(object.set_number("['n']", c.number)) << c.text;
    EXPECT_EQ(object.get_number("['n']"), c.number) << c.text;
    EXPECT_EQ(object.get_text("['n']"), c.text);
    EXPECT_EQ(object.get_json("['n']"), c.json);
    EXPECT_EQ(object.type_of("['n']"), kScriptNumber) << c.text;
  }
  ScriptJsonObject object;
  // NaN can be stored, and its text is "NaN", but get_number cannot return it.
  ASSERT_TRUE(object.set_number("['n']", std::nan("")));
  EXPECT_EQ(object.get_text("['n']"), "NaN");
  EXPECT_EQ(object.get_number("['n']"), 0);  // NaN reads as 0
  // A stored string converts when read as a number: "12.5" gives 12.5, and non-numeric text gives
  // 0.
  ASSERT_TRUE(object.set_value("['t']", "12.5", false));
  EXPECT_EQ(object.get_number("['t']"), 12.5);  // a numeric text converts
  ASSERT_TRUE(object.set_value("['t']", "abc", false));
  EXPECT_EQ(object.get_number("['t']"), 0);
}

// With the last argument true, the value is parsed and merged into an existing object at the path.
// For example, {x:1,y:"s",l:[1]} merged with {y:"t",z:true,l:[2,3]} keeps x, overwrites y,
// concatenates l into [1,2,3] and adds z at the end. An object member is not replaced by a flat
// string, and an empty value leaves an object alone but creates {} at a missing member. A target
// that is an array is replaced, "1+1" is evaluated to 2, and failures change nothing.
TEST(ScriptJsonObject, SetValueMergesJsonIntoAnObject) {
  struct Case {
    const char* before;
    const char* path;
    const char* value;
    bool ok;
    const char* after;
  } cases[] = {
      {R"({"a":{"x":1,"y":"s","l":[1]},"n":1})", "",
       R"({"a":{"y":"t","z":true,"l":[2,3]},"n":2,"m":[1]})", true,
       R"({"a":{"x":1,"y":"t","l":[1,2,3],"z":true},"n":2,"m":[1]})"},
      {R"({"a":{"x":1}})", "['a']", "", true, R"({"a":{"x":1}})"},
      {R"({"a":{"x":null}})", "['a']", R"({"x":{"y":1}})", true, R"({"a":{"x":{"y":1}}})"},
      {R"({"a":{"x":{"y":1}}})", "['a']", R"({"x":"flat"})", true, R"({"a":{"x":{"y":1}}})"},
      {R"({"a":[1]})", "['a']", "[2]", true, R"({"a":[2]})"},  // only objects merge
      {R"({"a":"s"})", "['a']", R"({"k":1})", true, R"({"a":{"k":1}})"},
      {R"({"a":1})", "['b']", "", true, R"({"a":1,"b":{}})"},
      {R"({"a":1})", "['b']", R"([1,{"c":null}])", true, R"({"a":1,"b":[1,{"c":null}]})"},
      {R"({"a":1})", "['b']", "1+1", true, R"({"a":1,"b":2})"},
      {R"({"a":1})", "['b']", "{oops", false, R"({"a":1})"},
      {R"({"a":1})", "missing.b", "1", false, R"({"a":1})"},
  };
  for (const Case& c : cases) {
    auto object = holding(c.before);
    EXPECT_EQ(object->set_value(c.path, c.value, true), c.ok) << c.before << " <- " << c.value;
    EXPECT_EQ(object->to_json(), c.after) << c.before << " <- " << c.value;
  }
}

// When the expression yields a string, that string is evaluated again: '1+2' stores 3, and '"t"'
// stores the string t. A throw of any kind, including an error object whose getters throw, or a
// syntax or reference error, returns false and leaves the member absent.
TEST(ScriptJsonObject, SetExpressionStoresTheEvaluatedValue) {
  struct Case {
    const char* expression;
    bool ok;
    const char* json;
  } cases[] = {
      {"'1+2'", true, "3"},
      {"[1,2].length", true, "2"},
      {"'\"t\"'", true, "\"t\""},
      {"(function(){ return {k: 'v'}; })()", true, R"({"k":"v"})"},
      {"(function(){throw new Error('x')})()", false, ""},
      {"(function(){throw 5})()", false, ""},
      {"(function(){throw {get message(){ throw 1; }, get name(){ throw 2; }}})()", false, ""},
      {"'('", false, ""},
      {"undefined_name", false, ""},
      {")", false, ""},
  };
  for (const Case& c : cases) {
    ScriptJsonObject object;
    EXPECT_EQ(object.set_expression("['v']", c.expression), c.ok) << c.expression;
    EXPECT_EQ(object.get_json("['v']"), c.json) << c.expression;
    // Whatever the expression did, the object goes on working.
    EXPECT_TRUE(object.has_engine());
    ASSERT_TRUE(object.set_value("['w']", "still", false)) << c.expression;
    EXPECT_EQ(object.get_text("['w']"), "still");
    EXPECT_TRUE(object.parse(R"({"after":1})")) << c.expression;
    EXPECT_EQ(object.get_number("['after']"), 1);
  }
}

// Each malformed or failing path, including the call expression "n.toString()()", gives a neutral
// result: empty text, 0, kScriptNull, an empty list or false. None of these calls throws or
// changes the value.
TEST(ScriptJsonObject, ScriptErrorsReadAsNeutralResults) {
  const char* paths[] = {"a..b", "(", "missing.deeper", "['n'", "list[", "]", "n.toString()()"};
  for (const char* path : paths) {
    auto object = holding(R"({"n":1,"list":[1],"s":"x"})");
    // Seeded so the test shows that member_names and all_values empty the list even on failure.
    Texts texts{"left over"};
    EXPECT_FALSE(object->exists(path)) << path;
    EXPECT_EQ(object->get_text(path), "") << path;
    EXPECT_EQ(object->get_text(path, true), "") << path;
    EXPECT_EQ(object->get_json(path), "") << path;
    EXPECT_EQ(object->get_number(path), 0) << path;
    EXPECT_EQ(object->count(path), 0) << path;
    EXPECT_EQ(object->type_of(path), kScriptNull) << path;
    EXPECT_EQ(object->member_names(path, texts), 0) << path;
    EXPECT_TRUE(texts.empty()) << path;
    texts = {"left over"};
    EXPECT_EQ(object->all_values(path, true, texts), 0) << path;
    EXPECT_TRUE(texts.empty()) << path;
    EXPECT_EQ(object->get_element_text(0, path), "") << path;
    // The writes go to a member below the bad path, so they must fail because the path cannot be
    // resolved.
    EXPECT_FALSE(object->set_value(std::string(path) + ".x", "v", false)) << path;
    EXPECT_FALSE(object->set_expression(std::string(path) + ".x", "1")) << path;
    EXPECT_FALSE(object->set_number(std::string(path) + ".x", 1)) << path;
    EXPECT_FALSE(object->remove_element(0, path)) << path;
    EXPECT_FALSE(object->set_element(0, std::string(path) + ".x", "1", true)) << path;
    EXPECT_FALSE(object->get_object(path)->exists("")) << path;
    EXPECT_EQ(object->to_json(), R"({"n":1,"list":[1],"s":"x"})") << path;
  }
  // Reading a member that is null or missing as text fails too.
  auto object = holding(R"({"n":null})");
  EXPECT_EQ(object->get_text("['n']"), "");
  EXPECT_EQ(object->get_text("['missing']"), "");
  EXPECT_EQ(object->get_json("['missing']"), "");
  // get_json tells the two apart: a null member gives "null", while a missing one gives empty
  // text.
  EXPECT_EQ(object->get_json("['n']"), "null");
}

// parse accepts only strict JSON, with either value of as_literal. Assignments, script
// expressions, object literals with bare or single-quoted keys, trailing commas, comments, empty
// text and even "null" all return false. The last case would hang the test if the text were ever
// run.
TEST(ScriptJsonObject, ParseNeverRunsScript) {
  const char* scripts[] = {
      "this.x = 1",
      "da = {\"a\":1}",
      "(function(){ return {\"a\":1}; })()",
      "{a:1}",
      "{'a':1}",
      "'text'",
      "[1,2,]",
      "{\"a\":1} // comment",
      "new Date()",
      "",
      "   ",
      "null",
      "(function(){ while(true){} })()",  // last: run as script it would never return
  };
  for (const bool as_literal : {false, true}) {
    for (const char* script : scripts) {
      ScriptJsonObject object;
      ScriptError error;
      EXPECT_FALSE(object.parse(script, as_literal, &error)) << script;
      // After a failed parse the variable holds null, not the previous value or a partial result.
      EXPECT_FALSE(object.exists("")) << script;  // the variable holds null
      EXPECT_EQ(object.to_json(), "null") << script;
      // The same object must parse valid JSON right after a failure, so a rejected text does not
      // leave the engine broken.
      ASSERT_TRUE(object.parse(R"({"ok":true})", as_literal)) << script;
      EXPECT_EQ(object.get_text("['ok']"), "true");
    }
  }
}

TEST(ScriptJsonObject, ParseAcceptsJsonOfEveryKind) {
  struct Case {
    std::string text;
    const char* json;
  } cases[] = {
      {R"({"a":[1,{"b":null}],"c":"d"})", R"({"a":[1,{"b":null}],"c":"d"})"},
      {" \r\n\t{ \"a\" : 1 }\n ", R"({"a":1})"},
      {"[]", "[]"},
      {"0", "0"},
      {"\"s\"", "\"s\""},
      {"false", "false"},
      {gbk(R"({"名":"中文"})"), R"({"名":"中文"})"},
      {R"({"e":"\u00e9\t\\\/"})", R"({"e":"é\t\\/"})"},
  };
  for (const Case& c : cases) {
    ScriptJsonObject object;
    ScriptError error;
    // Preset so the test shows that a successful parse resets the error number and description.
    error.number = 99;
    error.description = "left over";
    EXPECT_TRUE(object.parse(c.text, false, &error)) << c.text;
    EXPECT_EQ(object.to_json(), gbk(c.json)) << c.text;
    EXPECT_EQ(error.number, 0) << c.text;
    EXPECT_EQ(error.description, "") << c.text;
  }
}

// Depths up to 990 parse; deeper input fails with a filled error record instead of crashing. In
// the parsed case, count("") is 1 because the outer array holds one element.
TEST(ScriptJsonObject, DeepNestingParsesOrFailsCleanly) {
  for (const size_t depth : {size_t{50}, size_t{500}, size_t{990}, size_t{1200}, size_t{50000}}) {
    ScriptJsonObject object;
    const std::string nested = std::string(depth, '[') + std::string(depth, ']');
    ScriptError error;
    const bool parsed = object.parse(nested, false, &error);
    if (depth <= 990) {
      ASSERT_TRUE(parsed) << depth;
      EXPECT_EQ(object.count(""), 1);
    } else {
      EXPECT_FALSE(parsed);
      EXPECT_NE(error.number, 0);
      EXPECT_FALSE(error.description.empty());
    }
    // Reading a deep value fails or succeeds; it never brings the engine down.
    const std::string json = object.to_json();
    // to_json of a deep value may succeed, fail with empty text, or give "null" after a failed
    // parse.
    EXPECT_TRUE(json.empty() || json == nested || json == "null") << depth;
    EXPECT_EQ(object.get_text(""), "") << depth;  // nested empty arrays read as ""
    Texts values;
    // Nested empty arrays hold no scalar, so even a recursive walk finds no values.
    EXPECT_EQ(object.all_values("", true, values), 0) << depth;
    ASSERT_TRUE(object.parse(R"({"after":"deep"})")) << depth;
    EXPECT_EQ(object.get_text("['after']"), "deep");
  }
}

// line and column are 1-based, and the column counts characters, not bytes. In {"名字":值} the
// unquoted 值 is the seventh character, though its GBK byte offset is larger. CR LF counts as one
// line break, and text holds the offending line without its ending. For "this.x = 1" the error is
// at column 2, the h, since the t alone could still begin true.
TEST(ScriptJsonObject, ParseFillsTheErrorRecord) {
  struct Case {
    std::string text;
    int32_t line;
    int32_t column;
    std::string line_text;
  } cases[] = {
      {R"({"a":1,})", 1, 8, R"({"a":1,})"},
      {"{\n \"a\": x}", 2, 7, " \"a\": x}"},
      {"{\r\n\"a\":1,\r\n\"b\":}\r\n", 3, 5, "\"b\":}"},
      {gbk(R"({"名字":值})"), 1, 7, gbk(R"({"名字":值})")},
      {"this.x = 1", 1, 2, "this.x = 1"},
  };
  for (const Case& c : cases) {
    ScriptJsonObject object;
    ScriptError error;
    EXPECT_FALSE(object.parse(c.text, false, &error)) << c.text;
    EXPECT_NE(error.number, 0) << c.text;
    EXPECT_EQ(error.source, "SyntaxError") << c.text;
    EXPECT_FALSE(error.description.empty()) << c.text;
    EXPECT_EQ(error.line, c.line) << c.text;
    EXPECT_EQ(error.column, c.column) << c.text;
    EXPECT_EQ(error.text, c.line_text) << c.text;
    EXPECT_EQ(error.help_file, "");
    EXPECT_EQ(error.help_context, 0);
  }
}

// clear resets the value to an empty object, not null, so members read as missing afterwards. init
// starts over with the same empty object.
TEST(ScriptJsonObject, ClearEmptiesTheValue) {
  auto object = holding(R"({"a":[1,2]})");
  EXPECT_TRUE(object->clear());
  EXPECT_EQ(object->to_json(), "{}");
  EXPECT_EQ(object->count("['a']"), 0);
  EXPECT_TRUE(object->init());  // a fresh engine starts empty as well
  EXPECT_EQ(object->to_json(), "{}");
}

}  // namespace
}  // namespace livekeep
