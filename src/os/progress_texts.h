// The short texts the rows show: the size of a recording, a room's start time,
// and the date-time pictures that also name recording files.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "os/os.h"

namespace livekeep {

enum class ClockMode : int { locale = 0, twelve_hour = 1, twenty_four_hour = 2 };

// The size of the file at `path`: decimal digits, or when `formatted` "532 B",
// "1.00 KB", "12.3 MB" ... with three significant digits; a missing or empty
// file gives "0".
std::string file_size_text(std::string_view path, bool formatted);
// The formatted form of a byte count.
std::string byte_size_text(std::uint64_t bytes);

// A room start time. Ten characters: seconds since the epoch shown on the
// UTC+8 wall clock whatever the machine's zone, by `clock_mode` (any value but
// 1 and 2 follows the locale). Any other length: milliseconds since the epoch
// in the machine's zone on the 24-hour clock (empty text = 0); a text that is
// not a number gives the empty text.
std::string format_unix_time(std::string_view time_text, int clock_mode);

// Formats `t` by a date picture and a time picture (yyyy yy y MM M MMM MMMM dd d
// ddd dddd for dates, HH H hh h mm m ss s tt t for times, 'quoted' literals,
// any other character copied). A picture of fewer than three characters is
// dropped; a part longer than 50 bytes is dropped; an invalid date-time gives
// the empty text.
std::string format_date_time(const os::LocalDateTime& t, std::string_view date_picture,
                             std::string_view time_picture, bool force_24_hour);

}  // namespace livekeep
