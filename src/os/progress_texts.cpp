/*
 * Builds the short display texts for sizes and times: byte counts become sizes with three
 * significant digits, and date-times are expanded from a date picture and a time picture whose
 * letter runs are swapped for fields. format_unix_time reads a ten-character text as seconds,
 * shifted to UTC+8 before conversion, and any other text as milliseconds in the machine's zone.
 * Both paths end in format_date_time, which expands each picture on its own through expand_picture
 * with date_token or time_token, then caps each part with limited. The size texts and the time
 * texts share no state.
 */
#include "os/progress_texts.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace livekeep {
namespace {

// The longest expanded date or time part that is kept; limited drops a longer part whole rather
// than cutting it.
constexpr size_t kPartLimit = 50;
// Eight hours in seconds, added to a seconds-since-epoch value before civil_time_from_seconds so
// the civil fields read as UTC+8 wall-clock time.
constexpr std::int64_t kUtc8Offset = 8 * 3600;

std::string two_digits(int n) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", n);
  return buffer;
}

// A run of two or more letters zero-pads to two digits ("MM" in March gives "03"); a single letter
// gives the plain number ("M" gives "3").
std::string number(int n, size_t run_length) {
  return run_length >= 2 ? two_digits(n) : std::to_string(n);
}

// Maps 0..23 to 1..12: both 0 and 12 give 12, and 13 gives 1.
int twelve_hour(int hour) {
  return hour % 12 == 0 ? 12 : hour % 12;
}

std::string year_text(int year, size_t run_length) {
  // One or two letters keep only the last two digits of the year, so "yy" on 2024 gives "24" and
  // "y" on 2005 gives "5". Three or more letters give at least four digits.
  if (run_length <= 2) return number(year % 100, run_length);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d", year);
  return buffer;
}

std::string date_token(const os::LocalDateTime& t, char letter, size_t run) {
  switch (letter) {
    case 'd':
      if (run <= 2) return number(t.day, run);
      // Three letters pass true and four or more pass false as the second argument, choosing
      // between the two forms of the name.
      return os::locale_day_name(t.weekday, run == 3);
    case 'M':
      if (run <= 2) return number(t.month, run);
      return os::locale_month_name(t.month, run == 3);
    case 'y':
      return year_text(t.year, run);
    default:  // 'g': era, which our calendar does not have
      return {};
  }
}

std::string time_token(const os::LocalDateTime& t, char letter, size_t run, bool force_24_hour) {
  switch (letter) {
    case 'H':
      return number(t.hour, run);
    case 'h':
      // With force_24_hour set, "h" prints the 0..23 hour exactly as "H" does.
      return number(force_24_hour ? t.hour : twelve_hour(t.hour), run);
    case 'm':
      return number(t.minute, run);
    case 's':
      return number(t.second, run);
    default: {  // 't': the AM or PM marker, absent on a forced 24-hour clock
      if (force_24_hour) return {};
      const std::string marker = os::locale_am_pm(t.hour >= 12);
      // A single "t" keeps only the first byte of the marker.
      return run == 1 ? marker.substr(0, 1) : marker;
    }
  }
}

// Expands a picture: runs of the picture letters become fields, 'quoted' text
// is literal ('' is a quote), every other character is copied.
template <typename Token>
std::string expand_picture(std::string_view picture, std::string_view letters, Token&& token) {
  std::string out;
  for (size_t i = 0; i < picture.size();) {
    const char c = picture[i];
    // A quote opens literal text that runs to the next lone quote; an unclosed quote runs to the
    // end, and i = j + 1 then ends the loop.
    if (c == '\'') {
      size_t j = i + 1;
      for (; j < picture.size(); ++j) {
        if (picture[j] != '\'') {
          out += picture[j];
        } else if (j + 1 < picture.size() && picture[j + 1] == '\'') {
          out += '\'';
          ++j;
        } else {
          break;
        }
      }
      i = j + 1;
      continue;
    }
    if (letters.find(c) == std::string_view::npos) {
      out += c;
      ++i;
      continue;
    }
    // The whole run of one letter reaches token once, so "yyyy" is one call with run 4, while
    // "MMdd" makes two calls.
    size_t run = 1;
    while (i + run < picture.size() && picture[i + run] == c) ++run;
    out += token(c, run);
    i += run;
  }
  return out;
}

std::string limited(std::string part) {
  return part.size() > kPartLimit ? std::string() : part;
}

// Reads a leading optional sign and digits, as a text-to-integer conversion
// does; a text without digits gives 0.
std::int64_t leading_integer(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  // The sign is read by hand because from_chars refuses a leading '+'; a '-' negates the magnitude
  // parsed after it.
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::int64_t value = 0;
  // from_chars stops at the first non-digit and leaves value at 0 when no digit follows, so "17x"
  // gives 17 and "abc" gives 0.
  std::from_chars(text.data() + i, text.data() + text.size(), value);
  return negative ? -value : value;
}

// A decimal number (sign, digits, fraction, exponent) surrounded by optional
// ASCII blanks; the empty text is 0.
std::optional<double> decimal_number(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  // An all-blank text counts as 0 ms rather than as a failure.
  if (first == std::string_view::npos) return 0.0;
  const size_t last = text.find_last_not_of(" \t\r\n");
  const std::string body(text.substr(first, last - first + 1));
  // Only sign, digit, point and exponent characters may reach strtod, which shuts out texts strtod
  // would otherwise accept, such as "inf", "nan" or hex forms.
  if (body.find_first_not_of("0123456789+-.eE") != std::string::npos) return std::nullopt;
  char* end = nullptr;
  const double value = std::strtod(body.c_str(), &end);
  // strtod must consume the whole body: "1.5e" stops before the 'e' and "--1" parses nothing, so
  // both are refused.
  if (end != body.c_str() + body.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

std::string format_local_milliseconds(std::string_view time_text) {
  const std::optional<double> ms = decimal_number(time_text);
  // Magnitudes beyond 8.64e15 ms are refused before the cast to int64; a fraction of a millisecond
  // is truncated toward zero.
  if (!ms || std::fabs(*ms) > 8.64e15) return {};
  const auto t = os::local_time_from_unix_ms(static_cast<std::int64_t>(std::trunc(*ms)));
  if (!t) return {};
  // Millisecond texts always use the 24-hour picture with force_24_hour set, so no AM/PM marker
  // appears.
  return format_date_time(*t, "yyyy-MM-dd ", "HH:mm:ss", true);
}

}  // namespace

std::string byte_size_text(std::uint64_t bytes) {
  // Zero gives "0" with no unit; counts from 1 to 1023 give whole bytes.
  if (bytes == 0) return "0";
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  // Pick the unit that keeps the value below 1000, then keep three significant
  // digits, cut rather than rounded so a size never reads larger than it is.
  size_t unit = 0;
  // 128-bit arithmetic keeps divisor * 1000 and bytes * 100 from overflowing for counts near the
  // uint64 limit.
  unsigned __int128 divisor = 1024;
  while (unit + 1 < std::size(kUnits) && bytes >= divisor * 1000) {
    divisor *= 1024;
    ++unit;
  }
  // Example: for 12,900,000 bytes the loop moves to MB (divisor 1,048,576) and stops;
  // 1,290,000,000 / 1,048,576 gives 1230 hundredths, which takes the second branch and prints
  // "12.3 MB".
  const auto hundredths =
      static_cast<std::uint64_t>(bytes * static_cast<unsigned __int128>(100) / divisor);
  char buffer[32];
  // Below 10 units two decimals are shown, below 100 one decimal, otherwise whole units only.
  if (hundredths < 1000) {
    std::snprintf(buffer, sizeof buffer, "%llu.%02llu %s",
                  static_cast<unsigned long long>(hundredths / 100),
                  static_cast<unsigned long long>(hundredths % 100), kUnits[unit]);
  } else if (hundredths < 10000) {
    std::snprintf(buffer, sizeof buffer, "%llu.%llu %s",
                  static_cast<unsigned long long>(hundredths / 100),
                  static_cast<unsigned long long>(hundredths / 10 % 10), kUnits[unit]);
  } else {
    std::snprintf(buffer, sizeof buffer, "%llu %s",
                  static_cast<unsigned long long>(hundredths / 100), kUnits[unit]);
  }
  return buffer;
}

std::string file_size_text(std::string_view path, bool formatted) {
  // A size the os layer cannot supply counts as 0.
  const std::uint64_t size = os::file_size(path).value_or(0);
  return formatted ? byte_size_text(size) : std::to_string(size);
}

std::string format_date_time(const os::LocalDateTime& t, std::string_view date_picture,
                             std::string_view time_picture, bool force_24_hour) {
  if (!os::is_valid(t)) return {};
  std::string date_part;
  // A picture under three characters contributes nothing. The two parts are joined with no
  // separator, which is why the callers end their date picture with a space.
  if (date_picture.size() >= 3) {
    date_part = limited(expand_picture(date_picture, "dMyg",
                                       [&](char c, size_t run) { return date_token(t, c, run); }));
  }
  std::string time_part;
  if (time_picture.size() >= 3) {
    time_part = limited(expand_picture(time_picture, "hHmst", [&](char c, size_t run) {
      return time_token(t, c, run, force_24_hour);
    }));
  }
  return date_part + time_part;
}

std::string format_unix_time(std::string_view time_text, int clock_mode) {
  // Only a text of exactly ten characters is read as seconds; a 13-digit millisecond text goes to
  // format_local_milliseconds.
  if (time_text.size() != 10) return format_local_milliseconds(time_text);
  const os::LocalDateTime t = os::civil_time_from_seconds(leading_integer(time_text) + kUtc8Offset);
  // clock_mode overrides the locale only for 1 and 2; 0 and every other value keep the locale's
  // choice.
  bool twenty_four_hour = os::locale_uses_24_hour_clock();
  if (clock_mode == static_cast<int>(ClockMode::twelve_hour)) twenty_four_hour = false;
  if (clock_mode == static_cast<int>(ClockMode::twenty_four_hour)) twenty_four_hour = true;
  // force_24_hour is false here, so "hh" prints 12-hour numbers; the time picture has no "t", so
  // no marker is shown.
  return format_date_time(t, "yyyy-MM-dd ", twenty_four_hour ? "HH:mm:ss" : "hh:mm:ss", false);
}

}  // namespace livekeep
