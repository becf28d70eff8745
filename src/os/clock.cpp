/*
 * Turns the realtime clock and Unix millisecond counts into calendar fields, checks such fields,
 * and reads day names, month names, AM/PM markers and the 12/24-hour choice from the user's
 * LC_TIME locale. Local conversions go through localtime_r after tzset. The fixed-clock conversion
 * is pure arithmetic. Locale texts come from a UserTimeLocale made fresh for each query and are
 * converted to GBK before they are returned.
 */
#include <langinfo.h>
#include <locale.h>

#include <ctime>

#include "os/os.h"
#include "text/encoding.h"

namespace livekeep::os {
namespace {

// Largest instant we convert: the limit of JavaScript dates, 8.64e15 ms.
constexpr std::int64_t kMaxUnixMs = 8'640'000'000'000'000;

// Undoes the offsets of struct tm: tm_year counts from 1900 and tm_mon from 0.
LocalDateTime from_tm(const std::tm& tm, int millisecond) {
  LocalDateTime t;
  t.year = tm.tm_year + 1900;
  t.month = tm.tm_mon + 1;
  t.day = tm.tm_mday;
  t.hour = tm.tm_hour;
  t.minute = tm.tm_min;
  t.second = tm.tm_sec;
  t.millisecond = millisecond;
  t.weekday = tm.tm_wday;
  return t;
}

// Rounds toward negative infinity, where C++ division truncates toward zero: floor_div(-1500,
// 1000) is -2, not -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool is_leap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// month must be 1..12. is_valid reaches this call only after its month checks pass, because &&
// stops at the first false test.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// Owns a locale object for the user's LC_TIME settings.
class UserTimeLocale {
 public:
  // The empty name takes LC_TIME from the environment. If that locale cannot be loaded, the C
  // locale stands in, and if even that fails, item returns empty texts.
  UserTimeLocale() : locale_(newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0))) {
    if (locale_ == static_cast<locale_t>(0))
      locale_ = newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
  }
  ~UserTimeLocale() {
    if (locale_ != static_cast<locale_t>(0)) freelocale(locale_);
  }
  UserTimeLocale(const UserTimeLocale&) = delete;
  UserTimeLocale& operator=(const UserTimeLocale&) = delete;

  std::string item(nl_item which) const {
    if (locale_ == static_cast<locale_t>(0)) return {};
    const char* text = nl_langinfo_l(which, locale_);
    return text ? std::string(text) : std::string();
  }

 private:
  locale_t locale_;
};

std::string locale_item_gbk(nl_item which) {
  return utf8_to_gbk(UserTimeLocale().item(which));
}

}  // namespace

bool is_valid(const LocalDateTime& t) {
  return t.year >= 1 && t.year <= 9999 && t.month >= 1 && t.month <= 12 && t.day >= 1 &&
         t.day <= days_in_month(t.year, t.month) && t.hour >= 0 && t.hour <= 23 && t.minute >= 0 &&
         t.minute <= 59 && t.second >= 0 && t.second <= 59 && t.millisecond >= 0 &&
         t.millisecond <= 999;
}

std::int64_t unix_now_ms() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

LocalDateTime local_now() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  // localtime_r need not read TZ again, so tzset makes a changed zone count from this call on.
  tzset();
  std::tm tm{};
  localtime_r(&now.tv_sec, &tm);
  return from_tm(tm, static_cast<int>(now.tv_nsec / 1'000'000));
}

std::optional<LocalDateTime> local_time_from_unix_ms(std::int64_t unix_ms) {
  if (unix_ms > kMaxUnixMs || unix_ms < -kMaxUnixMs) return std::nullopt;
  const std::time_t seconds = static_cast<std::time_t>(floor_div(unix_ms, 1000));
  // floor_div keeps the millisecond in 0..999 for instants before 1970: -1500 ms gives second -2
  // and millisecond 500.
  const int millisecond = static_cast<int>(unix_ms - static_cast<std::int64_t>(seconds) * 1000);
  tzset();
  std::tm tm{};
  if (!localtime_r(&seconds, &tm)) return std::nullopt;
  return from_tm(tm, millisecond);
}

LocalDateTime civil_time_from_seconds(std::int64_t seconds) {
  // Days-to-civil conversion on the proleptic Gregorian calendar.
  const std::int64_t days = floor_div(seconds, 86400);
  const std::int64_t rest = seconds - days * 86400;
  // Counts years from 1 March, so February and its leap day end each year, and mp runs from 0 for
  // March to 11 for February. Traced for seconds 0: z 719468, era 4, doe 135080, yoe 369, doy 306,
  // mp 10, day 1, month 1, year 369 + 1600 + 1 = 1970.
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  LocalDateTime t;
  t.year = static_cast<int>(yoe + era * 400 + (month <= 2 ? 1 : 0));
  t.month = static_cast<int>(month);
  t.day = static_cast<int>(day);
  t.hour = static_cast<int>(rest / 3600);
  t.minute = static_cast<int>(rest / 60 % 60);
  t.second = static_cast<int>(rest % 60);
  t.millisecond = 0;
  // Day 0 was a Thursday (4). A negative day count gives a negative remainder here, so it is moved
  // into 0..6.
  const std::int64_t weekday = (days + 4) % 7;
  t.weekday = static_cast<int>(weekday < 0 ? weekday + 7 : weekday);
  return t;
}

bool time_format_is_24_hour(std::string_view t_fmt) {
  for (std::string_view twelve_hour : {"%I", "%l", "%r"})
    if (t_fmt.find(twelve_hour) != std::string_view::npos) return false;
  return true;
}

bool locale_uses_24_hour_clock() {
  return time_format_is_24_hour(UserTimeLocale().item(T_FMT));
}

std::string locale_day_name(int weekday, bool abbreviated) {
  if (weekday < 0 || weekday > 6) return {};
  // Steps from DAY_1 or ABDAY_1 by the weekday, counting on the seven items following in order
  // from Sunday.
  return locale_item_gbk((abbreviated ? ABDAY_1 : DAY_1) + weekday);
}

std::string locale_month_name(int month, bool abbreviated) {
  if (month < 1 || month > 12) return {};
  return locale_item_gbk((abbreviated ? ABMON_1 : MON_1) + month - 1);
}

std::string locale_am_pm(bool pm) {
  return locale_item_gbk(pm ? PM_STR : AM_STR);
}

}  // namespace livekeep::os
