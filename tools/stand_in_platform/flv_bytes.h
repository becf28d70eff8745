// Big-endian fields, FLV tags and AMF0 members, shared by the stand-in's two
// stream makers (the synthetic generator and the broadcast).
#pragma once

#include <bit>
#include <cstdint>
#include <string>
#include <string_view>

namespace livekeep::stand_in::flv {

inline constexpr std::uint8_t kTagAudio = 8;
inline constexpr std::uint8_t kTagVideo = 9;
inline constexpr std::uint8_t kTagScript = 18;
inline constexpr std::size_t kTagHeaderSize = 11;
inline constexpr std::size_t kPreviousTagSizeSize = 4;

inline void put_u8(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>(value & 0xFF));
}
inline void put_u16(std::string& out, std::uint32_t value) {
  put_u8(out, value >> 8);
  put_u8(out, value);
}
inline void put_u24(std::string& out, std::uint32_t value) {
  put_u8(out, value >> 16);
  put_u16(out, value);
}
inline void put_u32(std::string& out, std::uint32_t value) {
  put_u16(out, value >> 16);
  put_u16(out, value);
}
inline void put_u64(std::string& out, std::uint64_t value) {
  put_u32(out, static_cast<std::uint32_t>(value >> 32));
  put_u32(out, static_cast<std::uint32_t>(value));
}

// The 9-byte file header (audio and video present) and PreviousTagSize0.
inline void append_file_header(std::string& out) {
  out.append("FLV\x01\x05", 5);
  put_u32(out, 9);
  put_u32(out, 0);
}

// The tag header of a tag whose data is `data_size` bytes long; the caller
// appends the data and then append_previous_tag_size.
inline void append_tag_header(std::string& out, std::uint8_t type, std::uint32_t timestamp_ms,
                              std::size_t data_size) {
  put_u8(out, type);
  put_u24(out, static_cast<std::uint32_t>(data_size));
  put_u24(out, timestamp_ms & 0xFFFFFF);
  put_u8(out, timestamp_ms >> 24);
  put_u24(out, 0);
}
inline void append_previous_tag_size(std::string& out, std::size_t data_size) {
  put_u32(out, static_cast<std::uint32_t>(kTagHeaderSize + data_size));
}
inline void append_tag(std::string& out, std::uint8_t type, std::uint32_t timestamp_ms,
                       std::string_view data) {
  append_tag_header(out, type, timestamp_ms, data.size());
  out.append(data);
  append_previous_tag_size(out, data.size());
}

inline void put_amf_key(std::string& out, std::string_view key) {
  put_u16(out, static_cast<std::uint32_t>(key.size()));
  out.append(key);
}
inline void put_amf_number(std::string& out, std::string_view key, double value) {
  put_amf_key(out, key);
  put_u8(out, 0x00);
  put_u64(out, std::bit_cast<std::uint64_t>(value));
}
inline void put_amf_bool(std::string& out, std::string_view key, bool value) {
  put_amf_key(out, key);
  put_u8(out, 0x01);
  put_u8(out, value ? 1 : 0);
}
inline void put_amf_string(std::string& out, std::string_view key, std::string_view value) {
  put_amf_key(out, key);
  put_u8(out, 0x02);
  put_amf_key(out, value);
}
// "onMetaData" and an ECMA array of `members` members; end it with end_metadata.
inline void begin_metadata(std::string& out, std::uint32_t members) {
  put_u8(out, 0x02);
  put_amf_key(out, "onMetaData");
  put_u8(out, 0x08);
  put_u32(out, members);
}
inline void end_metadata(std::string& out) {
  put_u24(out, 0x000009);
}

}  // namespace livekeep::stand_in::flv
