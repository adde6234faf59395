// Clocks and timers, as user programs see them.
#pragma once

#include <abi/flags.h>
#include <abi/signal.h>
#include <abi/time.h>

enum class IntervalTimer : int {
  real = 0,               // the time of day; SIGALRM
  user = 1,               // the LWP's user time; SIGVTALRM
  profile = 2,            // its user and system time; SIGPROF
  real_time_profile = 3,  // samples what each LWP is doing; SIGPROF
};

using clockid_t = int;
using timer_t = int;

constexpr clockid_t CLOCK_REALTIME_OLD = 0;
constexpr clockid_t CLOCK_REALTIME = 3;
constexpr clockid_t CLOCK_HIGHRES = 4;  // nanoseconds since boot
constexpr int CLOCK_COUNT = 5;

enum class TimerFlags : uint32_t { none = 0, absolute = 0x1 };
KIVRA_FLAG_SET(TimerFlags);

using itimerspec_t = itimerspec;

enum class Notification : int { none = 1, signal = 2 };

struct sigevent {
  Notification sigev_notify;
  int sigev_signo;
  sigval sigev_value;
  // The rest is the threads library's: the kernel never reads it.
  uintptr_t sigev_notify_function;
  uintptr_t sigev_notify_attributes;
  int sigev_pad;
};
static_assert(sizeof(sigevent) == 24 && offsetof(sigevent, sigev_notify_function) == 12);

// In ticks.
struct tms {
  clock_t tms_utime;
  clock_t tms_stime;
  clock_t tms_cutime;
  clock_t tms_cstime;
};
static_assert(sizeof(tms) == 16);
