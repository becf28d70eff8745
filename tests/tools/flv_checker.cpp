/*
 * Validates an FLV byte string without the generator's help. It checks the 13-byte header, then
 * walks each tag's 11-byte header, body and 4-byte trailing size, counting tags by type. The first
 * fault returns a failed FlvCheck whose error names the offset. With allow_partial_tail, a short
 * last tag ends the walk as a success that counts only the whole tags before it.
 */
#include "tools/flv_checker.h"

namespace livekeep::stand_in::testing {
namespace {

// Reads count bytes starting at at as a big-endian number; bytes 00 01 02 with count 3 give 258.
std::uint32_t be(const std::string& b, std::size_t at, int count) {
  std::uint32_t v = 0;
  for (int i = 0; i < count; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

FlvCheck failed(FlvCheck check, std::string why) {
  check.valid = false;
  check.error = std::move(why);
  return check;
}

}  // namespace

FlvCheck check_flv(const std::string& bytes, bool allow_partial_tail) {
  FlvCheck check;
  if (bytes.size() < 13 || bytes.compare(0, 3, "FLV") != 0) return failed(check, "no FLV header");
  // The version must be 1, the flags must have both 0x04 and 0x01 set, and the header length must
  // be 9.
  if (bytes[3] != 1 || (bytes[4] & 0x05) != 0x05 || be(bytes, 5, 4) != 9) {
    return failed(check, "bad header fields");
  }
  if (be(bytes, 9, 4) != 0) return failed(check, "PreviousTagSize0 is not 0");
  std::size_t pos = 13;
  std::uint32_t last_ts = 0;
  while (pos < bytes.size()) {
    if (pos + 11 > bytes.size()) {
      if (allow_partial_tail) break;
      return failed(check, "truncated tag header at " + std::to_string(pos));
    }
    int type = static_cast<unsigned char>(bytes[pos]);
    std::uint32_t size = be(bytes, pos + 1, 3);
    std::uint32_t ts = be(bytes, pos + 4, 3) | (be(bytes, pos + 7, 1) << 24);
    if (be(bytes, pos + 8, 3) != 0) return failed(check, "stream id is not 0");
    if (type != 8 && type != 9 && type != 18) return failed(check, "unknown tag type");
    if (pos + 11 + size + 4 > bytes.size()) {
      if (allow_partial_tail) break;
      return failed(check, "truncated tag at " + std::to_string(pos));
    }
    // The trailing size repeats header plus body, so a 100-byte body needs 111.
    if (be(bytes, pos + 11 + size, 4) != 11 + size) {
      return failed(check, "PreviousTagSize mismatch at " + std::to_string(pos));
    }
    if (ts < last_ts) return failed(check, "timestamp goes back at " + std::to_string(pos));
    // Only the first tag decides metadata_first: it must be a script tag (18) whose body starts
    // with the AMF string onMetaData.
    if (check.tags == 0) {
      check.metadata_first =
          type == 18 && bytes.compare(pos + 11, 13, std::string("\x02\x00\x0AonMetaData", 13)) == 0;
    }
    if (type == 9) {
      ++check.video_tags;
      if (static_cast<unsigned char>(bytes[pos + 11]) == 0x17) ++check.keyframes;
    }
    if (type == 8) ++check.audio_tags;
    // The first three tags are left out of media_bytes.
    if (check.tags >= 3) check.media_bytes += 11 + size + 4;
    ++check.tags;
    last_ts = ts;
    pos += 11 + size + 4;
  }
  check.last_timestamp_ms = last_ts;
  check.valid = true;
  return check;
}

}  // namespace livekeep::stand_in::testing
