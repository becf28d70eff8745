/*
 * Resolves dotted and bracketed paths such as a.b[2] against a JsonNode tree. for_each_segment
 * splits a path into name and index segments and hands each one to a callback, which can stop the
 * walk by returning false. json_split_path collects these segments. json_find follows them without
 * changing the tree, and json_build follows them while creating objects, members and array slots
 * as it goes.
 */
#include "json/internal/json_path.h"

namespace livekeep {
namespace {

// A creating walk fills an array with nulls up to the index it names; beyond
// this the walk fails instead of exhausting memory.
constexpr int64_t kMaxBuiltIndex = int64_t{1} << 24;

bool is_path_escapable(char16_t c) {
  // A backslash makes only these four characters literal inside a name; before any other character
  // the backslash is kept as an ordinary name character.
  return c == '.' || c == '[' || c == ']' || c == '\\';
}

// Index text of "[...]": optional sign and digits; no characters give -1.
int32_t index_value(std::u16string_view text) {
  // "[]" yields -1, which json_build takes as the position just past the last element.
  if (text.empty()) return -1;
  return json_read_int32(text);
}

// Walks the path segment by segment without building the segment list, so
// a read allocates nothing for paths without escapes.
template <typename Visit>
bool for_each_segment(std::u16string_view path, Visit&& visit) {
  std::u16string name;
  bool bracket_mode = false;
  size_t bracket = 0;
  auto flush = [&]() -> bool {
    // Empty names are dropped, so "a..b" or a leading dot yields only the segments a and b.
    if (name.empty()) return true;
    const bool ok = visit(JsonPathSegment{false, 0, std::move(name)});
    name.clear();
    return ok;
  };
  for (size_t i = 0; i < path.size(); ++i) {
    const char16_t c = path[i];
    if (c == '\\' && i + 1 < path.size() && is_path_escapable(path[i + 1])) {
      name += path[++i];
      continue;
    }
    if (c == '.') {
      if (!flush()) return false;
      continue;
    }
    if (c == '[') {
      if (!flush()) return false;
      bracket_mode = true;
      bracket = i;
      continue;
    }
    if (c == ']') {
      // The characters between the brackets were gathered into name as well; they are thrown away
      // here and parsed again from the path slice.
      name.clear();
      if (!bracket_mode) continue;
      // Example: in "a[12]" bracket is 1 and i is 4, so the slice is "12".
      const int32_t index = index_value(path.substr(bracket + 1, i - bracket - 1));
      if (!visit(JsonPathSegment{true, index, {}})) return false;
      continue;
    }
    name += c;
  }
  return flush();
}

}  // namespace

std::vector<JsonPathSegment> json_split_path(std::u16string_view path) {
  std::vector<JsonPathSegment> segments;
  for_each_segment(path, [&](JsonPathSegment&& segment) {
    segments.push_back(std::move(segment));
    return true;
  });
  return segments;
}

JsonNode* json_find(JsonNode* root, std::u16string_view path) {
  JsonNode* node = root;
  if (!node) return nullptr;
  // complete is false once a visit returns false, that is, when a segment misses; a path with no
  // segments returns root itself.
  const bool complete = for_each_segment(path, [&](JsonPathSegment&& segment) {
    if (segment.is_index) {
      node = json_child_at(node, segment.index);
    } else {
      node = node->kind == kJsonObject ? node->value.object->find(segment.name) : nullptr;
    }
    return node != nullptr;
  });
  return complete ? node : nullptr;
}

JsonNode* json_build(JsonNode* root, std::u16string_view path) {
  JsonNode* node = root;
  if (!node) return nullptr;
  bool first = true;
  for_each_segment(path, [&](JsonPathSegment&& segment) {
    if (!segment.is_index) {
      if (node->kind != kJsonObject) json_make_object(node);
      JsonObjectMap* object = node->value.object;
      const int32_t hash = json_key_hash(segment.name);
      JsonNode* member = object->find(segment.name, hash);
      if (!member) {
        member = json_alloc_node(segment.name.size(), 0);
        json_put(node, segment.name, hash, member);
      }
      node = member;
      first = false;
      return true;
    }
    if (first && node->kind != kJsonArray) json_make_array(node);
    first = false;
    int64_t index = segment.index;
    // A negative index, as from "[]", appends: on a three-element array it becomes 3 and one slot
    // is added.
    if (index < 0) index = json_count(node);
    if (index >= kMaxBuiltIndex) {
      node = nullptr;
      return false;
    }
    if (node->kind != kJsonArray) json_make_array(node);
    while (json_count(node) <= index) json_append(node, json_alloc_node());
    node = json_child_at(node, index);
    return true;
  });
  // nullptr when an index reached kMaxBuiltIndex; otherwise the node the last segment found or
  // created.
  return node;
}

}  // namespace livekeep
