// The high-resolution clock: nanoseconds since boot, with timers that are cyclics. These fire on the processor that
// their LWP is bound to, and as often as they are told to, which is why they take privilege.
#include <kplt/partition.h>
#include <os/defer/cyclic.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/time/timer.h>

#include "timekeeping.h"

// Keeps for each timer an allocated cell with the id of its cyclic, null while disarmed. Setting a
// timer replaces the cyclic and records the first expiry in it_itime as time since boot. When the
// cyclic fires, clock_highres_fire stamps it_hrtime before delivering, and time_left compares that
// stamp with the schedule. Callers reach all this through the table that clock_highres_init
// registers.
int clock_highres_nonroot;

namespace {

// Null while the timer is disarmed. Under cpu_lock.
cyclic_id_t& cyclic_of(const itimer_t* timer) { return *static_cast<cyclic_id_t*>(timer->it_arg); }

void disarm(itimer_t* timer) {
  if (const cyclic_id_t cyclic = std::exchange(cyclic_of(timer), nullptr)) cyclic_remove(cyclic);
}

// Bindings too change only under cpu_lock.
void follow_binding(cyclic_id_t cyclic) {
  const kthread_t* t = curthread;
  cyclic_bind(cyclic, t->t_bound_cpu, t->t_bind_pset != NO_PARTITION ? t->t_cpupart : nullptr);
}

void clock_highres_fire(void* arg) {
  auto* timer = static_cast<itimer_t*>(arg);
  {
    MutexGuard guard{timer->it_mutex};
    timer->it_hrtime = gethrtime();
  }
  timer_fire(timer);
}

int clock_highres_settime(const timespec*) { return EINVAL; }

int clock_highres_gettime(timespec* ts) {
  hrt2ts(gethrtime(), ts);
  return 0;
}

int clock_highres_getres(timespec* ts) {
  hrt2ts(cyclic_getres(), ts);
  return 0;
}

int clock_highres_timer_create(itimer_t* timer, const sigevent*) {
  if (!clock_highres_nonroot && !suser(curcred())) return EPERM;
  timer->it_arg = kmem_new<cyclic_id_t>();
  return 0;
}

int clock_highres_timer_settime(itimer_t* timer, TimerFlags flags, const itimerspec_t* setting) {
  MutexGuard guard{cpu_lock};
  // The old cyclic goes first, so a zero value or an overflow below leaves the timer disarmed,
  // with it_value zero.
  disarm(timer);
  timer->it_itime = {setting->it_interval, {}};
  if (is_zero(setting->it_value)) return 0;

  const hrtime_t expiry = to_nsec(setting->it_value) + (has(flags, TimerFlags::absolute) ? 0 : gethrtime());
  const hrtime_t interval = to_nsec(setting->it_interval);
  if (expiry > HRTIME_MAX - interval) return EOVERFLOW;

  timer->it_itime.it_value = to_timespec(expiry);
  const cyc_handler_t handler{clock_highres_fire, timer, cyc_level_t::low};
  // A one-shot timer gets an interval that puts its second firing at HRTIME_MAX, which is in
  // effect never.
  const cyc_time_t when{expiry, interval != 0 ? interval : HRTIME_MAX - expiry};
  cyclic_of(timer) = cyclic_add(&handler, &when);
  follow_binding(cyclic_of(timer));
  return 0;
}

// Zero also while an expiry is due but has not been delivered.
hrtime_t time_left(itimer_t* timer) {
  const hrtime_t now = gethrtime();
  const hrtime_t first = to_nsec(timer->it_itime.it_value);
  const hrtime_t interval = to_nsec(timer->it_itime.it_interval);
  if (first > now) return first - now;
  if (interval == 0) return 0;

  const hrtime_t next = next_period(first, interval, now);
  MutexGuard guard{timer->it_mutex};
  // The stamp shows whether the latest expiry was delivered. With a first expiry at 100, an
  // interval of 50 and now 210, the latest was due at 200 and the next is at 250: a stamp of 203
  // gives 40, one of 155 gives 0.
  return timer->it_hrtime >= next - interval ? next - now : 0;
}

int clock_highres_timer_gettime(itimer_t* timer, itimerspec_t* setting) {
  *setting = timer->it_itime;
  if (!is_zero(setting->it_value)) setting->it_value = to_timespec(time_left(timer));
  return 0;
}

int clock_highres_timer_delete(itimer_t* timer) {
  if (timer->it_arg == nullptr) return 0;  // its creation was refused
  MutexGuard guard{cpu_lock};
  // The cyclic must go before the cell, which holds the only record of its id.
  disarm(timer);
  kmem_delete(&cyclic_of(timer));
  return 0;
}

void clock_highres_timer_lwpbind(itimer_t* timer) {
  MutexGuard guard{cpu_lock};
  // A disarmed timer has nothing to move; clock_highres_timer_settime applies the binding when it
  // is next armed.
  if (cyclic_of(timer) != nullptr) follow_binding(cyclic_of(timer));
}

constexpr clock_backend_t clock_highres = {
    .clk_default = {Notification::signal, SIGALRM},
    .clk_clock_settime = clock_highres_settime,
    .clk_clock_gettime = clock_highres_gettime,
    .clk_clock_getres = clock_highres_getres,
    .clk_timer_create = clock_highres_timer_create,
    .clk_timer_settime = clock_highres_timer_settime,
    .clk_timer_gettime = clock_highres_timer_gettime,
    .clk_timer_delete = clock_highres_timer_delete,
    .clk_timer_lwpbind = clock_highres_timer_lwpbind,
};

}  // namespace

void clock_highres_init() { clock_add_backend(CLOCK_HIGHRES, &clock_highres); }
