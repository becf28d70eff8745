// A decodable live broadcast: the looping clips of broadcast_media.h on one
// timeline that starts when the streamer goes live. Every connection joins
// it at a keyframe with timestamps counted from the broadcast's start, and
// every video frame carries its broadcast frame number (frame_counter.h).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "stand_in_platform/broadcast_media.h"
#include "stand_in_platform/frame_counter.h"
#include "stand_in_platform/scenario.h"

namespace livekeep::stand_in {

// From frame `from_frame` on (a keyframe), the video changes size and/or form.
struct VideoSwitch {
  std::uint64_t from_frame = 0;
  bool toggle_size = false;
  std::optional<VideoForm> form;
};

// From frame `from_frame` on (and audio from that frame's time), every
// timestamp is moved by `offset_ms` more.
struct TimestampJump {
  std::uint64_t from_frame = 0;
  std::int64_t offset_ms = 0;
};

// What a broadcast is: when it started and what changes in it. Replaced
// whole (never changed in place) when a change is added.
struct BroadcastTimeline {
  std::uint64_t serial = 0;  // a new one for every broadcast
  std::chrono::steady_clock::time_point start;
  std::vector<VideoSwitch> switches;  // ordered by from_frame
  std::vector<TimestampJump> jumps;   // ordered by from_frame
};
using TimelineSnapshot = std::shared_ptr<const BroadcastTimeline>;

// The first frame of the GOP that holds frame `frame`.
inline std::uint64_t keyframe_at_or_before(std::uint64_t frame) {
  return frame / kBroadcastGopFrames * kBroadcastGopFrames;
}
inline std::uint64_t keyframe_at_or_after(std::uint64_t frame) {
  return (frame + kBroadcastGopFrames - 1) / kBroadcastGopFrames * kBroadcastGopFrames;
}
// The frame due at `elapsed_ms` into the broadcast (the last one already due).
inline std::uint64_t frame_at(std::int64_t elapsed_ms) {
  return elapsed_ms <= 0 ? 0 : static_cast<std::uint64_t>(elapsed_ms) / kBroadcastFrameMs;
}

struct BroadcastSettings {
  std::int64_t bitrate_bps = 1'000'000;  // what the tags add up to, filler included
  std::int64_t duration_ms = 0;          // 0: until the streamer goes offline
  VideoForm form = VideoForm::kAvc;      // before any switch
};

// The pieces of one connection to a broadcast (see FlvPiece): header and
// onMetaData, the sequence headers, then frames from `first_frame` on. A
// piece is due `due_ms` after the broadcast's start; the file header and
// sequence headers are due with the first frame.
class BroadcastStream {
 public:
  // `timeline` gives the broadcast as it is now; it is asked before every
  // piece, so changes added while the connection runs are followed. The
  // stream ends when it names another broadcast than the first one did.
  using TimelineSource = std::function<TimelineSnapshot()>;
  BroadcastStream(const BroadcastSettings& settings, TimelineSource timeline,
                  std::uint64_t first_frame);

  // The next piece into `bytes` (cleared first); false once it has ended.
  bool next(std::string& bytes, std::int64_t& due_ms);

 private:
  struct VideoState {
    VideoForm form = VideoForm::kAvc;
    int size = 0;
    bool operator==(const VideoState&) const = default;
  };
  VideoState video_state_at(const BroadcastTimeline& timeline, std::uint64_t frame) const;
  static std::int64_t offset_at(const BroadcastTimeline& timeline, std::uint64_t frame);
  static std::uint32_t written_timestamp(std::int64_t broadcast_ms, std::int64_t offset_ms);
  std::int64_t audio_time(std::uint64_t index) const;

  void append_metadata(std::string& out, const VideoState& state) const;
  void append_video_config(std::string& out, const VideoState& state, std::uint32_t ts) const;
  void append_audio_config(std::string& out, int size, std::uint32_t ts) const;
  void append_video_frame(std::string& out, const VideoState& state, std::uint64_t frame,
                          std::uint32_t ts);
  void append_audio_frame(std::string& out, int size, std::uint64_t index, std::uint32_t ts) const;
  const std::vector<std::uint32_t>& tag_targets(const VideoState& state);

  BroadcastSettings settings_;
  TimelineSource timeline_;
  std::uint64_t serial_ = 0;
  int stage_ = 0;  // 0 header and metadata, 1 video config, 2 audio config, 3 frames
  std::uint64_t next_frame_ = 0;
  std::uint64_t next_audio_ = 0;
  std::optional<VideoState> sent_video_;
  std::optional<int> sent_audio_size_;
  // Per video form and size: each clip frame's whole tag size once padded.
  std::array<std::vector<std::uint32_t>, 6> targets_;
};

}  // namespace livekeep::stand_in
