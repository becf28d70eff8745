/*
 * Byte-level helpers over GBK text. Most of them step one character at a time with
 * gbk_char_length, so tests for ASCII bytes such as space, "/" or a letter never fire on the
 * second byte of a double-byte character. text_between ignores ASCII letter case, while
 * text_after_last, text_before_first and the line splitters match bytes exactly. url_encode is the
 * only helper whose output leaves GBK: it converts the text to UTF-8 first.
 */
#include "text/text_ops.h"

#include <algorithm>
#include <cctype>

#include "text/encoding.h"

namespace livekeep {
namespace {

bool is_gbk_lead_byte(unsigned char byte) {
  return byte >= 0x81 && byte <= 0xFE;
}

bool is_gbk_trail_byte(unsigned char byte) {
  // Trail bytes are 0x40 to 0xFE except 0x7F; this includes 0x5C, the byte of "\".
  return byte >= 0x40 && byte <= 0xFE && byte != 0x7F;
}

// Length in bytes of the GBK character starting at text[i]. A lead byte
// followed by anything but a trail byte stands alone, so a stray lead byte
// can never swallow the "/" or "\" after it.
size_t gbk_char_length(std::string_view text, size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // A lead byte in the last position stands alone.
  if (!is_gbk_lead_byte(lead) || i + 1 >= text.size()) return 1;
  return is_gbk_trail_byte(static_cast<unsigned char>(text[i + 1])) ? 2 : 1;
}

bool is_space_at(std::string_view text, size_t i, size_t length) {
  if (length == 1) return text[i] == ' ';
  // A double-byte character counts as a space only when both of its bytes match the full-width
  // space.
  return text.substr(i, 2) == kGbkFullWidthSpace;
}

char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

size_t find_ignoring_case(std::string_view text, std::string_view marker, size_t from) {
  // An empty marker matches at `from`. Example: text_between("abc", "", "c") gives start 0 and end
  // 2, so the result is "ab".
  if (marker.empty()) return from <= text.size() ? from : std::string_view::npos;
  if (from > text.size()) return std::string_view::npos;
  // Only A to Z are folded to lower case; bytes of 0x80 and above compare exactly.
  const auto it = std::search(text.begin() + from, text.end(), marker.begin(), marker.end(),
                              [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
  return it == text.end() ? std::string_view::npos : static_cast<size_t>(it - text.begin());
}

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_forbidden_in_file_name(char c) {
  constexpr std::string_view kForbidden = "/\\:*?<>|\"";
  return kForbidden.find(c) != std::string_view::npos;
}

}  // namespace

// Example: "  ab " sets begin to 2 at 'a' and end to 4 after 'b', giving "ab"; a text made only of
// spaces gives the empty text.
std::string trim_spaces(std::string_view text) {
  size_t begin = 0;
  size_t end = 0;
  bool seen_content = false;
  for (size_t i = 0; i < text.size();) {
    const size_t length = gbk_char_length(text, i);
    if (!is_space_at(text, i, length)) {
      if (!seen_content) begin = i;
      seen_content = true;
      end = i + length;
    }
    i += length;
  }
  if (!seen_content) return {};
  return std::string(text.substr(begin, end - begin));
}

std::string text_between(std::string_view text, std::string_view start, std::string_view end) {
  const size_t start_at = find_ignoring_case(text, start, 0);
  if (start_at == std::string_view::npos) return {};
  const size_t content = start_at + start.size();
  const size_t end_at = find_ignoring_case(text, end, content);
  if (end_at == std::string_view::npos) return {};
  return std::string(text.substr(content, end_at - content));
}

std::string text_after_last(std::string_view text, std::string_view marker) {
  // An empty marker is found at the end of the text, so the result is the empty text.
  const size_t at = text.rfind(marker);
  if (at == std::string_view::npos) return {};
  return std::string(text.substr(at + marker.size()));
}

std::string text_before_first(std::string_view text, std::string_view marker) {
  const size_t at = text.find(marker);
  if (at == std::string_view::npos) return {};
  return std::string(text.substr(0, at));
}

// Only letters, digits, "-" and "." pass unchanged. A space becomes "%20", and every UTF-8 byte of
// a non-ASCII character gets its own "%XX".
std::string url_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : gbk_to_utf8(text)) {
    if (is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string first_share_token(std::string_view text) {
  constexpr size_t kTokenLength = 11;
  size_t run_start = 0;
  size_t run_length = 0;
  // A double-byte character or any ASCII byte that is not a letter or digit resets the run.
  // Example: "ab-0123456789AB" restarts at '0' and reaches 11 at "0123456789A".
  for (size_t i = 0; i < text.size();) {
    const size_t length = gbk_char_length(text, i);
    if (length == 1 && is_ascii_alnum(text[i])) {
      if (run_length == 0) run_start = i;
      if (++run_length == kTokenLength) return std::string(text.substr(run_start, kTokenLength));
    } else {
      run_length = 0;
    }
    i += length;
  }
  return {};
}

std::string clean_file_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t length = gbk_char_length(text, i);
    // A double-byte character is kept whole even when its trail byte equals "\" or another
    // forbidden byte.
    if (length == 2 || !is_forbidden_in_file_name(text[i])) out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string truncate_gbk(std::string_view text, size_t max_bytes) {
  size_t end = 0;
  while (end < text.size()) {
    const size_t length = gbk_char_length(text, end);
    // Example: "a" followed by a double-byte character, with max_bytes 2: 'a' fits and end becomes
    // 1, then 1 + 2 > 2 stops the loop, giving "a". A max_bytes of 0 gives the empty text.
    if (end + length > max_bytes) break;
    end += length;
  }
  return std::string(text.substr(0, end));
}

std::vector<std::string> split_crlf_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t from = 0;
  // A lone LF stays inside its piece. Example: "a\r\n" gives "a" and "", because the text after
  // the last CR LF always becomes a piece.
  for (size_t at = text.find("\r\n"); at != std::string_view::npos; at = text.find("\r\n", from)) {
    lines.emplace_back(text.substr(from, at - from));
    from = at + 2;
  }
  lines.emplace_back(text.substr(from));
  return lines;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', from)) {
    std::string_view line = text.substr(from, at - from);
    // Only one CR before each LF is removed, so "a\r\r\n" gives "a\r".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    from = at + 1;
  }
  lines.emplace_back(text.substr(from));
  return lines;
}

}  // namespace livekeep
