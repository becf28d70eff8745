/*
 * Tests the text helpers used to show progress: byte counts with three significant digits, sizes
 * of files on disk, Unix timestamps as dates, and dates drawn through date and time pictures. TZ
 * and the locale are pinned with ScopedEnv so the expected strings hold on any machine.
 */
#include "os/progress_texts.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/local_date_time.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"

namespace livekeep {
namespace {

using livekeep::test::at;
using livekeep::test::ScopedEnv;
using livekeep::test::TempDir;

TEST(FileSizeText, ByteCountsWithThreeSignificantDigits) {
  struct Case {
    std::uint64_t bytes;
    std::string expected;
  };
  // Units step by 1024 and digits are cut, not rounded: 1535 bytes is 1.499 KB, shown as 1.49 KB,
  // and 1023999 bytes is 999.999 KB, shown as 999 KB. A value needing four digits moves up a unit,
  // so 1048575 shows as 0.99 MB; the largest 64-bit count, one byte short of 16 EB, gives 15.9.
  // Zero has no unit.
  const std::vector<Case> cases = {
      {0, "0"},
      {1, "1 B"},
      {532, "532 B"},
      {1023, "1023 B"},
      {1024, "1.00 KB"},
      {1535, "1.49 KB"},
      {10240, "10.0 KB"},
      {1023999, "999 KB"},
      {1048575, "0.99 MB"},
      {12897485, "12.3 MB"},
      {5ull << 30, "5.00 GB"},
      {1ull << 50, "1.00 PB"},
      {18446744073709551615ull, "15.9 EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(byte_size_text(c.bytes), c.expected) << c.bytes;
}

TEST(FileSizeText, ReadsTheFileAndGivesZeroForMissingOrEmpty) {
  TempDir dir;
  std::ofstream(dir / "a.flv") << std::string(532, 'x');
  std::ofstream(dir / "big.flv") << std::string(1024, 'x');
  std::ofstream(dir / "empty.flv");
  struct Case {
    std::string name;
    bool formatted;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"a.flv", true, "532 B"},    {"a.flv", false, "532"},   {"big.flv", true, "1.00 KB"},
      {"empty.flv", true, "0"},    {"empty.flv", false, "0"}, {"missing.flv", true, "0"},
      {"missing.flv", false, "0"},
  };
  // Unformatted output is the plain byte count; a missing file reads as zero, like an empty one.
  for (const auto& c : cases)
    EXPECT_EQ(file_size_text(dir / c.name, c.formatted), c.expected) << c.name;
}

TEST(FormatUnixTime, TenDigitsAreShownOnTheUtc8WallClockInEveryZone) {
  // Ten-digit text is read as seconds and shown at UTC+8 whatever TZ says: 1700000000 is 22:13:20
  // UTC, so 06:13:20 on the next day. Mode 2 asks for the 24-hour clock and mode 1 for the 12-hour
  // one.
  for (const char* tz : {"UTC0", "EST5", "JST-9", "CST-8", "NZST-12"}) {
    ScopedEnv zone("TZ", tz);
    EXPECT_EQ(format_unix_time("1700000000", 2), "2023-11-15 06:13:20") << tz;
    EXPECT_EQ(format_unix_time("1709644025", 2), "2024-03-05 21:07:05") << tz;
    // The 12-hour clock carries no AM or PM marker.
    EXPECT_EQ(format_unix_time("1709644025", 1), "2024-03-05 09:07:05") << tz;
    // This is 04:00 UTC, noon at UTC+8, which the 12-hour clock shows as 12 rather than 00.
    EXPECT_EQ(format_unix_time("1709611200", 1), "2024-03-05 12:00:00") << tz;
  }
}

TEST(FormatUnixTime, LocaleClockIsUsedForOtherModes) {
  ScopedEnv locale("LC_ALL", "C");  // a 24-hour locale
  // Modes 0, 3 and -1 follow the locale's clock, and the C locale uses 24 hours.
  for (int mode : {0, 3, -1})
    EXPECT_EQ(format_unix_time("1709644025", mode), "2024-03-05 21:07:05");
}

TEST(FormatUnixTime, OtherLengthsAreMillisecondsInTheMachinesZone) {
  struct Case {
    const char* tz;
    std::string text;
    std::string expected;
  };
  // Any length other than ten digits is milliseconds in the local zone. Empty text counts as zero,
  // and text that is not a number or exceeds the 64-bit range gives an empty string.
  const std::vector<Case> cases = {
      {"UTC0", "1700000000000", "2023-11-14 22:13:20"},
      {"JST-9", "1700000000000", "2023-11-15 07:13:20"},
      {"EST5", "1700000000999", "2023-11-14 17:13:20"},
      {"UTC0", "", "1970-01-01 00:00:00"},
      {"UTC0", "86400000", "1970-01-02 00:00:00"},
      {"UTC0", "not a number", ""},
      {"UTC0", "12345678901234567890", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv zone("TZ", c.tz);
    // Always the 24-hour clock, whatever the mode.
    EXPECT_EQ(format_unix_time(c.text, 1), c.expected) << c.tz << " " << c.text;
  }
}

TEST(FormatDateTime, PicturesAndTheirEdges) {
  ScopedEnv locale("LC_ALL", "C");
  const os::LocalDateTime evening = at(2024, 3, 5, 21, 7, 5);
  struct Case {
    const char* name;
    os::LocalDateTime t;
    std::string date_picture, time_picture;
    bool force_24_hour;
    std::string expected;
  };
  // Pictures use yyyy, MM, dd, HH or hh, mm, ss, tt for the marker, ddd and MMM for short names,
  // and quoted literal text. Two-character pictures and parts over 50 bytes contribute nothing,
  // and an invalid date empties the whole result.
  const std::vector<Case> cases = {
      {"recording file name", evening, "yyyy-MM-dd", " HHmm", true, "2024-03-05 2107"},
      {"room start", evening, "yyyy-MM-dd ", "HH:mm:ss", false, "2024-03-05 21:07:05"},
      {"12-hour", evening, "yyyy-MM-dd ", "hh:mm:ss", false, "2024-03-05 09:07:05"},
      {"forced 24-hour overrides hh", evening, "", "hh:mm", true, "21:07"},
      {"short numbers", at(2024, 3, 5, 9, 7, 5), "d/M/yy ", "H:m:s", false, "5/3/24 9:7:5"},
      {"marker", evening, "", "h:mm tt", false, "9:07 PM"},
      {"no marker when forced", evening, "", "HH:mm tt", true, "21:07 "},
      {"names", evening, "ddd, d MMM yyyy", "", false, "Tue, 5 Mar 2024"},
      {"quoted literal", evening, "'year' yyyy", "", false, "year 2024"},
      {"two-character pictures dropped", evening, "yy", "HH", true, ""},
      {"time only", evening, "", " HHmm", true, " 2107"},
      {"part over 50 bytes dropped", evening, std::string(51, '-') + "yyyy", " HH", true, " 21"},
      {"invalid date", at(2023, 2, 29, 0, 0, 0), "yyyy-MM-dd", " HHmm", true, ""},
      {"midnight on 12-hour", at(2024, 3, 5, 0, 30, 0), "", "hh:mm", false, "12:30"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_date_time(c.t, c.date_picture, c.time_picture, c.force_24_hour), c.expected)
        << c.name;
  }
}

}  // namespace
}  // namespace livekeep
