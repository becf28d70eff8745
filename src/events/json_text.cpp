/*
 * Quotes a byte string as a JSON string while forcing valid UTF-8. Each position is checked with
 * valid_sequence: multi-byte sequences are copied whole, a byte that starts no valid sequence
 * becomes one U+FFFD, and single ASCII bytes are escaped where JSON requires. json_text and
 * json_text_array build a fresh string or a bracketed, comma-separated list of such strings.
 */
#include "events/json_text.h"

#include <cstdio>

namespace livekeep {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the valid UTF-8 sequence at `at`, 0 when there is none.
std::size_t valid_sequence(std::string_view s, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t min = 0;
  char32_t cp = 0;
  if (lead < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 are excluded because they could only begin overlong two-byte forms.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    min = 0x80;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    min = 0x800;
    cp = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    min = 0x10000;
    cp = lead & 0x07;
  } else {
    return 0;
  }
  if (at + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(at + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(at + k) & 0x3F);
  }
  // Rejects the remaining overlong forms, values past U+10FFFF (possible with lead 0xF4) and
  // UTF-16 surrogates; e.g. ED A0 80 decodes to 0xD800 and gives 0.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

void append_json_text(std::string& out, std::string_view bytes) {
  out += '"';
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t length = valid_sequence(bytes, i);
    // Only the bad lead byte is replaced; the bytes after it are examined again, so C3 followed by
    // 'A' yields U+FFFD then A.
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    if (length > 1) {
      out.append(bytes.substr(i, length));
      i += length;
      continue;
    }
    const char c = bytes[i++];
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string json_text(std::string_view bytes) {
  std::string out;
  append_json_text(out, bytes);
  return out;
}

std::string json_text_array(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    append_json_text(out, texts[i]);
  }
  return out + "]";
}

}  // namespace livekeep
