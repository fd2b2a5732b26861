// Clock readings.
#pragma once

#include <cstdint>

namespace kyt {

// A local calendar date and time of day.
struct LocalTime {
  int year = 1980;
  int month = 1;    // 1 to 12
  int day = 1;      // 1 to 31
  int weekday = 0;  // 0 is Sunday, 6 is Saturday
  int hour = 0;
  int minute = 0;
  int second = 0;
  int hundredths = 0;
};


// Today's local date and the local time of day.
LocalTime LocalNow();
// Seconds on a clock that never jumps, for measuring a run.
double MonotonicSeconds();

// Nanoseconds since the epoch on the clock that file times are taken from.
int64_t RealTimeNanoseconds();
// How far the kernel's file times may lag behind RealTimeNanoseconds: the
// kernel stamps a file from a clock that moves only once a tick, so two
// writes within one tick leave the same times.
int64_t FileTimeTickNanoseconds();
// Sleeps for about that many nanoseconds.
void SleepNanoseconds(int64_t nanoseconds);

}  // namespace kyt
