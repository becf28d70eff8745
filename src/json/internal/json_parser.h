// The lenient one-pass parser behind JsonDocument::parse and parse_at.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "json/internal/json_node.h"

namespace livekeep {

struct JsonParseOutcome {
  int32_t code = kJsonParsed;
  int32_t position = 0;
};

// Parses `text` (which ends at its first NUL or at its end) into `target`.
// After kJsonEmptyInput the target is unchanged; after any other error it is
// null. The target keeps its key and its place in its parent.
JsonParseOutcome json_parse_into(JsonNode* target, std::u16string_view text, int32_t mode);

// As json_parse_into, for a text that ends at its first NUL.
JsonParseOutcome json_parse_terminated(JsonNode* target, const char16_t* text, int32_t mode);

// Unescapes `raw` into `out` (appending). `at_start` tells whether `raw`
// begins the unescaped text (a leading \n then gives LF alone).
void json_unescape(std::u16string_view raw, std::u16string& out, int32_t mode, bool at_start);

}  // namespace livekeep
