/*
 * Converts text between GBK, UTF-8 and UTF-16 on the host. Every conversion that involves GBK goes
 * through iconv in convert, which carries on past any character iconv rejects: it skips that
 * character and writes "?" in the target encoding. Each thread keeps one descriptor per direction.
 * Pure ASCII input skips iconv entirely. UTF-8 and UTF-16 are converted into each other by hand
 * through code points, and malformed UTF-8 (overlong forms, encoded surrogates, values above
 * U+10FFFF) and unpaired surrogates become "?".
 */
#include "text/encoding.h"

#include <iconv.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>

namespace livekeep {
namespace {

// utf16_bytes and bytes_to_utf16 reinterpret char16_t buffers as raw bytes, and those bytes are
// UTF-16LE only on a little-endian host.
static_assert(std::endian::native == std::endian::little,
              "UTF-16 buffers are handed to iconv as UTF-16LE");

constexpr const char* kGbk = "CP936";
constexpr const char* kUtf8 = "UTF-8";
constexpr const char* kUtf16 = "UTF-16LE";

// Owns one iconv descriptor. Each thread keeps its own per direction, so
// conversions never share state across threads.
class IconvDescriptor {
 public:
  // iconv_open returns (iconv_t)-1 when it cannot open the pair. The descriptor then stays
  // invalid, and convert returns the empty text for it.
  IconvDescriptor(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
  ~IconvDescriptor() {
    if (valid()) iconv_close(cd_);
  }
  IconvDescriptor(const IconvDescriptor&) = delete;
  IconvDescriptor& operator=(const IconvDescriptor&) = delete;

  bool valid() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }
  // An iconv call with null input and output pointers puts the descriptor back in its initial
  // state.
  void reset() const { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

 private:
  iconv_t cd_;
};

// How many source bytes make up the unconvertible character at `at`.
using SequenceLength = std::function<size_t(const unsigned char* at, size_t left)>;

bool is_gbk_lead(unsigned char b) {
  return b >= 0x81 && b <= 0xFE;
}
bool is_gbk_trail(unsigned char b) {
  return (b >= 0x40 && b <= 0x7E) || (b >= 0x80 && b <= 0xFE);
}

size_t gbk_sequence_length(const unsigned char* at, size_t left) {
  return (left >= 2 && is_gbk_lead(at[0]) && is_gbk_trail(at[1])) ? 2 : 1;
}

// Reads each unit low byte first to match UTF-16LE. With fewer than 4 bytes left it gives 2, or 1
// for a last odd byte. A high surrogate followed by a low one is skipped as one 4-byte character.
size_t utf16_sequence_length(const unsigned char* at, size_t left) {
  if (left < 4) return left < 2 ? left : 2;
  const unsigned first = at[0] | (at[1] << 8);
  const unsigned second = at[2] | (at[3] << 8);
  const bool pair = first >= 0xD800 && first <= 0xDBFF && second >= 0xDC00 && second <= 0xDFFF;
  return pair ? 4 : 2;
}

size_t utf8_expected_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

// Counts the lead byte plus as many continuation bytes as the lead announces, stopping early at a
// non-continuation byte or the end. Example: E4 B8 followed by 'A' gives 2, so 'A' is converted
// normally on the next pass.
size_t utf8_sequence_length(const unsigned char* at, size_t left) {
  const size_t expected = utf8_expected_length(at[0]);
  size_t n = 1;
  while (n < expected && n < left && (at[n] & 0xC0) == 0x80) ++n;
  return n;
}

// Runs iconv over the whole input, replacing every character it cannot convert
// with `replacement` (already in the target encoding).
std::string convert(const IconvDescriptor& cd, std::string_view input, const SequenceLength& length,
                    std::string_view replacement) {
  std::string out;
  if (!cd.valid()) return out;
  cd.reset();
  // A first guess at the output size, doubled on each E2BIG; out_ptr is recomputed every pass
  // because a resize may move the buffer.
  out.resize(input.size() * 2 + 16);
  char* in_ptr = const_cast<char*>(input.data());
  size_t in_left = input.size();
  size_t used = 0;
  while (in_left > 0) {
    char* out_ptr = out.data() + used;
    size_t out_left = out.size() - used;
    const size_t rc = iconv(cd.get(), &in_ptr, &in_left, &out_ptr, &out_left);
    // iconv advances out_ptr and shrinks out_left, so the bytes written so far are read back from
    // out_left.
    used = out.size() - out_left;
    // A return other than -1 means all input was consumed.
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) {
      out.resize(out.size() * 2);
      continue;
    }
    // EILSEQ or EINVAL: one character that cannot be converted.
    const size_t skip =
        std::max<size_t>(1, length(reinterpret_cast<const unsigned char*>(in_ptr), in_left));
    const size_t step = std::min(skip, in_left);
    in_ptr += step;
    in_left -= step;
    // Clears any state the rejected character left before conversion resumes.
    cd.reset();
    if (out.size() - used < replacement.size()) out.resize(out.size() * 2 + replacement.size());
    std::memcpy(out.data() + used, replacement.data(), replacement.size());
    used += replacement.size();
  }
  out.resize(used);
  return out;
}

const IconvDescriptor& descriptor_gbk_to_utf8() {
  // thread_local: each thread opens its own descriptor on first use, and it is closed when that
  // thread ends.
  thread_local IconvDescriptor cd(kUtf8, kGbk);
  return cd;
}
const IconvDescriptor& descriptor_utf8_to_gbk() {
  thread_local IconvDescriptor cd(kGbk, kUtf8);
  return cd;
}
const IconvDescriptor& descriptor_gbk_to_utf16() {
  thread_local IconvDescriptor cd(kUtf16, kGbk);
  return cd;
}
const IconvDescriptor& descriptor_utf16_to_gbk() {
  thread_local IconvDescriptor cd(kGbk, kUtf16);
  return cd;
}

std::u16string widen_ascii(std::string_view ascii) {
  return std::u16string(ascii.begin(), ascii.end());
}

std::u16string bytes_to_utf16(const std::string& bytes) {
  // Integer division drops an odd trailing byte.
  std::u16string out(bytes.size() / 2, u'\0');
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

std::string_view utf16_bytes(std::u16string_view text) {
  return {reinterpret_cast<const char*>(text.data()), text.size() * 2};
}

// Callers pass code points up to 0x10FFFF; the four ranges give 1 to 4 bytes.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 character at text[i]; returns false (and the length of the
// malformed part) when the sequence is not well-formed.
bool decode_utf8(std::string_view text, size_t i, char32_t& cp, size_t& length) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  const size_t left = text.size() - i;
  const size_t expected = utf8_expected_length(p[0]);
  // ASCII decodes as itself in one byte.
  if (p[0] < 0x80) {
    cp = p[0];
    length = 1;
    return true;
  }
  length = utf8_sequence_length(p, left);
  // expected == 1 covers a stray continuation byte, C0, C1 and F5 or above. These leads are
  // rejected here, and length is then 1.
  if (expected == 1 || length != expected) return false;
  if (expected == 2) {
    cp = ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    return true;
  }
  if (expected == 3) {
    cp = ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    // Rejects overlong 3-byte forms, where E0 80 80 gives 0, and the surrogates D800 to DFFF.
    // Overlong 2-byte forms never reach this point because their C0 and C1 leads are excluded
    // above.
    return cp >= 0x800 && (cp < 0xD800 || cp > 0xDFFF);
  }
  cp = ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  // Rejects overlong 4-byte forms and values past U+10FFFF; F4 90 80 80 gives 0x110000.
  return cp >= 0x10000 && cp <= 0x10FFFF;
}

}  // namespace

bool is_ascii(std::string_view bytes) {
  for (unsigned char c : bytes)
    if (c >= 0x80) return false;
  return true;
}

std::string gbk_to_utf8(std::string_view gbk) {
  if (is_ascii(gbk)) return std::string(gbk);
  return convert(descriptor_gbk_to_utf8(), gbk, gbk_sequence_length, "?");
}

std::string utf8_to_gbk(std::string_view utf8) {
  if (is_ascii(utf8)) return std::string(utf8);
  return convert(descriptor_utf8_to_gbk(), utf8, utf8_sequence_length, "?");
}

std::u16string gbk_to_utf16(std::string_view gbk) {
  if (is_ascii(gbk)) return widen_ascii(gbk);
  // The replacement is "?" followed by a zero byte, the two little-endian bytes of u'?'.
  return bytes_to_utf16(
      convert(descriptor_gbk_to_utf16(), gbk, gbk_sequence_length, std::string_view("?\0", 2)));
}

std::string utf16_to_gbk(std::u16string_view utf16) {
  return convert(descriptor_utf16_to_gbk(), utf16_bytes(utf16), utf16_sequence_length, "?");
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  for (size_t i = 0; i < utf8.size();) {
    char32_t cp = 0;
    size_t length = 1;
    // A malformed part of `length` bytes becomes a single "?".
    if (!decode_utf8(utf8, i, cp, length)) cp = U'?';
    i += length;
    if (cp < 0x10000) {
      out += static_cast<char16_t>(cp);
    } else {
      // Splits the code point into a surrogate pair. Example: U+1F600 minus 0x10000 is 0xF600, the
      // high unit is 0xD800 + 0x3D = 0xD83D, and the low unit is 0xDC00 + 0x200 = 0xDE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t cp = utf16[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
        utf16[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = U'?';
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace livekeep
