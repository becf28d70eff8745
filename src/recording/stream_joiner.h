// Turns the FLV tags of one or more connections to the same broadcast into
// the tags of one or more files (parts), with time that runs on:
//
// - A new connection whose sequence headers match goes on in the same part:
//   the overlap it repeats (the GOP a CDN replays on joining) is found by the
//   fingerprint of its first keyframe and dropped, and its timestamps are
//   rebased onto the recording's timeline. When nothing overlaps, the hole is
//   recorded as a gap and time runs on across it.
// - Within a connection, each track (audio, video) keeps its own continuity:
//   a step back, or a jump forward of more than a second, is rebased so time
//   runs on, and recorded as a gap.
// - A changed sequence header (a resolution or encoder change) starts a new
//   part; an identical repeated one is dropped. The audio and video headers
//   of one switch make one new part, whichever comes first, and every audio
//   frame follows the configuration it was encoded with. With split limits
//   set, a new part starts at the first keyframe past either limit, on the
//   same connection, without losing a frame.
// - Every part starts with the FLV header, onMetaData and the current
//   sequence headers, and its timestamps start at 0, so it plays on its own.
//
// Pure: no I/O, no clock of its own; the caller passes wall time in ms.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "flv/flv_reader.h"
#include "recording/health_log.h"

namespace livekeep {

enum class PartReason { first, split, headers_changed };

// Where the joined tags go.
class JoinedStream {
 public:
  virtual ~JoinedStream() = default;
  // Closes the current part (if any) and opens a new one; false when no file
  // can be had (the recording then ends).
  virtual bool start_part(PartReason why) = 0;
  virtual bool write_file_header(bool audio, bool video) = 0;
  // One tag of the current part: type, its part-relative timestamp, data.
  virtual bool write_tag(flv::TagType type, std::int32_t timestamp, std::string_view data,
                         bool keyframe) = 0;
};

struct SplitLimits {
  std::int64_t milliseconds = 0;  // 0: off
  std::uint64_t bytes = 0;        // 0: off
};

class StreamJoiner {
 public:
  static constexpr std::int64_t kJumpLimitMs = 1000;
  static constexpr std::size_t kKeptFingerprints = 32;

  StreamJoiner(JoinedStream& out, SplitLimits limits) : out_(out), limits_(limits) {}

  // A connection starts; its tags follow through take().
  void begin_connection(std::int64_t wall_ms);
  // One whole tag of the current connection (a reader in whole_tags mode).
  // False when the output refused (the recording must end).
  bool take(const flv::Tag& tag, std::int64_t wall_ms);

  // Gaps of the current part, in part time; taken when the part closes.
  std::vector<MediaGap> take_part_gaps();
  // Whether any media has been written.
  bool started() const { return part_open_; }
  bool has_video() const { return has_video_; }
  // Part-relative media time of the latest tag written, ms.
  std::int64_t part_media_ms() const;
  std::int64_t last_keyframe_wall_ms() const { return last_keyframe_wall_ms_; }
  // The recording's continuous media time (across connections), ms.
  std::int64_t timeline_ms() const;
  std::uint64_t overlap_tags_dropped() const { return overlap_dropped_; }
  std::uint64_t repeated_headers_dropped() const { return repeated_headers_dropped_; }

 private:
  struct Track {
    bool any = false;         // a tag of this track was written
    std::int64_t last_src = 0;  // the connection's own timestamp of the last one
    std::int64_t last_out = 0;  // on the recording's timeline
    std::int64_t offset = 0;    // timeline = source + offset
    std::int64_t step = 0;      // the usual step between tags
    bool seen_in_connection = false;
  };
  struct HeldTag {
    flv::TagType type;
    std::int32_t timestamp;
    std::string data;
    bool keyframe;
    bool sequence_header;
  };

  bool take_media(flv::TagType type, std::int32_t timestamp, std::string_view data, bool keyframe,
                  std::int64_t wall_ms);
  bool align_connection(std::int64_t wall_ms);
  bool write_media(flv::TagType type, std::int64_t source, std::string_view data, bool keyframe,
                   std::int64_t wall_ms);
  bool open_part(PartReason why, std::int64_t first_out);
  bool should_split(std::int64_t out, bool at_keyframe) const;
  Track& track_of(flv::TagType type) { return type == flv::TagType::video ? video_ : audio_; }
  void note_gap(std::int64_t at_out, std::int64_t length, const char* cause);
  void remember_keyframe(std::string_view data, std::int64_t out);

  JoinedStream& out_;
  SplitLimits limits_;

  // What every part starts with.
  std::string metadata_;
  std::string video_header_;
  std::string audio_header_;
  bool headers_changed_ = false;
  // The current audio header goes into the part before its next audio frame.
  bool audio_header_pending_ = false;
  bool has_video_ = false;
  bool has_audio_ = false;

  bool part_open_ = false;
  std::int64_t part_start_ = 0;  // timeline ms of the part's 0
  std::uint64_t part_bytes_ = 0;
  std::int64_t part_last_out_ = 0;
  std::vector<MediaGap> part_gaps_;

  Track video_;
  Track audio_;

  // The current connection.
  int connection_ = 0;
  bool aligned_ = true;
  std::int64_t connection_wall_ms_ = 0;
  std::int64_t last_write_wall_ms_ = 0;
  std::int64_t last_keyframe_wall_ms_ = 0;
  std::deque<HeldTag> held_;
  std::size_t held_bytes_ = 0;

  struct Fingerprint {
    std::uint64_t hash;
    std::int64_t out;
  };
  std::deque<Fingerprint> fingerprints_;
  std::uint64_t overlap_dropped_ = 0;
  std::uint64_t repeated_headers_dropped_ = 0;
};

// A 64-bit hash of the whole data: enough to tell one keyframe from another,
// and cheap enough for every keyframe of a stream.
std::uint64_t keyframe_fingerprint(std::string_view data);

}  // namespace livekeep
