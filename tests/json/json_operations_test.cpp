// The rest of the operation table: structure edits, copies, getters, sorting,
// merging and swapping, through documents and views.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/json_document.h"

namespace livekeep {
namespace {

// Uses EXPECT rather than ASSERT because the helper returns a value. A bad fixture is reported
// while the test continues with an empty document.
JsonDocument parsed(const char* text) {
  JsonDocument doc;
  EXPECT_TRUE(doc.parse(text)) << text;
  return doc;
}

TEST(JsonOperations, RemovesMembersAndElements) {
  JsonDocument doc = parsed(R"({"a":1,"b":[1,2,3],"c":{"x":1},"d":4})");
  EXPECT_TRUE(doc.remove_member("", "c"));
  EXPECT_FALSE(doc.remove_member("", "c"));
  EXPECT_FALSE(doc.remove_member("a", "x"));  // "a" is a number
  EXPECT_TRUE(doc.remove_element("b", 1));
  // After the removal b has two elements, so index 2 is past the end; negative indexes also fail.
  EXPECT_FALSE(doc.remove_element("b", 2));
  EXPECT_FALSE(doc.remove_element("b", -1));
  EXPECT_EQ(doc.to_text(), R"({"a":1,"b":[1,3],"d":4})");
  // A bracket index on an object picks the member at that position, here a, b and then d.
  EXPECT_EQ(doc.get_text("[2]"), "4");      // later members moved up
  EXPECT_TRUE(doc.set_text("c", "again"));  // a removed key can come back, at the end
  EXPECT_EQ(doc.to_text(), R"({"a":1,"b":[1,3],"d":4,"c":"again"})");
  // empty_at turns the member into null instead of removing it.
  EXPECT_TRUE(doc.empty_at("b"));
  EXPECT_EQ(doc.kind_of("b"), kJsonNull);
}

TEST(JsonOperations, TextsOutgrowAndReuseTheirNodes) {
  JsonDocument doc = parsed(R"({"k":"ab","n":12})");
  const std::string long_text(300, 'x');
  const struct {
    const char* path;
    std::string text;
  } steps[] = {{"k", long_text}, {"k", "c"}, {"k", long_text + "y"}, {"n", long_text}, {"n", ""}};
  for (const auto& step : steps) {
    EXPECT_TRUE(doc.set_text(step.path, step.text));
    EXPECT_EQ(doc.get_text(step.path), step.text);
  }
  // set_int turns n back into a number, which to_text then writes unquoted.
  doc.set_int("n", 5);
  EXPECT_EQ(doc.get_text("n"), "5");
  EXPECT_EQ(doc.to_text(), "{\"k\":\"" + long_text + "y\",\"n\":5}");
}

TEST(JsonOperations, NewNodesHoldDefaults) {
  struct Case {
    JsonKind kind;
    const char* text;
  } cases[] = {{kJsonNull, "null"},  {kJsonDouble, "0"},     {kJsonInteger, "0"},
               {kJsonBool, "false"}, {kJsonString, R"("")"}, {kJsonArray, "[]"},
               {kJsonObject, "{}"}};
  for (const Case& c : cases) {
    JsonDocument doc;
    ASSERT_TRUE(doc.set_root_node(JsonNodeOps::new_node(c.kind)));
    EXPECT_EQ(doc.kind_of(""), c.kind);
    EXPECT_EQ(doc.to_text(), c.text);
    JsonDocument holder;
    // add_member gives a new member of each kind the same default.
    holder.add_member("", "m", c.kind);
    EXPECT_EQ(holder.to_text("m"), c.text);
  }
  JsonDocument doc;
  // A null node pointer is refused as a root.
  EXPECT_FALSE(doc.set_root_node(JsonNodePtr()));
}

TEST(JsonOperations, AddsAndInsertsMembers) {
  JsonDocument doc = parsed(R"({"a":1,"b":2})");
  // add_member returns a view of the new node, so filling it through the view changes doc.
  JsonNodeView added = doc.add_member("", "c", kJsonArray);
  ASSERT_FALSE(added.empty());
  added.append_new("", kJsonInteger);
  EXPECT_EQ(doc.to_text(), R"({"a":1,"b":2,"c":[0]})");
  doc.add_member("", "a", kJsonString);  // replaces in place
  EXPECT_EQ(doc.to_text(), R"({"a":"","b":2,"c":[0]})");
  // insert_member takes a position among the existing members: 1 places x after a, and 0 places y
  // first. With five members, 9 is past the end, so it yields an empty view and adds nothing.
  EXPECT_FALSE(doc.insert_member("", 1, "x", kJsonNull).empty());
  EXPECT_FALSE(doc.insert_member("", 0, "y", kJsonBool).empty());
  EXPECT_TRUE(doc.insert_member("", 9, "z", kJsonNull).empty());
  EXPECT_EQ(doc.to_text(), R"({"y":false,"a":"","x":null,"b":2,"c":[0]})");
  EXPECT_EQ(doc.get_text("y"), "false");
  // Position 2 is x, whose null value reads as empty text.
  EXPECT_EQ(doc.get_text("[2]"), "");
  EXPECT_EQ(doc.kind_of("x"), kJsonNull);
  EXPECT_EQ(doc.key_of("[3]"), "b");
  // Array elements and the root have no key, so key_of gives an empty string.
  EXPECT_EQ(doc.key_of("c[0]"), "");
  EXPECT_EQ(doc.key_of(""), "");
}

TEST(JsonOperations, ViewsReadAndWriteInPlace) {
  JsonDocument doc = parsed(R"({"room":{"owner":{"nickname":"n"}},"list":[10,20]})");
  // The view points into doc's tree, so the set_text through it below changes doc itself.
  JsonNodeView room = doc.member_view("", "room");
  ASSERT_FALSE(room.empty());
  EXPECT_EQ(room.get_text("owner.nickname"), "n");
  EXPECT_TRUE(room.set_text("owner.id", "7"));
  EXPECT_EQ(doc.get_text("room.owner.id"), "7");
  EXPECT_EQ(doc.element_view("list", 1).get_text(""), "20");
  EXPECT_TRUE(doc.element_view("list", 2).empty());
  EXPECT_EQ(doc.element_view("", 1).count(""), 2);  // the member at position 1
  EXPECT_TRUE(doc.member_view("list", "x").empty());
  // The parent of the nickname path is the owner object, which now also holds id.
  JsonNodeView parent = doc.parent_of("room.owner.nickname");
  EXPECT_EQ(parent.get_text("id"), "7");
  EXPECT_TRUE(doc.parent_of("").empty());
  EXPECT_TRUE(room.parent_of("").empty());  // a view's own node is its root
  // node_view creates every missing segment and pads the array with null up to index 1.
  JsonNodeView built = doc.node_view("new.deep[1]");
  EXPECT_FALSE(built.empty());
  EXPECT_EQ(doc.to_text("new"), R"({"deep":[null,null]})");
  EXPECT_TRUE(doc.path_exists("room.owner"));
  EXPECT_FALSE(doc.path_exists("room.nobody"));
  // path_exists is false for the empty path even though the root exists.
  EXPECT_FALSE(doc.path_exists(""));
  // copy returns a view that shares the root node, as the pointer equality shows.
  JsonNodeView handle = doc.copy();
  EXPECT_EQ(handle.root_node(), doc.root_node());
  std::vector<JsonNodeView> kids;
  EXPECT_EQ(doc.children("list", kids), 2);
  EXPECT_EQ(kids[0].get_text(""), "10");
  // A scalar has no children; the call returns 0 and also clears the two views left in kids.
  EXPECT_EQ(doc.children("room.owner.id", kids), 0);
  EXPECT_TRUE(kids.empty());
}

TEST(JsonOperations, CopiesAreDeepAndRenumbered) {
  // The number texts 1.50 and 007 are written back as 1.5 and 7 in every copy.
  JsonDocument source = parsed(R"({"n":1.50,"i":007,"s":"x","a":[{"k":true}]})");
  JsonDocument doc;
  doc.create();
  EXPECT_TRUE(doc.set_copy("copy", source));
  EXPECT_TRUE(doc.set_member_copy("m", "inner", source));
  EXPECT_TRUE(doc.put_member_copy("m", "again", source));
  EXPECT_TRUE(doc.append_copy("list", source));
  // The list holds one element here, so setting index 2 pads index 1 with null.
  EXPECT_TRUE(doc.set_element_copy("list", 2, source));
  EXPECT_TRUE(doc.set_element_copy("list", 0, parsed("[5]")));
  const char* copied = R"({"n":1.5,"i":7,"s":"x","a":[{"k":true}]})";
  EXPECT_EQ(doc.to_text("copy"), copied);
  EXPECT_EQ(doc.to_text("m.inner"), copied);
  EXPECT_EQ(doc.to_text("m.again"), copied);
  EXPECT_EQ(doc.to_text("list[1]"), "null");
  EXPECT_EQ(doc.to_text("list[2]"), copied);
  EXPECT_EQ(doc.to_text("list[0]"), "[5]");
  // Changing the copy leaves the source alone.
  doc.set_text("copy.a[0].k", "changed");
  EXPECT_EQ(source.get_text("a[0].k"), "true");
  // Copying a document into its own subtree and a subtree over its root.
  EXPECT_TRUE(doc.set_copy("copy.self", doc.view()));
  EXPECT_EQ(doc.get_text("copy.self.copy.s"), "x");
  // Replacing the root with its own member m leaves m's members, such as inner, at the top level.
  EXPECT_TRUE(doc.set_copy("", doc.member_view("", "m")));
  EXPECT_EQ(doc.to_text("inner.s"), R"("x")");
  JsonDocument empty;
  // An empty document has no root to copy, and a negative element index is refused.
  EXPECT_FALSE(doc.set_copy("x", empty));
  EXPECT_FALSE(doc.set_element_copy("list", -1, source));
}

TEST(JsonOperations, ArraysGrowAndInsert) {
  JsonDocument doc;
  doc.create();
  // append_new creates the array at a on first use and returns a view of the new element, which
  // set_int with an empty path writes.
  for (int i = 0; i < 20; ++i) doc.append_new("a", kJsonInteger).set_int("", i);
  EXPECT_EQ(doc.count("a"), 20);
  EXPECT_EQ(doc.get_text("a[19]"), "19");
  // insert_new accepts positions from 0 to the current count. 21 appends to the 21 elements then
  // present, and 23 exceeds the 22 that follow, so it fails.
  EXPECT_FALSE(doc.insert_new("a", 0, kJsonString).empty());
  EXPECT_FALSE(doc.insert_new("a", 21, kJsonNull).empty());
  EXPECT_TRUE(doc.insert_new("a", 23, kJsonNull).empty());
  EXPECT_EQ(doc.kind_of("a[0]"), kJsonString);
  EXPECT_EQ(doc.get_text("a[1]"), "0");
  EXPECT_EQ(doc.kind_of("a[21]"), kJsonNull);
  // make_array and make_object replace the contents with an empty container; 3 and -1 both leave
  // it empty.
  EXPECT_TRUE(doc.make_array("a", 3));
  EXPECT_EQ(doc.to_text("a"), "[]");
  EXPECT_TRUE(doc.make_object("a", -1));
  EXPECT_EQ(doc.to_text("a"), "{}");
}

TEST(JsonOperations, SettersAndGetters) {
  JsonDocument doc;
  doc.create();
  doc.set_bool("b", true);
  doc.set_double("d", 2.5);
  doc.set_double("tiny", 1e-9);
  doc.set_int64("big", 7345678901234567890);
  doc.set_int("i", -7);
  doc.set_text("s", "42abc");
  doc.set_text("f", "3.75");
  doc.set_null("z");
  EXPECT_EQ(
      doc.to_text(),
      R"({"b":true,"d":2.5,"tiny":1e-09,"big":7345678901234567890,"i":-7,"s":"42abc","f":"3.75","z":null})");
  // Each row lists what every getter gives for one member. A bool reads as 1; doubles truncate
  // toward zero, and 1e-9 is not truthy while 2.5 is. Strings are not truthy but yield their
  // leading number, so 42abc gives 42 and 3.75 gives 3 as an integer. Null and missing give 0, and
  // number_text_of is empty for strings, null and missing.
  struct Case {
    const char* path;
    bool truthy;
    double as_double;
    int64_t as_int64;
    int32_t as_int;
    const char* number_text;
  } cases[] = {
      {"b", true, 1, 1, 1, "true"},
      {"d", true, 2.5, 2, 2, "2.5"},
      {"tiny", false, 1e-9, 0, 0, "1e-09"},
      {"big", true, 7345678901234567890.0, 7345678901234567890,
       static_cast<int32_t>(7345678901234567890 & 0xFFFFFFFF), "7345678901234567890"},
      {"i", true, -7, -7, -7, "-7"},
      {"s", false, 42, 42, 42, ""},
      {"f", false, 3.75, 3, 3, ""},
      {"z", false, 0, 0, 0, ""},
      {"missing", false, 0, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(doc.is_truthy(c.path), c.truthy);
    EXPECT_EQ(doc.get_double(c.path), c.as_double);
    EXPECT_EQ(doc.get_int64(c.path), c.as_int64);
    EXPECT_EQ(doc.get_int(c.path), c.as_int);
    EXPECT_EQ(doc.number_text_of(c.path), c.number_text);
  }
  // A double out of range, by contrast, clamps to each integer type's maximum.
  doc.set_double("huge", 1e300);
  EXPECT_EQ(doc.get_int("huge"), INT32_MAX);
  EXPECT_EQ(doc.get_int64("huge"), INT64_MAX);
}

// Returning a negative value puts a first, so larger numbers come first; each call increments the
// int behind context.
int by_number_descending(const JsonNodeView& a, const JsonNodeView& b, void* context) {
  ++*static_cast<int*>(context);
  const double x = a.get_double(""), y = b.get_double("");
  return x > y ? -1 : (x < y ? 1 : 0);
}

// A comparator that contradicts itself; the heap sort must still finish and keep all five
// elements.
int always_less(const JsonNodeView&, const JsonNodeView&, void*) {
  return -1;
}

TEST(JsonOperations, Sorting) {
  JsonDocument doc = parsed(R"({"b":1,"C":2,"a":3,"A":4})");
  EXPECT_TRUE(doc.sort_members(""));
  // The default order compares keys byte by byte, so upper-case letters sort first.
  EXPECT_EQ(doc.to_text(), R"({"A":4,"C":2,"a":3,"b":1})");
  EXPECT_TRUE(doc.sort_members("", true));
  // true reverses the order.
  EXPECT_EQ(doc.to_text(), R"({"b":1,"a":3,"C":2,"A":4})");
  EXPECT_TRUE(doc.sort_members("", false, true));
  // The third argument ignores case. a and A tie, and a stays ahead of A as it was after the
  // previous pass.
  EXPECT_EQ(doc.to_text(), R"({"a":3,"A":4,"b":1,"C":2})");
  EXPECT_EQ(doc.get_text("C"), "2");  // lookup unaffected
  // a holds a number, so there is nothing to sort.
  EXPECT_FALSE(doc.sort_members("a"));

  JsonDocument list = parsed("[3,1,2,5,4]");
  int calls = 0;
  EXPECT_TRUE(list.sort_with("", by_number_descending, &calls));
  EXPECT_EQ(list.to_text(), "[5,4,3,2,1]");
  EXPECT_GT(calls, 0);
  EXPECT_TRUE(list.sort_with("", by_number_descending, &calls, JsonSortAlgorithm::kHeap));
  EXPECT_EQ(list.to_text(), "[5,4,3,2,1]");
  EXPECT_TRUE(list.sort_with("", always_less, nullptr, JsonSortAlgorithm::kHeap));
  EXPECT_EQ(list.count(""), 5);
  // A null comparator is refused.
  EXPECT_FALSE(list.sort_with("", nullptr, nullptr));
}

TEST(JsonOperations, MergesText) {
  // Without add_missing only keys already present are updated, recursing into nested objects; with
  // it, z and n are added too. A kind clash at the target (array onto an object, object onto an
  // array) fails and leaves the document unchanged, as does text that does not parse. A scalar
  // member, though, is simply replaced.
  struct Case {
    const char* before;
    const char* path;
    const char* text;
    bool add_missing;
    bool result;
    const char* after;
  } cases[] = {
      {R"({"a":1,"o":{"x":1,"y":2}})", "", R"({"a":2,"o":{"y":3,"z":4},"n":5})", false, true,
       R"({"a":2,"o":{"x":1,"y":3}})"},
      {R"({"a":1,"o":{"x":1,"y":2}})", "", R"({"a":2,"o":{"y":3,"z":4},"n":5})", true, true,
       R"({"a":2,"o":{"x":1,"y":3,"z":4},"n":5})"},
      {R"({"a":1})", "a", "[1,2]", false, true, R"({"a":[1,2]})"},
      {R"([1])", "", "{}", false, false, "[1]"},
      {R"([{"a":1}])", "[0]", "[2]", false, false, R"([{"a":1}])"},
      {R"({"a":1})", "", "[1", false, false, R"({"a":1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    JsonDocument doc = parsed(c.before);
    EXPECT_EQ(doc.merge_text(c.path, c.text, 1, c.add_missing), c.result);
    EXPECT_EQ(doc.to_text(), c.after);
  }
}

TEST(JsonOperations, MergesObjectsAndAppendsArrays) {
  JsonDocument doc = parsed(R"({"o":{"a":1,"b":2},"l":[1]})");
  // b's number is replaced by the object and c is added; a non-object source is refused.
  EXPECT_TRUE(doc.merge_object("o", parsed(R"({"b":{"deep":1},"c":3})")));
  EXPECT_FALSE(doc.merge_object("o", parsed("[1]")));
  // Each element of the source array is appended to l; an object source is refused.
  EXPECT_TRUE(doc.append_all("l", parsed(R"([2,{"x":3}])")));
  EXPECT_FALSE(doc.append_all("l", parsed("{}")));
  EXPECT_TRUE(doc.merge_object("o", doc.member_view("", "o")));  // merging with itself
  EXPECT_EQ(doc.to_text(), R"({"o":{"a":1,"b":{"deep":1},"c":3},"l":[1,2,{"x":3}]})");
}

TEST(JsonOperations, SwapsContents) {
  JsonDocument doc = parsed(R"({"a":[1,{"k":2}],"b":"x"})");
  JsonDocument other = parsed(R"({"o":true})");
  // a's value and the other document's whole root change places, so other now holds the array.
  EXPECT_TRUE(doc.swap_with("a", other));
  EXPECT_EQ(doc.to_text(), R"({"a":{"o":true},"b":"x"})");
  EXPECT_EQ(other.to_text(), R"([1,{"k":2}])");
  EXPECT_EQ(other.parent_of("[1].k").get_text("k"), "2");  // parents follow the swap
  EXPECT_EQ(doc.key_of("a.o"), "o");
  // Swapping a node with a tree that contains it, or the root with one of its members, is refused.
  EXPECT_FALSE(doc.swap_with("a", doc.view()));  // one inside the other
  EXPECT_FALSE(doc.swap_with("", doc.member_view("", "a")));
  EXPECT_FALSE(doc.swap_with("missing", other));
  // Two sibling members of one document can swap.
  EXPECT_TRUE(doc.swap_with("b", doc.member_view("", "a")));
  EXPECT_EQ(doc.to_text(), R"({"a":"x","b":{"o":true}})");
}

TEST(JsonOperations, MovedDocumentKeepsItsTree) {
  JsonDocument doc = parsed(R"({"a":1})");
  JsonDocument moved(std::move(doc));
  EXPECT_EQ(moved.get_text("a"), "1");
  EXPECT_FALSE(doc.has_root());  // NOLINT(bugprone-use-after-move): a moved-from document is empty
  doc = std::move(moved);
  EXPECT_EQ(doc.get_text("a"), "1");
  // destroy also releases the tree and leaves no root.
  doc.destroy();
  EXPECT_FALSE(doc.has_root());
}

}  // namespace
}  // namespace livekeep
