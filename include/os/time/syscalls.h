// The system calls on the time of day, clocks and timers.
#pragma once

#include <abi/timer.h>
#include <abi/timex.h>
#include <os/user_ptr.h>

extern "C" {

// Entry points by which a program reads and sets the time of day and runs its timers. Records in
// the program's memory come as UserPtr, so they are reached only by copies that can fail with
// EFAULT.
int gtime();
int stime(time_t seconds);
int adjtime(UserPtr<timeval> delta, UserPtr<timeval> old_delta);
int ntp_gettime(UserPtr<ntptimeval> result);
int ntp_adjtime(UserPtr<timex> request);

int alarm(uint32_t seconds);
int times(UserPtr<tms> result);
int gettimeofday(UserPtr<timeval> result);
int getitimer(IntervalTimer kind, UserPtr<itimerval> value);
int setitimer(IntervalTimer kind, UserPtr<itimerval> value, UserPtr<itimerval> old_value);
// The remainder matters when a signal ends the sleep early: 5 s requested and interrupted after 2
// s leaves 3 s to report.
int nanosleep(UserPtr<timespec> request, UserPtr<timespec> remainder);

int clock_gettime(clockid_t clock, UserPtr<timespec> result);
int clock_settime(clockid_t clock, UserPtr<timespec> value);
int clock_getres(clockid_t clock, UserPtr<timespec> result);
int timer_create(clockid_t clock, UserPtr<sigevent> event, UserPtr<timer_t> result);
int timer_delete(timer_t id);
int timer_settime(timer_t id, TimerFlags flags, UserPtr<itimerspec_t> setting, UserPtr<itimerspec_t> old_setting);
int timer_gettime(timer_t id, UserPtr<itimerspec_t> setting);
int timer_getoverrun(timer_t id);

}  // extern "C"
