// Time values as user programs see them.
#pragma once

#include <abi/types.h>

// Lays out seconds and fractions as pairs of 32-bit words, with compile-time checks, so that user
// programs and the kernel agree on the bytes.
constexpr int32_t MILLISEC = 1'000;  // each so many to the second
constexpr int32_t MICROSEC = 1'000'000;
// Fits an int32_t, but three times it overflows, so widen before multiplying.
constexpr int32_t NANOSEC = 1'000'000'000;

struct timespec {
  time_t tv_sec;
  int32_t tv_nsec;
};
using timespec_t = timespec;
using timestruc_t = timespec;

struct timeval {
  time_t tv_sec;
  int32_t tv_usec;
};

struct itimerval {
  timeval it_interval;
  timeval it_value;
};

struct itimerspec {
  timespec it_interval;
  timespec it_value;
};

static_assert(sizeof(timespec) == 8 && sizeof(timeval) == 8);
static_assert(sizeof(itimerval) == 16 && offsetof(itimerval, it_value) == 8);
static_assert(sizeof(itimerspec) == 16 && offsetof(itimerspec, it_value) == 8);
