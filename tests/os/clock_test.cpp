/*
 * Checks the os layer's date arithmetic and locale queries. It covers Unix seconds to a civil date
 * on a fixed clock, Unix milliseconds to local time under several TZ values, date validation, and
 * the 12- or 24-hour choice.
 */
#include <gtest/gtest.h>

#include <vector>

#include "common/local_date_time.h"
#include "common/scoped_env.h"
#include "os/os.h"

namespace livekeep::os {
namespace {

using livekeep::test::at;
using livekeep::test::ScopedEnv;

TEST(CivilTime, CountsSecondsOnAFixedWallClock) {
  struct Case {
    std::int64_t seconds;
    LocalDateTime expected;
  };
  // The last field of at() is the weekday counting from Sunday as 0, so 1970-01-01, a Thursday, is
  // 4. One second before the epoch is Wednesday 23:59:59, so the conversion must floor rather than
  // truncate toward zero.
  const std::vector<Case> cases = {
      {0, at(1970, 1, 1, 0, 0, 0, 4)},          {1700000000, at(2023, 11, 14, 22, 13, 20, 2)},
      {951782400, at(2000, 2, 29, 0, 0, 0, 2)}, {1709164800, at(2024, 2, 29, 0, 0, 0, 4)},
      {-1, at(1969, 12, 31, 23, 59, 59, 3)},    {9999999999, at(2286, 11, 20, 17, 46, 39, 6)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(civil_time_from_seconds(c.seconds), c.expected) << c.seconds;
}

TEST(LocalTime, FollowsTheMachinesZone) {
  struct Case {
    const char* tz;
    int hour;
    int day;
  };
  // 1700000000000 ms is 2023-11-14 22:13:20 UTC.
  const std::vector<Case> cases = {{"UTC0", 22, 14}, {"JST-9", 7, 15}, {"EST5", 17, 14}};
  // POSIX TZ signs are reversed: JST-9 is nine hours ahead, turning 22:13 UTC into 07:13 on the
  // 15th, and EST5 gives 17:13. The 123 ms remainder must survive every zone.
  for (const auto& c : cases) {
    ScopedEnv tz("TZ", c.tz);
    const auto t = local_time_from_unix_ms(1700000000123);
    ASSERT_TRUE(t.has_value()) << c.tz;
    EXPECT_EQ(t->hour, c.hour) << c.tz;
    EXPECT_EQ(t->day, c.day) << c.tz;
    EXPECT_EQ(t->millisecond, 123) << c.tz;
  }
  ScopedEnv tz("TZ", "UTC0");
  const auto before_epoch = local_time_from_unix_ms(-1);
  ASSERT_TRUE(before_epoch.has_value());
  EXPECT_EQ(*before_epoch, (LocalDateTime{1969, 12, 31, 23, 59, 59, 999, 3}));
  // About 285 million years ahead; the result is expected to be empty rather than a wrapped date.
  EXPECT_FALSE(local_time_from_unix_ms(9'000'000'000'000'000).has_value());
}

TEST(LocalTime, NowIsValid) {
  EXPECT_TRUE(is_valid(local_now()));
}

TEST(LocalTime, Validity) {
  EXPECT_TRUE(is_valid(at(2024, 2, 29, 23, 59, 59, 4)));
  EXPECT_FALSE(is_valid(at(2023, 2, 29, 0, 0, 0, 3)));
  EXPECT_FALSE(is_valid(at(2023, 13, 1, 0, 0, 0, 3)));
  EXPECT_FALSE(is_valid(at(2023, 1, 1, 24, 0, 0, 3)));
  EXPECT_FALSE(is_valid(at(0, 1, 1, 0, 0, 0, 3)));
}

TEST(Locale, TwelveOrTwentyFourHourClockFromTheTimeFormat) {
  struct Case {
    const char* t_fmt;
    bool twenty_four;
  };
  // %I, %l or %r mean a 12-hour clock; an empty format counts as 24-hour.
  const std::vector<Case> cases = {
      {"%H:%M:%S", true},     {"%T", true},        {"%r", false},
      {"%I:%M:%S %p", false}, {"%l:%M %p", false}, {"", true},
  };
  for (const auto& c : cases) EXPECT_EQ(time_format_is_24_hour(c.t_fmt), c.twenty_four) << c.t_fmt;

  ScopedEnv lc_all("LC_ALL", "C");
  EXPECT_TRUE(locale_uses_24_hour_clock());
  EXPECT_EQ(locale_am_pm(true), "PM");
  EXPECT_EQ(locale_month_name(3, true), "Mar");
  EXPECT_EQ(locale_day_name(0, false), "Sunday");
  // Day indexes run from 0 for Sunday; 7 is out of range and yields an empty name.
  EXPECT_EQ(locale_day_name(7, false), "");
}

}  // namespace
}  // namespace livekeep::os
