// A synthetic, deterministic FLV live stream.
//
// The stream is a valid FLV byte sequence: the file header, an onMetaData
// script tag, the AVC and AAC sequence headers, then interleaved video
// (25 frames/s) and AAC audio (44.1 kHz) tags with increasing timestamps,
// each tag followed by its PreviousTagSize. Payload bytes come from a seeded
// generator, so the same parameters always give the same bytes; a recording
// can be compared byte for byte with flv_stream_bytes().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace livekeep::stand_in {

struct FlvStreamParams {
  std::uint64_t seed = 0;
  std::int64_t bitrate_bps = 1'000'000;  // total media rate the tags add up to
  std::int64_t duration_ms = 0;          // 0: endless
  int width = 1280;
  int height = 720;
};

// One piece of the stream: the bytes of one tag with its trailing
// PreviousTagSize (the first piece also holds the file header). A stream cut
// between pieces is still a well-formed FLV file.
struct FlvPiece {
  std::string bytes;
  std::uint32_t timestamp_ms = 0;  // when the piece is due, counted from the start
};

class FlvGenerator {
 public:
  explicit FlvGenerator(const FlvStreamParams& params);

  // Writes the next piece into `piece`; false once the stream has ended.
  bool next(FlvPiece& piece);

 private:
  std::string metadata() const;
  std::string video_frame(std::uint64_t index) const;
  std::string audio_frame(std::uint64_t index) const;
  std::uint32_t audio_timestamp(std::uint64_t index) const;

  FlvStreamParams params_;
  std::size_t video_payload_ = 0;
  std::size_t audio_payload_ = 0;
  int stage_ = 0;  // 0 header + metadata, 1 video config, 2 audio config, 3 frames
  std::uint64_t video_index_ = 0;
  std::uint64_t audio_index_ = 0;
};

// The first bytes of the stream, whole pieces only, at most `max_bytes`
// (the whole stream when it ends sooner).
std::string flv_stream_bytes(const FlvStreamParams& params, std::size_t max_bytes);

// The first `byte_count` bytes exactly, cutting inside a piece if need be.
std::string flv_stream_prefix(const FlvStreamParams& params, std::size_t byte_count);

// A stable 64-bit hash (FNV-1a) used to seed streams from their names.
std::uint64_t stable_hash(const std::string& text);

}  // namespace livekeep::stand_in
