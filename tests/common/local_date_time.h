// A local date and time written the way tests read best.
#pragma once

#include "os/os.h"

namespace livekeep::test {

inline os::LocalDateTime at(int year, int month, int day, int hour, int minute, int second,
                            int weekday = 2) {
  os::LocalDateTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  t.hour = hour;
  t.minute = minute;
  t.second = second;
  t.weekday = weekday;
  return t;
}

}  // namespace livekeep::test
