// Interval timers and the alarm. The two that count processor time are counted down by the clock; the real-time one and
// the alarm are callouts, and real-time profiling is a cyclic. The process's lock guards them all, and is dropped to
// cancel a callout or touch a cyclic, whose handlers take it.
#include <os/defer/cyclic.h>
#include <os/proc/syscall.h>
#include <os/signal/signal.h>
#include <os/sync/disp_lock.h>
#include <os/time/itimer.h>
#include <os/time/syscalls.h>

#include "timekeeping.h"

int itimer_realprof_minimum = 500;

namespace {

itimerval& lwp_timer(const kthread_t* t, IntervalTimer kind) { return t->t_lwp->lwp_timer[raw(kind)]; }

timeval unique_now() {
  timeval now;
  uniqtime(&now);
  return now;
}

void realitexpire(void* process) {
  auto* p = static_cast<proc_t*>(process);
  MutexGuard guard{p_lock(p)};
  itimerval& timer = p->p_realitimer;

  // Ticks and the time of day drift apart, so the callout may have come early.
  if (to_nsec(time_of_day()) >= to_nsec(timer.it_value)) {
    sigtoproc(p, nullptr, SIGALRM);
    if (is_zero(timer.it_interval)) {
      timer.it_value = {};
      p->p_itimerid = 0;
      return;
    }
    timeval_advance(&timer.it_value, &timer.it_interval);
  }
  p->p_itimerid = realtime_timeout(realitexpire, p, hzto(&timer.it_value));
}

void set_real_timer(proc_t* p, itimerval setting) {
  MutexGuard guard{p_lock(p)};
  // Two LWPs at once: it is as if this one had come first.
  if (has(p->p_flag, ProcFlags::setting_timer)) return;
  p->p_flag |= ProcFlags::setting_timer;
  cancel_callout(p->p_itimerid, p_lock(p));
  if (!is_zero(setting.it_value)) {
    const timeval now = unique_now();
    timevaladd(&setting.it_value, &now);
    p->p_itimerid = realtime_timeout(realitexpire, p, hzto(&setting.it_value));
  }
  p->p_realitimer = setting;
  p->p_flag &= ~ProcFlags::setting_timer;
}

itimerval read_real_timer(const proc_t* p) {
  itimerval setting = p->p_realitimer;
  if (is_zero(setting.it_value)) return setting;
  const timeval now = unique_now();
  timevalsub(&setting.it_value, &now);
  if (setting.it_value.tv_sec < 0) setting.it_value = {};
  return setting;
}

// What to charge a real-time profiling tick to, with t's lock held.
Microstate sampled_state(const kthread_t* t) {
  switch (t->t_state) {
    case ThreadState::sleeping: {
      if (!has(t->t_schedflag, SchedFlags::loaded)) return Microstate::sleep;
      const Microstate cause = t->t_lwp->lwp_mstate.ms_prev;
      return cause >= Microstate::text_fault && cause <= Microstate::user_lock ? cause : Microstate::sleep;
    }
    case ThreadState::runnable: return Microstate::wait_cpu;
    case ThreadState::on_processor: return t->t_mstate > Microstate::trap ? Microstate::system : t->t_mstate;
    default: return t->t_mstate;
  }
}

bool has_profile_record(kthread_t* t) {
  if (t->t_rprof == nullptr) t->t_rprof = kmem_new<rprof>(AllocFlags::no_sleep);
  return t->t_rprof != nullptr;
}

void realprofexpire(void* process) {
  auto* p = static_cast<proc_t*>(process);
  MutexGuard guard{p_lock(p)};
  for (kthread_t& t : threads_of(p)) {
    if (!has_profile_record(&t)) continue;
    ThreadLockGuard locked{&t};
    t.t_rprof->rp_anystate = 1;
    t.t_rprof->rp_state[raw(sampled_state(&t))]++;
    aston(&t);
    if (t.t_state == ThreadState::on_processor && t.t_cpu != curcpu()) poke_cpu(t.t_cpu->cpu_id);
  }
}

// cpu_lock is held throughout, so two LWPs cannot both install a cyclic.
void set_profiling_cyclic(proc_t* p, itimerval setting) {
  MutexGuard cyclics{cpu_lock};
  MutexGuard guard{p_lock(p)};
  if (!has(p->p_flag, ProcFlags::microstates)) estimate_msacct(curthread, gethrtime());
  const cyclic_id_t old_cyclic = std::exchange(p->p_rprof_cyclic, nullptr);
  guard.unlock();
  if (old_cyclic != nullptr) cyclic_remove(old_cyclic);
  if (is_zero(setting.it_value)) return;

  const hrtime_t expiry = gethrtime() + to_nsec(setting.it_value);
  const cyc_handler_t handler{realprofexpire, p, cyc_level_t::low};
  const cyc_time_t when{expiry, is_zero(setting.it_interval) ? HRTIME_MAX - expiry : to_nsec(setting.it_interval)};
  const cyclic_id_t cyclic = cyclic_add(&handler, &when);

  guard.lock();
  p->p_rprof_timer = {setting.it_interval, to_timeval(expiry)};
  p->p_rprof_cyclic = cyclic;
  for (kthread_t& t : threads_of(p)) {
    lwp_timer(&t, IntervalTimer::profile) = {};  // it would send the same signal
    if (t.t_rprof == nullptr && has_profile_record(&t)) aston(&t);
  }
}

itimerval read_profiling_cyclic(const proc_t* p) {
  if (p->p_rprof_cyclic == nullptr) return {};
  const hrtime_t now = gethrtime();
  const hrtime_t interval = to_nsec(p->p_rprof_timer.it_interval);
  hrtime_t expiry = to_nsec(p->p_rprof_timer.it_value);
  if (expiry <= now) expiry = interval != 0 ? next_period(expiry, interval, now) : now;
  return {p->p_rprof_timer.it_interval, to_timeval(expiry - now)};
}

int resolution_usec(IntervalTimer kind) {
  if (kind != IntervalTimer::real_time_profile) return usec_per_tick;
  return max(saturate(cyclic_getres() / NSEC_PER_USEC), itimer_realprof_minimum);
}

// One change of an alarm at a time, before the process's lock. While that is dropped to cancel a callout, another LWP
// must not arm one: the first, if it is running, would overwrite the id, and the second could outlive the process.
kmutex_t alarm_lock;

void sigalarm2proc(void* process);

void arm_alarm(proc_t* p, hrtime_t left) {
  p->p_alarmid = realtime_timeout(sigalarm2proc, p, saturate(div_round_up(left, nsec_per_tick)));
}

void sigalarm2proc(void* process) {
  auto* p = static_cast<proc_t*>(process);
  MutexGuard guard{p_lock(p)};
  // The first tick is short, a late clock makes up its ticks in a burst, and they run out after some months.
  if (const hrtime_t left = p->p_alarm_due - gethrtime(); left > 0) return arm_alarm(p, left);
  p->p_alarmid = 0;
  p->p_alarm_due = 0;
  sigtoproc(p, nullptr, SIGALRM);
}

// Returns the seconds that were left: at least one of an alarm that had yet to go off.
int cancel_alarm(proc_t* p) {
  cancel_callout(p->p_alarmid, p_lock(p));
  const hrtime_t due = std::exchange(p->p_alarm_due, 0);
  return due != 0 ? saturate(div_round_up(max<hrtime_t>(due - gethrtime(), 1), NANOSEC)) : 0;
}

}  // namespace

int xsetitimer(IntervalTimer kind, const itimerval* value) {
  itimerval setting = *value;
  if (itimerfix(&setting.it_value, resolution_usec(kind)) != 0) return EINVAL;
  if (itimerfix(&setting.it_interval, resolution_usec(kind)) != 0 && !is_zero(setting.it_value)) return EINVAL;

  proc_t* p = curproc();
  switch (kind) {
    case IntervalTimer::real: set_real_timer(p, setting); return 0;
    case IntervalTimer::user:
    case IntervalTimer::profile: {
      MutexGuard guard{p_lock(p)};
      if (kind == IntervalTimer::user || p->p_rprof_cyclic == nullptr) lwp_timer(curthread, kind) = setting;
      return 0;
    }
    case IntervalTimer::real_time_profile: set_profiling_cyclic(p, setting); return 0;
  }
  return EINVAL;
}

int xgetitimer(IntervalTimer kind, itimerval* value) {
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  switch (kind) {
    case IntervalTimer::real: *value = read_real_timer(p); return 0;
    case IntervalTimer::user:
    case IntervalTimer::profile: *value = lwp_timer(curthread, kind); return 0;
    case IntervalTimer::real_time_profile: *value = read_profiling_cyclic(p); return 0;
  }
  return EINVAL;
}

int getitimer(IntervalTimer kind, UserPtr<itimerval> value) {
  itimerval setting;
  if (const int error = xgetitimer(kind, &setting)) return set_errno(error);
  return syscall_result(value.write(setting));
}

int setitimer(IntervalTimer kind, UserPtr<itimerval> value, UserPtr<itimerval> old_value) {
  // The two may be the same record.
  itimerval setting;
  const int read_error = value ? value.read(setting) : 0;
  if (old_value) {
    if (const int error = getitimer(kind, old_value)) return error;
  }
  if (!value) return 0;
  return syscall_result(read_error != 0 ? read_error : xsetitimer(kind, &setting));
}

int alarm(uint32_t seconds) {
  proc_t* p = curproc();
  MutexGuard serialised{alarm_lock};
  MutexGuard guard{p_lock(p)};
  const int left = cancel_alarm(p);
  if (seconds != 0) {
    const hrtime_t length = hrtime_t{seconds} * NANOSEC;
    p->p_alarm_due = gethrtime() + length;
    arm_alarm(p, length);
  }
  return left;
}

void itimer_exit(proc_t* p) {
  if (p->p_rprof_cyclic != nullptr) {
    MutexGuard guard{cpu_lock};
    cyclic_remove(std::exchange(p->p_rprof_cyclic, nullptr));
  }
  MutexGuard guard{p_lock(p)};
  cancel_alarm(p);
  cancel_callout(p->p_itimerid, p_lock(p));
}

int times(UserPtr<tms> result) {
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  const tms used{p->p_utime, p->p_stime, p->p_cutime, p->p_cstime};
  guard.unlock();
  if (result.write(used) != 0) return set_errno(EFAULT);

  const clock_t now = lbolt;
  return now == -1 ? 0 : now;  // which a library would take for a failure
}
