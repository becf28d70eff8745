// recordings.jsonl in the home folder: what each recording holds and how it
// ended, one JSON line per event, so a user can tell afterwards what a file
// holds or where it lost time, and a recording that never ended (a kill, a
// power cut, a full disk) can be found and repaired at the next start.
//
//   {"event":"open","id":"...","path":"...","streamer":{...},"started":"..."}
//   {"event":"end","id":"...", ... everything the recording learned ...}
//   {"event":"post_command","id":"...", ... what the command did with the part ...}
//
// The file is rotated at 10 MB (the previous one stays as recordings.jsonl.1).
// A line is appended with one write; a write that fails half-way (a full
// disk) is cut off again, so the file never holds a torn line.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace livekeep {

inline constexpr std::string_view kHealthLogFileName = "recordings.jsonl";
inline constexpr std::uint64_t kHealthLogRotateBytes = 10u * 1024 * 1024;

struct TimestampStep {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  bool operator==(const TimestampStep&) const = default;
};

// A hole in a file's media time: where it starts and how long it is.
struct MediaGap {
  std::int64_t at_ms = 0;
  std::int64_t length_ms = 0;
  std::string cause;  // "reconnect", "jump", "backward", ...
  bool operator==(const MediaGap&) const = default;
};

// A connection the watchdog gave up on, and why.
struct WatchdogEvent {
  std::int64_t at_unix_ms = 0;
  std::string cause;  // "no_data", "behind", "no_keyframe"
  bool operator==(const WatchdogEvent&) const = default;
};

struct TrackHealth {
  std::string codec;  // "avc", "hevc", "aac", "" when the track never showed
  std::uint64_t tags = 0;
  std::uint64_t keyframes = 0;  // video only
  std::optional<std::int64_t> first_ms;
  std::optional<std::int64_t> last_ms;
  std::int64_t largest_forward_step_ms = 0;
  std::vector<TimestampStep> backward_steps;  // the first ones, bounded
  std::uint64_t backward_step_count = 0;
  bool operator==(const TrackHealth&) const = default;
};

struct RecordingHealth {
  std::string id;        // unique per recording
  std::string path;      // GBK
  std::string nickname;  // GBK
  std::string account;   // GBK
  std::string userid;
  std::int64_t started_unix_ms = 0;
  std::int64_t ended_unix_ms = 0;  // 0 while it runs
  std::uint64_t bytes = 0;
  std::uint64_t tags = 0;
  TrackHealth video;
  TrackHealth audio;
  bool tail_whole = true;  // the file ends on a whole tag
  std::uint64_t bytes_cut = 0;  // cut off the end to make it whole
  std::vector<MediaGap> gaps;
  std::vector<WatchdogEvent> watchdog;
  int reconnects = 0;
  int part = 1;  // which part of its recording this file is
  std::string end_state;  // GBK, the row's end text
  std::string reason;     // a word: "stream_ended", "stopped", "disk_full", ...
  bool operator==(const RecordingHealth&) const = default;

  // Media seconds the file holds (the longer track), 0 when none.
  double media_seconds() const;
};

// One line (UTF-8 JSON, no line end) for an event of a recording, and back.
std::string health_line(std::string_view event, const RecordingHealth& health);
struct HealthEvent {
  std::string event;  // "open" or "end"
  RecordingHealth health;
};
std::optional<HealthEvent> parse_health_line(std::string_view line);

// A new id: the start time, the process and a counter.
std::string new_recording_id(std::int64_t started_unix_ms);

// "yyyy-MM-ddTHH:mm:ss+hhmm" on the local clock.
std::string iso_local_time(std::int64_t unix_ms);

class HealthLog {
 public:
  // `home_folder` is GBK.
  explicit HealthLog(std::string home_folder);
  HealthLog(const HealthLog&) = delete;
  HealthLog& operator=(const HealthLog&) = delete;

  std::string path() const;           // GBK
  std::string previous_path() const;  // the rotated file, GBK

  // Appends one line; false when it could not be written whole (nothing of
  // it stays then). Safe from any thread.
  bool append(std::string_view event, const RecordingHealth& health);
  // Appends a line of another kind (one UTF-8 JSON object without a line
  // end, whose "event" is neither "open" nor "end"), the same way.
  bool append_line(std::string_view json_object);

  // Every event of both files, oldest first; lines that do not parse are
  // passed over.
  std::vector<HealthEvent> read_events() const;
  // The recordings with an "open" line and no "end" line.
  std::vector<RecordingHealth> unfinished() const;
  // Each streamer's latest ended recording, by userid.
  std::optional<RecordingHealth> last_ended(std::string_view userid) const;

 private:
  void rotate_if_large();

  std::string home_;
  mutable std::mutex mutex_;
};

}  // namespace livekeep
