// Clocks, and the timers that a process makes on them. Each clock is a back end that knows how to arm its timers.
//
// The process's lock guards p_itimer and each timer's it_lock, a sleeping lock that a thread holds while it works on
// the timer. it_mutex guards the overrun counts against expiries, and comes after the process's lock.
#pragma once

#include <abi/timer.h>
#include <kplt/mutex.h>
#include <os/sync/condvar.h>

struct _klwp;
struct proc;
struct sigqueue;

enum class TimerOptions : uint16_t { none = 0, signal = 0x1 };
KIVRA_FLAG_SET(TimerOptions);

enum class TimerLock : uint16_t { none = 0, locked = 0x1, removing = 0x4 };
KIVRA_FLAG_SET(TimerLock);

extern "C" {

struct itimer;

// The timer operations are called with the timer locked and the process's lock free.
struct clock_backend_t {
  sigevent clk_default;
  int (*clk_clock_settime)(const timespec* ts);
  int (*clk_clock_gettime)(timespec* ts);
  int (*clk_clock_getres)(timespec* ts);
  int (*clk_timer_create)(itimer* timer, const sigevent* event);
  int (*clk_timer_settime)(itimer* timer, TimerFlags flags, const itimerspec_t* setting);
  int (*clk_timer_gettime)(itimer* timer, itimerspec_t* setting);
  int (*clk_timer_delete)(itimer* timer);  // also of one that clk_timer_create refused
  void (*clk_timer_lwpbind)(itimer* timer);
};

struct itimer {
  itimerspec_t it_itime;  // it_value is absolute, or zero while disarmed
  hrtime_t it_hrtime;     // of the last high-resolution expiry; it_mutex
  TimerOptions it_flags;
  TimerLock it_lock;
  void* it_arg;  // the back end's
  sigqueue* it_sigq;
  _klwp* it_lwp;  // its creator, while that lives
  proc* it_proc;
  kcondvar_t it_cv;
  int it_blockers;  // threads waiting for it_lock
  int it_pending;   // 0, or 1 + the expiries since the signal was queued
  int it_overrun;
  const clock_backend_t* it_backend;
  kmutex_t it_mutex;
};
using itimer_t = itimer;

extern int timer_max;

// At start-up, after kmem_init and before the first process.
void clock_timer_init();
void clock_realtime_init();
void clock_highres_init();
void clock_add_backend(clockid_t id, const clock_backend_t* backend);

void timer_fire(itimer_t* timer);  // by a back end; takes the process's lock

// For a calling process that has p_itimer. The last two are called with its lock held, and may drop it.
void timer_exit();
void timer_lwpexit();
void timer_lwpbind();

}  // extern "C"
