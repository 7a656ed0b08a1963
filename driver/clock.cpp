// The elapsed-time clock of tests, the self-test and the memory test.
#include <time.h>

#include "driver/driver.hpp"

int get_time_of_day(int tv[2]) {
  if (tv == nullptr) return 0;
  // Monotonic: a change of the wall clock must not distort the timings or the ETA.
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  tv[0] = static_cast<int>(now.tv_sec);
  tv[1] = static_cast<int>(now.tv_nsec / 1000);
  return 0;
}
