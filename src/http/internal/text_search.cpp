/*
 * Compares ASCII text without regard to case, one byte at a time through std::tolower.
 */
#include "http/internal/text_search.h"

#include <algorithm>
#include <cctype>

namespace livekeep::http_internal {

std::string to_lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char comes first because std::tolower on a negative char is undefined.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

size_t ifind(std::string_view haystack, std::string_view needle, size_t from) {
  if (from > haystack.size()) return std::string_view::npos;
  auto same = [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  };
  const auto it =
      std::search(haystack.begin() + from, haystack.end(), needle.begin(), needle.end(), same);
  // An empty needle matches at `from`; ifind("Set-Cookie: a", "cookie:") is 4.
  return it == haystack.end() && !needle.empty() ? std::string_view::npos
                                                 : static_cast<size_t>(it - haystack.begin());
}

}  // namespace livekeep::http_internal
