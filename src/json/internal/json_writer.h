// The serializer behind JsonDocument::to_text.
#pragma once

#include <cstdint>
#include <string>

#include "json/internal/json_node.h"

namespace livekeep {

// JSON text of `node`: compact arrays, one member per line in objects when
// `pretty` (CR LF and TAB indentation), numbers as their text. Walks with an
// explicit stack, so any depth is written.
std::u16string json_write(const JsonNode* node, bool pretty, bool escape, int32_t initial_size);

}  // namespace livekeep
