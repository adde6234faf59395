// Clocks and timers.
#pragma once

#include <abi/timer.h>
#include <abi/timex.h>
#include <user/lib/syscall.h>

// In nanoseconds.
inline hrtime_t read_clock(clockid_t clock = CLOCK_HIGHRES) {
  timespec now{};
  syscall(SYS_clock_gettime, clock, &now);
  return hrtime_t{now.tv_sec} * NANOSEC + now.tv_nsec;
}

inline int nanosleep(const timespec& length, timespec* left = nullptr) { return syscall(SYS_nanosleep, &length, left); }
inline int alarm(uint32_t seconds) { return syscall(SYS_alarm, seconds); }
inline clock_t times(tms* used) { return syscall(SYS_times, used); }

inline int setitimer(IntervalTimer kind, const itimerval& value, itimerval* old = nullptr) {
  return syscall(SYS_setitimer, kind, &value, old);
}

// Returns the timer's id.
inline timer_t timer_create(clockid_t clock, const sigevent* event = nullptr) {
  timer_t id = 0;
  const int result = syscall(SYS_timer_create, clock, event, &id);
  return result < 0 ? result : id;
}

inline int timer_settime(timer_t id, const itimerspec& setting, TimerFlags flags = TimerFlags::none,
                         itimerspec* old = nullptr) {
  return syscall(SYS_timer_settime, id, flags, &setting, old);
}

inline int timer_delete(timer_t id) { return syscall(SYS_timer_delete, id); }
inline int ntp_adjtime(timex& request) { return syscall(SYS_ntp_adjtime, &request); }
