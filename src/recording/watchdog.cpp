#include "recording/watchdog.h"

#include <algorithm>

namespace livekeep {
namespace {

// One sample a second is plenty for a window of a minute.
constexpr std::int64_t kSampleEveryMs = 1000;
// Behind for the front ends: clearly slower than real time over a while.
constexpr std::int64_t kShowBehindAfterMs = 10'000;

}  // namespace

std::string_view watchdog_trip_name(WatchdogTrip trip) {
  switch (trip) {
    case WatchdogTrip::no_data:
      return "no_data";
    case WatchdogTrip::behind:
      return "behind";
    case WatchdogTrip::no_keyframe:
      return "no_keyframe";
    case WatchdogTrip::none:
      break;
  }
  return {};
}

void Watchdog::restart(std::int64_t now_ms) {
  start_ms_ = last_byte_ms_ = last_keyframe_ms_ = now_ms;
  samples_.clear();
}

void Watchdog::saw_media_time(std::int64_t now_ms, std::int64_t media_ms) {
  if (!samples_.empty() && now_ms - samples_.back().wall_ms < kSampleEveryMs) return;
  samples_.push_back({now_ms, media_ms});
  const std::int64_t window = limits_.window.count();
  // Keep one sample at or before the window's start, so the window is whole.
  while (samples_.size() > 2 && now_ms - samples_[1].wall_ms >= window) samples_.pop_front();
}

double Watchdog::speed() const {
  if (samples_.size() < 2) return 0;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  const std::int64_t wall = last.wall_ms - first.wall_ms;
  if (wall <= 0) return 0;
  return static_cast<double>(last.media_ms - first.media_ms) / static_cast<double>(wall);
}

WatchdogTrip Watchdog::check(std::int64_t now_ms) const {
  if (now_ms - last_byte_ms_ >= limits_.no_data.count()) return WatchdogTrip::no_data;
  // Bytes flow (the check above), yet no picture can start.
  if (now_ms - last_keyframe_ms_ >= limits_.no_keyframe.count()) return WatchdogTrip::no_keyframe;
  if (samples_.size() >= 2 &&
      samples_.back().wall_ms - samples_.front().wall_ms >= limits_.window.count() &&
      speed() < limits_.min_speed)
    return WatchdogTrip::behind;
  return WatchdogTrip::none;
}

bool Watchdog::behind(std::int64_t now_ms) const {
  // A window shorter than the usual wait trips before that wait is over:
  // then half the window is enough to show it.
  const std::int64_t show_after = std::min(kShowBehindAfterMs, limits_.window.count() / 2);
  return samples_.size() >= 2 && now_ms - start_ms_ >= show_after &&
         samples_.back().wall_ms - samples_.front().wall_ms >= show_after &&
         speed() < limits_.min_speed;
}

}  // namespace livekeep
