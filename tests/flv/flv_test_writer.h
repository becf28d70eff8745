// A tiny FLV and AMF0 writer for building test streams byte by byte,
// written apart from the reader so the two check each other.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace livekeep::flv::testing {

inline void put_be(std::string& out, std::uint64_t value, int size) {
  for (int i = size - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
}

// The 9-byte file header with `data_offset` (extra bytes up to it are
// filled with 'x') and the first PreviousTagSize.
inline std::string file_header(bool audio = true, bool video = true,
                               std::uint32_t data_offset = 9) {
  std::string out = "FLV\x01";
  out.push_back(static_cast<char>((audio ? 4 : 0) | (video ? 1 : 0)));
  put_be(out, data_offset, 4);
  if (data_offset > 9) out.append(data_offset - 9, 'x');
  put_be(out, 0, 4);
  return out;
}

// One tag with its PreviousTagSize (the right one unless given).
inline std::string tag(std::uint8_t type, std::int32_t timestamp, std::string_view data,
                       std::optional<std::uint32_t> previous_tag_size = std::nullopt) {
  std::string out;
  out.push_back(static_cast<char>(type));
  put_be(out, data.size(), 3);
  const auto ts = static_cast<std::uint32_t>(timestamp);
  put_be(out, ts & 0xFFFFFF, 3);
  out.push_back(static_cast<char>(ts >> 24));
  put_be(out, 0, 3);
  out.append(data);
  put_be(out, previous_tag_size.value_or(static_cast<std::uint32_t>(11 + data.size())), 4);
  return out;
}

// `size` bytes of a simple pattern seeded by `seed`.
inline std::string payload(std::size_t size, unsigned seed = 1) {
  std::string out(size, '\0');
  std::uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 16);
  }
  return out;
}

// Legacy video data: frame type and codec id, then for AVC/HEVC the packet
// type and the composition time.
inline std::string legacy_video(std::uint8_t frame_type, std::uint8_t codec_id,
                                std::uint8_t packet_type, std::int32_t composition_time,
                                std::string_view body) {
  std::string out;
  out.push_back(static_cast<char>(frame_type << 4 | codec_id));
  out.push_back(static_cast<char>(packet_type));
  put_be(out, static_cast<std::uint32_t>(composition_time) & 0xFFFFFF, 3);
  out.append(body);
  return out;
}

// Enhanced video data: the high bit, frame type and packet type, the FourCC,
// then a composition time when one is given.
inline std::string enhanced_video(std::uint8_t frame_type, std::uint8_t packet_type,
                                  std::string_view fourcc, std::string_view body,
                                  std::optional<std::int32_t> composition_time = std::nullopt) {
  std::string out;
  out.push_back(static_cast<char>(0x80 | frame_type << 4 | packet_type));
  out.append(fourcc);
  if (composition_time) put_be(out, static_cast<std::uint32_t>(*composition_time) & 0xFFFFFF, 3);
  out.append(body);
  return out;
}

// AAC audio data (44 kHz, 16 bits, stereo) with its packet type.
inline std::string aac_audio(std::uint8_t packet_type, std::string_view body) {
  std::string out = "\xAF";
  out.push_back(static_cast<char>(packet_type));
  out.append(body);
  return out;
}

class Amf0 {
 public:
  Amf0& number(double value) {
    out_.push_back('\x00');
    std::uint64_t bits;
    std::memcpy(&bits, &value, 8);
    put_be(out_, bits, 8);
    return *this;
  }
  Amf0& boolean(bool value) {
    out_.push_back('\x01');
    out_.push_back(value ? '\x01' : '\x00');
    return *this;
  }
  Amf0& string(std::string_view text) {
    out_.push_back('\x02');
    put_be(out_, text.size(), 2);
    out_.append(text);
    return *this;
  }
  Amf0& long_string(std::string_view text) {
    out_.push_back('\x0C');
    put_be(out_, text.size(), 4);
    out_.append(text);
    return *this;
  }
  Amf0& null() {
    out_.push_back('\x05');
    return *this;
  }
  Amf0& key(std::string_view name) {
    put_be(out_, name.size(), 2);
    out_.append(name);
    return *this;
  }
  Amf0& object() {
    out_.push_back('\x03');
    return *this;
  }
  Amf0& ecma_array(std::uint32_t count) {
    out_.push_back('\x08');
    put_be(out_, count, 4);
    return *this;
  }
  Amf0& strict_array(std::uint32_t count) {
    out_.push_back('\x0A');
    put_be(out_, count, 4);
    return *this;
  }
  Amf0& date(double ms) {
    out_.push_back('\x0B');
    std::uint64_t bits;
    std::memcpy(&bits, &ms, 8);
    put_be(out_, bits, 8);
    put_be(out_, 0, 2);
    return *this;
  }
  Amf0& end() {
    out_.append("\x00\x00\x09", 3);
    return *this;
  }
  Amf0& raw(std::string_view bytes) {
    out_.append(bytes);
    return *this;
  }
  const std::string& bytes() const { return out_; }
  std::size_t size() const { return out_.size(); }

 private:
  std::string out_;
};

// A stream under construction that remembers where each tag starts.
class StreamBuilder {
 public:
  explicit StreamBuilder(std::string header = file_header()) : bytes_(std::move(header)) {}

  std::uint64_t add(std::uint8_t type, std::int32_t timestamp, std::string_view data) {
    const std::uint64_t offset = bytes_.size();
    bytes_ += tag(type, timestamp, data);
    return offset;
  }
  std::uint64_t video(std::int32_t timestamp, std::string_view data) {
    return add(9, timestamp, data);
  }
  std::uint64_t audio(std::int32_t timestamp, std::string_view data) {
    return add(8, timestamp, data);
  }
  std::uint64_t script(std::string_view data) { return add(18, 0, data); }
  void append_raw(std::string_view bytes) { bytes_ += bytes; }

  const std::string& bytes() const { return bytes_; }
  std::uint64_t size() const { return bytes_.size(); }

 private:
  std::string bytes_;
};

}  // namespace livekeep::flv::testing
