// The clips a broadcast loops: H.264 and HEVC video in two sizes and AAC
// audio beside each size, taken apart once from the embedded elementary
// streams (media/make-media.sh) into frames and decoder configurations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace livekeep::stand_in {

enum class VideoCodec { kAvc, kHevc };

// The two sizes of every clip; the second plays a resolution change.
inline constexpr int kClipSizes = 2;

struct VideoClip {
  VideoCodec codec = VideoCodec::kAvc;
  int width = 0;
  int height = 0;
  // Each frame's slice NAL units, each behind a 4-byte big-endian length:
  // ready to follow the frame counter in an FLV video tag.
  std::vector<std::string> frames;
  std::vector<bool> keyframe;
  // AVCDecoderConfigurationRecord or HEVCDecoderConfigurationRecord, with
  // 4-byte NAL unit lengths.
  std::string decoder_config;
};

struct AudioClip {
  int channels = 0;
  int sample_rate = 0;
  std::string audio_specific_config;  // the AAC sequence header's payload
  std::vector<std::string> frames;    // raw AAC frames, 1024 samples each
};

// Size 0 or 1. Parsed at first use; the same objects for the whole process.
const VideoClip& video_clip(VideoCodec codec, int size);
const AudioClip& audio_clip(int size);

// NAL unit helpers shared with the stream maker.
std::string escape_rbsp(const std::string& payload);  // adds emulation prevention bytes
std::string unescape_rbsp(const std::string& nal);    // removes them

}  // namespace livekeep::stand_in
