// Arithmetic on times, and conversion between their forms: timeval, timespec, nanoseconds, ticks and the calendar.
#pragma once

#include <abi/time.h>
#include <os/types.h>

extern "C" {

struct tod {
  int tod_sec;
  int tod_min;
  int tod_hour;
  int tod_dow;    // 1 to 7, from Sunday
  int tod_day;    // from 1
  int tod_month;  // from 1
  int tod_year;   // since 1900
};
using todinfo_t = tod;

// The first operand takes the result. Seconds stop at the ends of their range instead of wrapping.
void timevaladd(timeval* a, const timeval* b);
void timevalsub(timeval* a, const timeval* b);
void timespecadd(timespec* a, const timespec* b);
void timespecsub(timespec* a, const timespec* b);
// Bring the fraction back into range by one carry or borrow.
void timevalfix(timeval* tv);
void timespecfix(timespec* ts);

// Check a user's interval: 0 or EINVAL. A timeval that is not zero is raised to at least minimum_usec.
int itimerfix(timeval* tv, int minimum_usec);
int itimerspecfix(const timespec* ts);
// Counts a timer down; false when it expired, in which case it has been reloaded from its interval.
bool itimerdecr(itimerval* timer, int usec);
// Moves an expiry forward by whole intervals to the first one after now.
void timeval_advance(timeval* expiry, const timeval* interval);

// Ticks until an absolute time: rounded up, at least 1, at most 2^31 - 1.
clock_t timespectohz(const timespec* target, timespec now);
clock_t timespectohz_adj(const timespec* target, timespec now);  // a sixteenth early
clock_t hzto(const timeval* target);

hrtime_t ts2hrt(const timespec* ts);
hrtime_t tv2hrt(const timeval* tv);
void hrt2ts(hrtime_t ns, timespec* ts);
void hrt2ts32(hrtime_t ns, timespec* ts);
void hrt2tv(hrtime_t ns, timeval* tv);

// The time of day, each call later than the one before. Takes tod_lock.
void uniqtime(timeval* tv);
void uniqtime32(timeval* tv);

// With tod_lock held.
todinfo_t utc_to_tod(time_t utc);
time_t tod_to_utc(todinfo_t date);

}  // extern "C"
