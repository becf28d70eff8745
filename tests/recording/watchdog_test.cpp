#include "recording/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

namespace livekeep {
namespace {

// A connection followed second by second: bytes, keyframes and media time
// as the case says, and whether and when the watchdog trips.
TEST(Watchdog, TripsOnlyOnWhatIsReallyWrong) {
  struct Case {
    const char* name;
    // For second s: media advanced by this many ms (-1: no byte at all).
    std::function<int(int s)> media_per_second;
    std::function<bool(int s)> keyframe;
    WatchdogTrip trip;
    int by_second;  // the trip comes at or before this second (0: never in 200 s)
  };
  auto real_time = [](int) { return 1000; };
  auto every_two = [](int s) { return s % 2 == 0; };
  const Case cases[] = {
      {"real time", real_time, every_two, WatchdogTrip::none, 0},
      {"a burst at the start, then real time", [](int s) { return s < 3 ? 5000 : 1000; }, every_two,
       WatchdogTrip::none, 0},
      {"a slow start", [](int s) { return s < 10 ? 500 : 1000; }, every_two, WatchdogTrip::none, 0},
      {"a short stall", [](int s) { return s >= 30 && s < 36 ? 0 : 1000; }, every_two,
       WatchdogTrip::none, 0},
      {"half speed", [](int) { return 500; }, every_two, WatchdogTrip::behind, 62},
      {"no byte", [](int s) { return s < 20 ? 1000 : -1; }, every_two, WatchdogTrip::no_data, 31},
      {"bytes but no keyframe", real_time, [](int s) { return s < 5; }, WatchdogTrip::no_keyframe, 36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog;
    dog.restart(0);
    std::int64_t media = 0;
    WatchdogTrip trip = WatchdogTrip::none;
    int at = 0;
    for (int s = 1; s <= 200 && trip == WatchdogTrip::none; ++s) {
      const std::int64_t now = s * 1000;
      const int advance = c.media_per_second(s);
      if (advance >= 0) {
        media += advance;
        dog.saw_bytes(now);
        if (c.keyframe(s)) dog.saw_keyframe(now);
      }
      dog.saw_media_time(now, media);
      trip = dog.check(now);
      at = s;
    }
    EXPECT_EQ(trip, c.trip);
    if (c.by_second > 0) {
      EXPECT_LE(at, c.by_second);
    }
  }
}

// Half speed: the front ends are told well before the connection is given up,
// whatever the window.
TEST(Watchdog, ShowsARecordingThatIsBehindBeforeItTrips) {
  struct Case {
    const char* name;
    std::chrono::milliseconds window;
    int shown_by_second;  // the first sample comes at second 1
  };
  const Case cases[] = {
      {"the usual minute", std::chrono::seconds(60), 11},
      {"a window shorter than the usual wait", std::chrono::seconds(4), 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WatchdogLimits limits;
    limits.window = c.window;
    Watchdog dog(limits);
    dog.restart(0);
    int shown_at = 0;
    int tripped_at = 0;
    for (int s = 1; s <= 200 && tripped_at == 0; ++s) {
      const std::int64_t now = s * 1000;
      dog.saw_bytes(now);
      dog.saw_keyframe(now);
      dog.saw_media_time(now, s * 500);
      if (shown_at == 0 && dog.behind(now)) shown_at = s;
      if (dog.check(now) != WatchdogTrip::none) {
        EXPECT_EQ(dog.check(now), WatchdogTrip::behind);
        tripped_at = s;
      }
    }
    EXPECT_GT(shown_at, 0);
    EXPECT_LE(shown_at, c.shown_by_second);
    EXPECT_LT(shown_at, tripped_at);
    EXPECT_NEAR(dog.speed(), 0.5, 0.05);
  }
}

}  // namespace
}  // namespace livekeep
