// ASCII case-insensitive search, for header and cookie names.
#pragma once

#include <string>
#include <string_view>

namespace livekeep::http_internal {

std::string to_lower(std::string_view text);
// Position of `needle` in `haystack` at or after `from`, ignoring ASCII case.
size_t ifind(std::string_view haystack, std::string_view needle, size_t from = 0);

}  // namespace livekeep::http_internal
