/*
 * Wraps the system's clock calls, turning their split seconds and fractions into a calendar
 * record, seconds as a double, or whole nanoseconds.
 */
#include "platform/clock.h"

#include <sys/time.h>
#include <time.h>

namespace kyt {

LocalTime LocalNow() {
  struct timeval now;
  ::gettimeofday(&now, nullptr);
  struct tm local;
  ::localtime_r(&now.tv_sec, &local);
  LocalTime result;
  result.year = local.tm_year + 1900;
  result.month = local.tm_mon + 1;
  result.day = local.tm_mday;
  result.weekday = local.tm_wday;
  result.hour = local.tm_hour;
  result.minute = local.tm_min;
  result.second = local.tm_sec;
  // Microseconds are cut down, not rounded: 345678 gives 34, and the result stays within 0 to 99.
  result.hundredths = static_cast<int>(now.tv_usec / 10000);
  return result;
}

double MonotonicSeconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int64_t RealTimeNanoseconds() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int64_t FileTimeTickNanoseconds() {
  // Asked of the kernel once, on the first call; later calls reuse the answer. If the query fails,
  // 10 ms is assumed.
  static const int64_t tick = [] {
    struct timespec resolution;
    if (::clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return int64_t{10000000};
    return static_cast<int64_t>(resolution.tv_sec) * 1000000000 + resolution.tv_nsec;
  }();
  return tick;
}

void SleepNanoseconds(int64_t nanoseconds) {
  if (nanoseconds <= 0) return;
  struct timespec pause{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
  // When a signal interrupts the sleep, nanosleep writes the time left into pause, so the next
  // round sleeps only the remainder.
  while (::nanosleep(&pause, &pause) != 0) {
  }
}

}  // namespace kyt
