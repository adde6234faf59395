/*
 * Ends the program when a call fails, and reads the high-resolution clock in nanoseconds.
 */
#include "common.h"

int must(int result, const char* what) {
  if (is_error(result)) exit(complain(what, result));
  return result;
}

hrtime_t now() {
  timespec ts;
  must(syscall(SYS_clock_gettime, CLOCK_HIGHRES, &ts), "clock");
  return hrtime_t{ts.tv_sec} * NANOSEC + ts.tv_nsec;
}
