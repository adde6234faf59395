// The real-time clock: the time of day, with timers that are callouts and so have the resolution of a tick.
// The process's lock guards a timer's setting and its callout.
#include <os/proc/proc.h>
#include <os/time/timer.h>

#include "timekeeping.h"

namespace {

timeout_id_t& callout_of(const itimer_t* timer) { return *static_cast<timeout_id_t*>(timer->it_arg); }

void clock_realtime_fire_first(void* arg);

void arm(itimer_t* timer, const timespec& now) {
  callout_of(timer) = realtime_timeout(clock_realtime_fire_first, timer, timespectohz(&timer->it_itime.it_value, now));
}

// Periods that have been missed are skipped, and count as this one expiry.
void clock_realtime_fire(itimer_t* timer) {
  timer_fire(timer);

  MutexGuard guard{p_lock(timer->it_proc)};
  itimerspec_t& setting = timer->it_itime;
  if (is_zero(setting.it_interval)) {
    setting.it_value = {};
    callout_of(timer) = 0;
    return;
  }
  const timespec now = time_of_day();
  const hrtime_t period = max<hrtime_t>(to_nsec(setting.it_interval), nsec_per_tick);
  setting.it_value = to_timespec(next_period(to_nsec(setting.it_value), period, to_nsec(now)));
  arm(timer, now);
}

// The callout may come before the time: the first tick is short, ticks run out sooner than seconds do, and the clock
// may have been set back.
void clock_realtime_fire_first(void* arg) {
  auto* timer = static_cast<itimer_t*>(arg);
  {
    MutexGuard guard{p_lock(timer->it_proc)};
    const timespec now = time_of_day();
    if (to_nsec(now) < to_nsec(timer->it_itime.it_value)) return arm(timer, now);
  }
  clock_realtime_fire(timer);
}

int clock_realtime_settime(const timespec* ts) {
  set_time_of_day(*ts);
  return 0;
}

int clock_realtime_gettime(timespec* ts) {
  gethrestime(ts);
  return 0;
}

int clock_realtime_getres(timespec* ts) {
  *ts = {0, nsec_per_tick};
  return 0;
}

int clock_realtime_timer_create(itimer_t* timer, const sigevent*) {
  timer->it_arg = kmem_new<timeout_id_t>();
  return 0;
}

int clock_realtime_timer_settime(itimer_t* timer, TimerFlags flags, const itimerspec_t* setting) {
  const timespec now = time_of_day();
  MutexGuard guard{p_lock(timer->it_proc)};
  cancel_callout(callout_of(timer), p_lock(timer->it_proc));
  timer->it_itime = *setting;
  if (is_zero(setting->it_value)) return 0;
  if (!has(flags, TimerFlags::absolute)) timespecadd(&timer->it_itime.it_value, &now);
  arm(timer, now);
  return 0;
}

int clock_realtime_timer_gettime(itimer_t* timer, itimerspec_t* setting) {
  MutexGuard guard{p_lock(timer->it_proc)};
  *setting = timer->it_itime;
  if (is_zero(setting->it_value)) return 0;
  const timespec now = time_of_day();
  timespecsub(&setting->it_value, &now);
  if (setting->it_value.tv_sec < 0) setting->it_value = {};
  return 0;
}

int clock_realtime_timer_delete(itimer_t* timer) {
  MutexGuard guard{p_lock(timer->it_proc)};
  cancel_callout(callout_of(timer), p_lock(timer->it_proc));
  kmem_delete(&callout_of(timer));
  return 0;
}

// Callouts belong to no processor.
void clock_realtime_timer_lwpbind(itimer_t*) {}

constexpr clock_backend_t clock_realtime = {
    .clk_default = {Notification::signal, SIGALRM},
    .clk_clock_settime = clock_realtime_settime,
    .clk_clock_gettime = clock_realtime_gettime,
    .clk_clock_getres = clock_realtime_getres,
    .clk_timer_create = clock_realtime_timer_create,
    .clk_timer_settime = clock_realtime_timer_settime,
    .clk_timer_gettime = clock_realtime_timer_gettime,
    .clk_timer_delete = clock_realtime_timer_delete,
    .clk_timer_lwpbind = clock_realtime_timer_lwpbind,
};

}  // namespace

void clock_realtime_init() {
  clock_add_backend(CLOCK_REALTIME, &clock_realtime);
  clock_add_backend(CLOCK_REALTIME_OLD, &clock_realtime);
}
