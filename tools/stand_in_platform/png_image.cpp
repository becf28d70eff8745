/*
 * Builds a PNG file in memory without a compression library: pixel rows, each led by a filter
 * byte, are wrapped in a zlib stream of stored deflate blocks, then written as IHDR, IDAT and IEND
 * chunks, each with a big-endian length and a CRC-32. make_png is the one entry point; the helpers
 * only append to strings.
 */
#include "stand_in_platform/png_image.h"

#include <algorithm>
#include <array>

namespace livekeep::stand_in {
namespace {

// Table-driven CRC-32 over the bytes from `from` to the end; the table is built once, on first
// use.
std::uint32_t crc32(const std::string& bytes, std::size_t from) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFU;
  for (std::size_t i = from; i < bytes.size(); ++i) {
    c = table[(c ^ static_cast<unsigned char>(bytes[i])) & 0xFF] ^ (c >> 8);
  }
  return c ^ 0xFFFFFFFFU;
}

std::uint32_t adler32(const std::string& bytes) {
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : bytes) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  // The CRC starts after the length field, so it covers only the chunk type and data, as PNG
  // requires.
  std::size_t start = out.size();
  out.append(type, 4);
  out.append(data);
  put_u32(out, crc32(out, start));
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlib_stored(const std::string& raw) {
  std::string out = "\x78\x01";
  std::size_t pos = 0;
  do {
    // A stored block holds at most 65535 bytes, so a 256 x 256 image with 196864 raw bytes takes
    // four blocks; each header gives the final-block flag, the length little-endian and its one's
    // complement.
    std::size_t len = std::min<std::size_t>(raw.size() - pos, 65535);
    bool last = pos + len == raw.size();
    out.push_back(last ? 1 : 0);
    out.push_back(static_cast<char>(len & 0xFF));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(~len & 0xFF));
    out.push_back(static_cast<char>((~len >> 8) & 0xFF));
    out.append(raw, pos, len);
    pos += len;
  } while (pos < raw.size());
  put_u32(out, adler32(raw));
  return out;
}

}  // namespace

std::string make_png(int width, int height, std::uint32_t rgb) {
  width = std::clamp(width, 1, 256);
  height = std::clamp(height, 1, 256);
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < width; ++x) {
      // OR-ing 0x808080 sets the top bit of each channel, so pixels on the diagonal are at least
      // as light as the rest.
      std::uint32_t colour = (x == y) ? (rgb | 0x808080U) : rgb;
      raw.push_back(static_cast<char>((colour >> 16) & 0xFF));
      raw.push_back(static_cast<char>((colour >> 8) & 0xFF));
      raw.push_back(static_cast<char>(colour & 0xFF));
    }
  }
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  header.append("\x08\x02\x00\x00\x00", 5);  // 8 bit, RGB, deflate, no filter, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", zlib_stored(raw));
  put_chunk(png, "IEND", "");
  return png;
}

}  // namespace livekeep::stand_in
