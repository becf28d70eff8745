// Path grammar and the two walks that resolve a path below a node.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/internal/json_node.h"

namespace livekeep {

struct JsonPathSegment {
  bool is_index = false;
  int32_t index = 0;  // -1 for "[]"
  std::u16string name;
};

// Splits a path into name and index segments ("a\.b" is the one name "a.b").
std::vector<JsonPathSegment> json_split_path(std::u16string_view path);

// Resolves without changing anything; nullptr when a segment does not resolve.
JsonNode* json_find(JsonNode* root, std::u16string_view path);
// Resolves, building missing members and elements and turning nodes whose
// kind does not fit into objects or arrays; nullptr only without a root.
JsonNode* json_build(JsonNode* root, std::u16string_view path);

}  // namespace livekeep
