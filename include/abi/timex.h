// The interface of a network time daemon to the clock discipline (RFC 1589).
#pragma once

#include <abi/flags.h>
#include <abi/time.h>

// The members of a timex that ntp_adjtime is to set.
enum class TimexModes : uint32_t {
  none = 0,
  offset = 0x1,
  frequency = 0x2,
  max_error = 0x4,
  estimated_error = 0x8,
  status = 0x10,
  time_constant = 0x20,
};
KIVRA_FLAG_SET(TimexModes);

enum class ClockStatus : uint32_t {
  none = 0,
  pll = 0x1,            // offsets update the loop
  pps_frequency = 0x2,  // the pulse disciplines the frequency
  pps_time = 0x4,       // the pulse disciplines the time
  fll = 0x8,            // lock the frequency, not the phase
  insert_leap = 0x10,
  delete_leap = 0x20,
  unsynchronised = 0x40,
  hold_frequency = 0x80,
  // The rest are read-only.
  pps_signal = 0x100,
  pps_jitter = 0x200,
  pps_wander = 0x400,
  pps_error = 0x800,
  hardware_fault = 0x1000,
};
KIVRA_FLAG_SET(ClockStatus);

// The result of ntp_gettime and ntp_adjtime.
enum class ClockState : int {
  normal = 0,
  insert_pending = 1,
  delete_pending = 2,
  leap_in_progress = 3,
  leap_done = 4,  // until the request is withdrawn
  error = 5,      // reported, never stored
};

// Times are in microseconds, frequencies in parts per million scaled by 2^16.
struct timex {
  TimexModes modes;
  int32_t offset;
  int32_t freq;
  int32_t maxerror;
  int32_t esterror;
  ClockStatus status;
  int32_t constant;
  int32_t precision;
  int32_t tolerance;
  int32_t ppsfreq;
  int32_t jitter;
  int32_t shift;
  int32_t stabil;
  int32_t jitcnt;
  int32_t calcnt;
  int32_t errcnt;
  int32_t stbcnt;
};
static_assert(sizeof(timex) == 68);

struct ntptimeval {
  timeval time;
  int32_t maxerror;
  int32_t esterror;
};
static_assert(sizeof(ntptimeval) == 16);
