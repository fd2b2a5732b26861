// Clock readings.
#pragma once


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

}  // namespace kyt
