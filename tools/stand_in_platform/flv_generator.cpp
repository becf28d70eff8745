/*
 * Makes a deterministic synthetic FLV stream from FlvStreamParams. The constructor sizes the audio
 * and video payloads so the bytes sent match the bitrate. next() is called repeatedly: it first
 * gives three setup pieces, then interleaves video and audio tags by timestamp until the duration
 * is reached. Payload bytes come from splitmix64 seeded by the stream seed and the frame index, so
 * equal parameters give equal bytes. The two free functions each drive a fresh generator to build
 * a byte budget or an exact prefix.
 */
#include "stand_in_platform/flv_generator.h"

#include "stand_in_platform/flv_bytes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace livekeep::stand_in {
namespace {

using namespace flv;

constexpr std::uint32_t kFrameIntervalMs = 40;  // 25 frames per second
constexpr std::uint64_t kKeyframeEvery = 50;    // one keyframe every two seconds
constexpr std::uint64_t kAacSamplesPerFrame = 1024;
constexpr std::uint64_t kAacSampleRate = 44100;
constexpr std::int64_t kMaxAudioBps = 128'000;

// A small parameter set of a 4:2:0 High profile stream; decoders only need
// it to be well formed, the frames that follow are filler.
constexpr std::array<std::uint8_t, 26> kSps = {0x67, 0x64, 0x00, 0x1F, 0xAC, 0xD9, 0x40, 0x50, 0x05,
                                               0xBB, 0x01, 0x10, 0x00, 0x00, 0x03, 0x00, 0x10, 0x00,
                                               0x00, 0x03, 0x03, 0x20, 0xF1, 0x83, 0x19, 0x60};
constexpr std::array<std::uint8_t, 6> kPps = {0x68, 0xEB, 0xE3, 0xCB, 0x22, 0xC0};

std::uint64_t splitmix64(std::uint64_t& state) {
  std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// Writes the low byte of each 64-bit value first; the last value is only partly used when count is
// not a multiple of 8, and count 0 writes nothing.
void fill_random(std::string& out, std::size_t count, std::uint64_t seed) {
  std::uint64_t state = seed;
  while (count > 0) {
    std::uint64_t value = splitmix64(state);
    std::size_t take = std::min<std::size_t>(count, 8);
    for (std::size_t i = 0; i < take; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    count -= take;
  }
}

}  // namespace

std::uint64_t stable_hash(const std::string& text) {
  std::uint64_t hash = 0xCBF29CE484222325ULL;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 0x100000001B3ULL;
  }
  return hash;
}

// With the default 1,000,000 bps, audio gets 125,000 bps, which is 15625 bytes/s × 1024 / 44100 =
// 362 bytes a frame, less 17 gives a 345-byte payload. Video gets 875,000 / 8 / 25 = 4375 bytes,
// less 24 gives 4351. Bitrates below 8000 are treated as 8000, and the minimums of 4 and 8 keep
// payloads from being empty.
FlvGenerator::FlvGenerator(const FlvStreamParams& params) : params_(params) {
  std::int64_t bitrate = std::max<std::int64_t>(params_.bitrate_bps, 8'000);
  std::int64_t audio_bps = std::min(bitrate / 8, kMaxAudioBps);
  // Bytes per frame, less the 11-byte tag header, the 4-byte PreviousTagSize
  // and the codec headers, so that the stream as sent matches the bitrate.
  std::int64_t audio_bytes = audio_bps / 8 * static_cast<std::int64_t>(kAacSamplesPerFrame) /
                             static_cast<std::int64_t>(kAacSampleRate);
  std::int64_t video_bytes = (bitrate - audio_bps) / 8 / 25;
  // 17 is the tag header, PreviousTagSize and the two AAC header bytes.
  audio_payload_ = static_cast<std::size_t>(std::max<std::int64_t>(audio_bytes - 17, 4));
  // 24 is the tag header, PreviousTagSize, the 5-byte AVC header and the 4-byte NAL length; the
  // one-byte NAL header is not taken off.
  video_payload_ = static_cast<std::size_t>(std::max<std::int64_t>(video_bytes - 24, 8));
}

std::string FlvGenerator::metadata() const {
  std::string data;
  // The 13 must equal the number of put_amf_* calls that follow; adding a member means raising it.
  begin_metadata(data, 13);
  put_amf_number(data, "duration", static_cast<double>(params_.duration_ms) / 1000.0);
  put_amf_number(data, "width", params_.width);
  put_amf_number(data, "height", params_.height);
  put_amf_number(data, "videodatarate", static_cast<double>(params_.bitrate_bps) / 1000.0);
  put_amf_number(data, "framerate", 25.0);
  put_amf_number(data, "videocodecid", 7.0);
  put_amf_number(data, "audiodatarate",
                 static_cast<double>(std::min(params_.bitrate_bps / 8, kMaxAudioBps)) / 1000.0);
  put_amf_number(data, "audiosamplerate", static_cast<double>(kAacSampleRate));
  put_amf_number(data, "audiosamplesize", 16.0);
  put_amf_bool(data, "stereo", true);
  put_amf_number(data, "audiocodecid", 10.0);
  put_amf_number(data, "filesize", 0.0);
  put_amf_string(data, "encoder", "stand-in generator");
  end_metadata(data);
  return data;
}

std::string FlvGenerator::video_frame(std::uint64_t index) const {
  // With 50 frames between keyframes, frames 0, 50, 100 and so on are keyframes.
  bool key = index % kKeyframeEvery == 0;
  std::string data;
  put_u8(data, key ? 0x17 : 0x27);  // frame type, codec 7 (AVC)
  put_u8(data, 0x01);               // AVC NAL units
  put_u24(data, 0);                 // composition time
  // The length counts the NAL header byte written next as well as the random payload.
  put_u32(data, static_cast<std::uint32_t>(video_payload_ + 1));
  put_u8(data, key ? 0x65 : 0x41);  // IDR or non-IDR slice
  // Video seeds use odd offsets and audio seeds use even ones, so a video frame and an audio frame
  // with the same index get different bytes.
  fill_random(data, video_payload_, params_.seed ^ (index * 2 + 1));
  return data;
}

std::string FlvGenerator::audio_frame(std::uint64_t index) const {
  std::string data;
  put_u8(data, 0xAF);  // AAC, 44 kHz, 16 bit, stereo
  put_u8(data, 0x01);  // raw AAC frame
  fill_random(data, audio_payload_, params_.seed ^ (index * 2 + 2) ^ 0xA0D10ULL);
  return data;
}

std::uint32_t FlvGenerator::audio_timestamp(std::uint64_t index) const {
  // For example index 1 gives 23 ms and index 2 gives 46 ms; the product fits easily in 64 bits.
  return static_cast<std::uint32_t>(index * kAacSamplesPerFrame * 1000 / kAacSampleRate);
}

bool FlvGenerator::next(FlvPiece& piece) {
  piece.bytes.clear();
  piece.timestamp_ms = 0;
  switch (stage_) {
    case 0: {
      append_file_header(piece.bytes);
      append_tag(piece.bytes, kTagScript, 0, metadata());
      stage_ = 1;
      return true;
    }
    case 1: {
      std::string data;
      put_u8(data, 0x17);
      put_u8(data, 0x00);  // AVC sequence header
      put_u24(data, 0);
      put_u8(data, 0x01);
      // These are the three SPS bytes after its NAL header, copied into the record's profile,
      // compatibility and level fields.
      put_u8(data, kSps[1]);
      put_u8(data, kSps[2]);
      put_u8(data, kSps[3]);
      put_u8(data, 0xFF);  // four-byte NAL unit lengths
      put_u8(data, 0xE1);  // one SPS
      put_u16(data, kSps.size());
      data.append(reinterpret_cast<const char*>(kSps.data()), kSps.size());
      put_u8(data, 0x01);  // one PPS
      put_u16(data, kPps.size());
      data.append(reinterpret_cast<const char*>(kPps.data()), kPps.size());
      append_tag(piece.bytes, kTagVideo, 0, data);
      stage_ = 2;
      return true;
    }
    case 2: {
      std::string data = "\xAF\x00\x12\x10";  // AAC LC, 44.1 kHz, stereo
      data.resize(4);
      append_tag(piece.bytes, kTagAudio, 0, data);
      stage_ = 3;
      return true;
    }
    default:
      break;
  }
  // Ties go to video, so the order starts video 0, audio 0, audio 23, video 40, audio 46. The
  // stream ends once the earlier of the two next timestamps reaches duration_ms. The setup pieces
  // are never cut by the duration.
  std::uint32_t video_ts = static_cast<std::uint32_t>(video_index_ * kFrameIntervalMs);
  std::uint32_t audio_ts = audio_timestamp(audio_index_);
  bool video_first = video_ts <= audio_ts;
  std::uint32_t ts = video_first ? video_ts : audio_ts;
  if (params_.duration_ms > 0 && ts >= params_.duration_ms) return false;
  if (video_first) {
    append_tag(piece.bytes, kTagVideo, ts, video_frame(video_index_++));
  } else {
    append_tag(piece.bytes, kTagAudio, ts, audio_frame(audio_index_++));
  }
  piece.timestamp_ms = ts;
  return true;
}

std::string flv_stream_bytes(const FlvStreamParams& params, std::size_t max_bytes) {
  FlvGenerator generator(params);
  FlvPiece piece;
  std::string out;
  // Stops at the first piece that would not fit, so even an endless stream ends. The result may be
  // shorter than max_bytes.
  while (generator.next(piece) && out.size() + piece.bytes.size() <= max_bytes) {
    out += piece.bytes;
  }
  return out;
}

std::string flv_stream_prefix(const FlvStreamParams& params, std::size_t byte_count) {
  FlvGenerator generator(params);
  FlvPiece piece;
  std::string out;
  while (out.size() < byte_count && generator.next(piece)) out += piece.bytes;
  if (out.size() > byte_count) out.resize(byte_count);
  return out;
}

}  // namespace livekeep::stand_in
