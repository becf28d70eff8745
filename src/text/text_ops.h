// Text helpers shared by the subsystems. Every text is a GBK byte string and
// positions are counted in bytes; a search that fails yields the empty text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace livekeep {

// The GBK full-width space, which the platform puts around names.
inline constexpr std::string_view kGbkFullWidthSpace = "\xA1\xA1";

// Removes leading and trailing ASCII spaces and GBK full-width spaces. The
// text is walked character by character, so the trail byte of a double-byte
// character is never mistaken for half of a full-width space.
std::string trim_spaces(std::string_view text);

// What lies between the first `start` marker and the first `end` marker after
// it; both searches ignore ASCII letter case.
std::string text_between(std::string_view text, std::string_view start, std::string_view end);
// The part after the last occurrence of `marker`.
std::string text_after_last(std::string_view text, std::string_view marker);
// The part before the first occurrence of `marker`.
std::string text_before_first(std::string_view text, std::string_view marker);

// Percent-encodes the UTF-8 form of a GBK text: letters, digits, "-" and "."
// pass unchanged, every other byte becomes "%XX" with upper-case digits.
std::string url_encode(std::string_view text);

// The first run of 11 ASCII letters and digits (the first 11 of a longer run),
// or the empty text.
std::string first_share_token(std::string_view text);

// Removes the nine characters a file or folder name may not hold:
// / \ : * ? < > | and the double quote.
std::string clean_file_name(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that ends on a character
// boundary, so a double-byte character is never cut in half.
std::string truncate_gbk(std::string_view text, size_t max_bytes);

// Splits at every CR LF; an empty line gives an empty piece. A text without
// CR LF is one piece, the empty text included.
std::vector<std::string> split_crlf_lines(std::string_view text);

// Splits into lines ending at CR LF or at a lone LF; an empty line gives an
// empty piece, and a text without line ends is one piece, the empty text
// included.
std::vector<std::string> split_lines(std::string_view text);

}  // namespace livekeep
