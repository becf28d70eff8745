// Tells when a recording's connection has stopped being worth keeping, so
// the recorder asks again instead of saying "录制中" while nothing useful
// arrives: no byte for a while, media time that falls behind the clock (a
// stream that keeps its socket open but sends slower than real time), or no
// keyframe while bytes flow. Pure: the caller passes the times.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>

namespace livekeep {

struct WatchdogLimits {
  std::chrono::milliseconds no_data{10'000};
  // Media time must advance at least `min_speed` times the wall clock over
  // the window; judged only once a whole window has been seen, so a slow
  // start or a short burst never trips it.
  std::chrono::milliseconds window{60'000};
  double min_speed = 0.9;
  std::chrono::milliseconds no_keyframe{30'000};
};

enum class WatchdogTrip { none, no_data, behind, no_keyframe };

// "no_data", "behind", "no_keyframe" (empty for none).
std::string_view watchdog_trip_name(WatchdogTrip trip);

class Watchdog {
 public:
  explicit Watchdog(WatchdogLimits limits = {}) : limits_(limits) {}

  // A connection starts at wall time `now_ms` (everything is measured anew).
  void restart(std::int64_t now_ms);
  // Bytes arrived.
  void saw_bytes(std::int64_t now_ms) { last_byte_ms_ = now_ms; }
  // A keyframe was written.
  void saw_keyframe(std::int64_t now_ms) { last_keyframe_ms_ = now_ms; }
  // The recording's media time now (its timeline, ms).
  void saw_media_time(std::int64_t now_ms, std::int64_t media_ms);

  // What, if anything, says the connection must be replaced.
  WatchdogTrip check(std::int64_t now_ms) const;
  // Media speed over the window so far (1.0 is real time); 0 until known.
  double speed() const;
  // Behind the clock over what has been seen so far, though perhaps not
  // long enough to trip: what the front ends show.
  bool behind(std::int64_t now_ms) const;

 private:
  struct Sample {
    std::int64_t wall_ms;
    std::int64_t media_ms;
  };

  WatchdogLimits limits_;
  std::int64_t start_ms_ = 0;
  std::int64_t last_byte_ms_ = 0;
  std::int64_t last_keyframe_ms_ = 0;
  std::deque<Sample> samples_;
};

}  // namespace livekeep
