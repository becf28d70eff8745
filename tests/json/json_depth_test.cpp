// Untrusted nesting: the deepest documents the parser takes are read, copied,
// written and released without recursion, and anything deeper is refused at
// once instead of building a tree millions of levels deep.
#include <gtest/gtest.h>

#include <string>

#include "json/json_document.h"

namespace livekeep {
namespace {

constexpr size_t kLevels = kJsonMaxDepth;

std::string nested_arrays(size_t levels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

std::string nested_objects(size_t levels) {
  std::string text;
  text.reserve(levels * 6 + 2);
  for (size_t i = 0; i < levels; ++i) text += "{\"a\":";
  text += "1";
  text.append(levels, '}');
  return text;
}

TEST(JsonDepth, DeepestNestedArrays) {
  const std::string text = nested_arrays(kLevels);
  JsonDocument doc;
  ASSERT_TRUE(doc.parse(text));
  EXPECT_EQ(doc.count(""), 1);
  EXPECT_EQ(doc.kind_of("[0][0][0]"), kJsonArray);
  EXPECT_EQ(doc.to_text(), text);
  EXPECT_EQ(doc.to_text("", true), text);

  JsonDocument copy;
  copy.create();
  ASSERT_TRUE(copy.set_copy("", doc));
  EXPECT_EQ(copy.to_text(), text);
  doc.clear();  // releases iteratively
  EXPECT_FALSE(doc.has_root());
}

TEST(JsonDepth, DeepestNestedObjects) {
  const std::string text = nested_objects(kLevels);
  JsonDocument doc;
  ASSERT_TRUE(doc.parse(text));
  EXPECT_EQ(doc.get_text("a.a.a"), "");
  std::string path;
  for (int i = 0; i < 1000; ++i) path += "a.";
  EXPECT_EQ(doc.kind_of(path), kJsonObject);
  EXPECT_EQ(doc.to_text(), text);

  JsonDocument other;
  ASSERT_TRUE(other.append_copy("list", doc));
  EXPECT_EQ(other.to_text("list[0]"), text);
  EXPECT_TRUE(other.merge_text("list[0]", text));
  EXPECT_TRUE(other.swap_with("list[0]", doc));
  // The destructors release both trees.
}

TEST(JsonDepth, UnclosedDeepTextFailsCleanly) {
  std::string text = nested_arrays(kLevels);
  text.pop_back();
  JsonDocument doc;
  int32_t code = 0, position = 0;
  EXPECT_FALSE(doc.parse(text, 1, &code, &position));
  EXPECT_EQ(code, kJsonUnclosed);
  EXPECT_EQ(position, static_cast<int32_t>(text.size()) + 1);
  EXPECT_EQ(doc.kind_of(""), kJsonNull);
}

TEST(JsonDepth, DeeperThanTheBoundIsAParseErrorAtTheFirstTooDeepContainer) {
  struct Case {
    const char* name;
    std::string text;
    int32_t position;  // 0-based offset of the refused container
  };
  const Case cases[] = {
      {"arrays, closed", nested_arrays(kLevels + 1), static_cast<int32_t>(kLevels)},
      {"objects, closed", nested_objects(kLevels + 1), static_cast<int32_t>(kLevels * 5)},
      // What a file of nothing but "[" looks like: refused long before its end.
      {"50 MB of [", std::string(50u << 20, '['), static_cast<int32_t>(kLevels)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JsonDocument doc;
    int32_t code = 0, position = 0;
    EXPECT_FALSE(doc.parse(c.text, 1, &code, &position));
    EXPECT_EQ(code, kJsonTooDeep);
    EXPECT_EQ(position, c.position);
    EXPECT_EQ(doc.kind_of(""), kJsonNull);
  }
}

}  // namespace
}  // namespace livekeep
