// An independent reader of FLV byte streams for the stand-in's tests.
#pragma once

#include <cstdint>
#include <string>

namespace livekeep::stand_in::testing {

struct FlvCheck {
  bool valid = false;
  std::string error;
  int tags = 0;
  int video_tags = 0;
  int audio_tags = 0;
  int keyframes = 0;
  bool metadata_first = false;
  std::uint32_t last_timestamp_ms = 0;
  std::uint64_t media_bytes = 0;  // bytes of the tags after the three headers
};

// Walks the header, every tag and every PreviousTagSize; timestamps must not
// go back. `allow_partial_tail` accepts a last tag cut short.
FlvCheck check_flv(const std::string& bytes, bool allow_partial_tail = false);

}  // namespace livekeep::stand_in::testing
