// The clock calls and a process's timers: what is the same whichever clock a timer runs on.
//
// A timer owns one signal record. While that is queued, further expiries are only counted; taking the signal turns the
// count into the overrun. A queued record outlives a deleted timer.
#include <os/proc/cred.h>
#include <os/proc/syscall.h>
#include <os/signal/siginfo.h>
#include <os/signal/signal.h>
#include <os/time/syscalls.h>
#include <os/time/timer.h>

#include "timekeeping.h"

int timer_max = 32;

namespace {

const clock_backend_t* clock_backend[CLOCK_COUNT];
kmem_cache_t* timer_cache;

// Guards the way back from a signal record to its timer, since a record is given back with or without the process's
// lock. After that lock, before it_mutex.
kmutex_t backpointer_lock;

const clock_backend_t* backend_of(clockid_t id) { return id >= 0 && id < CLOCK_COUNT ? clock_backend[id] : nullptr; }

// These two with the process's lock held.
void timer_lock(proc_t* p, itimer_t* timer) {
  while (has(timer->it_lock, TimerLock::locked)) {
    timer->it_blockers++;
    cv_wait(&timer->it_cv, &p_lock(p));
    timer->it_blockers--;
  }
  timer->it_lock |= TimerLock::locked;
}

void timer_unlock(itimer_t* timer) {
  timer->it_lock &= ~TimerLock::locked;
  cv_broadcast(&timer->it_cv);
}

// The timer of that id, locked; null if there is none, or it is being removed. The process's lock is held.
itimer_t* timer_grab(proc_t* p, timer_t id) {
  if (id < 0 || id >= timer_max || p->p_itimer == nullptr || p->p_itimer[id] == nullptr) return nullptr;
  itimer_t* timer = p->p_itimer[id];
  timer_lock(p, timer);
  if (!has(timer->it_lock, TimerLock::removing)) return timer;
  timer_unlock(timer);
  return nullptr;
}

void timer_signal(sigqueue_t* signal) {
  MutexGuard guard{backpointer_lock};
  auto* timer = static_cast<itimer_t*>(signal->sq_backptr);
  if (timer == nullptr) return kmem_delete(signal);
  MutexGuard counts{timer->it_mutex};
  timer->it_overrun = timer->it_pending - 1;
  timer->it_pending = 0;
}

// For a timer that can no longer fire.
void free_timer(itimer_t* timer) {
  {
    MutexGuard guard{backpointer_lock};
    if (timer->it_pending > 0) {
      timer->it_sigq->sq_backptr = nullptr;
    } else {
      kmem_delete(timer->it_sigq);
    }
  }
  mutex_destroy(&timer->it_mutex);
  kmem_cache_free(timer_cache, timer);
}

// With the process's lock held and the timer locked.
void timer_delete_locked(proc_t* p, timer_t id, itimer_t* timer) {
  timer->it_lock |= TimerLock::removing;
  while (timer->it_blockers != 0) {  // each must see that before the record goes
    timer_unlock(timer);
    cv_wait(&timer->it_cv, &p_lock(p));
    timer_lock(p, timer);
  }
  p->p_itimer[id] = nullptr;

  Unlocked unlocked{p_lock(p)};
  timer->it_backend->clk_timer_delete(timer);
  free_timer(timer);
}

// These two end a grab, without the process's lock.
void timer_release(proc_t* p, itimer_t* timer) {
  MutexGuard guard{p_lock(p)};
  timer_unlock(timer);
}

void timer_delete_grabbed(proc_t* p, timer_t id, itimer_t* timer) {
  MutexGuard guard{p_lock(p)};
  timer_delete_locked(p, id, timer);
}

// One of the caller's timers, locked for a scope, without the process's lock.
class GrabbedTimer : Immovable {
 public:
  explicit GrabbedTimer(timer_t id) : id_{id} {
    MutexGuard guard{p_lock(curproc())};
    timer_ = timer_grab(curproc(), id);
  }
  GrabbedTimer(timer_t id, itimer_t* locked) : id_{id}, timer_{locked} {}
  ~GrabbedTimer() {
    if (timer_ != nullptr) timer_release(curproc(), timer_);
  }

  explicit operator bool() const { return timer_ != nullptr; }
  itimer_t* get() const { return timer_; }
  itimer_t* operator->() const { return timer_; }

  void remove() { timer_delete_grabbed(curproc(), id_, std::exchange(timer_, nullptr)); }

 private:
  timer_t id_;
  itimer_t* timer_;
};

int read_event(UserPtr<sigevent> address, sigevent& event) {
  event = {};
  if (address.as<void>().read(&event, offsetof(sigevent, sigev_notify_function)) != 0) return EFAULT;
  if (event.sigev_notify == Notification::none) return 0;
  return event.sigev_notify == Notification::signal && is_signal(event.sigev_signo) ? 0 : EINVAL;
}

// It comes locked.
itimer_t* new_timer(const clock_backend_t* backend, const sigevent& event) {
  auto* timer = kmem_cache_new<itimer_t>(timer_cache);
  *timer = {
      .it_flags = event.sigev_notify == Notification::signal ? TimerOptions::signal : TimerOptions::none,
      .it_lock = TimerLock::locked,
      .it_sigq = new_sigqueue(),
      .it_lwp = curlwp(),
      .it_proc = curproc(),
      .it_backend = backend,
  };
  sigqueue_t* signal = timer->it_sigq;
  signal->sq_info.si_signo = event.sigev_signo;
  signal->sq_info.si_code = SI_TIMER;
  signal->sq_info.sender = {pid_of(curproc()), curcred()->cr_ruid, event.sigev_value};
  signal->sq_func = timer_signal;
  signal->sq_backptr = timer;
  return timer;
}

constexpr timer_t NO_TIMER = -1;

// Gives the timer the lowest free id. The table is allocated, if the process has none, before the lock is taken, since
// allocation may sleep. A table once there stays until exit or exec frees it, when the process has no other thread to
// be here; so a stale look at worst allocates a table that is freed again.
timer_t enter_timer(proc_t* p, itimer_t* timer) {
  KmemBuffer<itimer_t*> table;
  if (read_once(p->p_itimer) == nullptr) table = KmemBuffer<itimer_t*>::zeroed(timer_max);

  MutexGuard guard{p_lock(p)};
  if (p->p_itimer == nullptr) p->p_itimer = table.release();
  for (timer_t id = 0; id < timer_max; id++) {
    if (p->p_itimer[id] != nullptr) continue;
    p->p_itimer[id] = timer;
    return id;
  }
  return NO_TIMER;
}

// With the process's lock held.
template <typename Visit>
void for_each_own_timer(Visit visit) {
  for (timer_t id = 0; id < timer_max; id++) {
    itimer_t* timer = timer_grab(curproc(), id);
    if (timer == nullptr) continue;
    if (timer->it_lwp == curlwp()) visit(timer);
    timer_unlock(timer);
  }
}

int read_clock(clockid_t clock, int (*clock_backend_t::*reading)(timespec*), UserPtr<timespec> result) {
  const clock_backend_t* backend = backend_of(clock);
  if (backend == nullptr) return EINVAL;
  timespec value;
  if (const int error = (backend->*reading)(&value)) return error;
  return result.write(value);
}

}  // namespace

void clock_timer_init() { timer_cache = kmem_cache_create("timer_cache", sizeof(itimer_t), 0); }

void clock_add_backend(clockid_t id, const clock_backend_t* backend) {
  VERIFY(id >= 0 && id < CLOCK_COUNT);
  clock_backend[id] = backend;
}

void timer_fire(itimer_t* timer) {
  MutexGuard guard{p_lock(timer->it_proc)};
  MutexGuard counts{timer->it_mutex};
  if (timer->it_pending > 0) {
    timer->it_pending = saturate(int64_t{timer->it_pending} + 1);
  } else if (has(timer->it_flags, TimerOptions::signal)) {
    timer->it_pending = 1;
    counts.unlock();  // an ignored signal comes straight back
    sigaddqa(timer->it_proc, nullptr, timer->it_sigq);
  }
}

void timer_exit() {
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  for (timer_t id = 0; id < timer_max; id++) {
    if (itimer_t* timer = timer_grab(p, id)) timer_delete_locked(p, id, timer);
  }
  kmem_delete_array(std::exchange(p->p_itimer, nullptr), timer_max);
}

void timer_lwpexit() {
  for_each_own_timer([](itimer_t* timer) { timer->it_lwp = nullptr; });
}

void timer_lwpbind() {
  for_each_own_timer([](itimer_t* timer) {
    Unlocked unlocked{p_lock(curproc())};
    timer->it_backend->clk_timer_lwpbind(timer);
  });
}

int clock_gettime(clockid_t clock, UserPtr<timespec> result) {
  return syscall_result(read_clock(clock, &clock_backend_t::clk_clock_gettime, result));
}

int clock_getres(clockid_t clock, UserPtr<timespec> result) {
  return result ? syscall_result(read_clock(clock, &clock_backend_t::clk_clock_getres, result)) : 0;
}

int clock_settime(clockid_t clock, UserPtr<timespec> value) {
  const clock_backend_t* backend = backend_of(clock);
  if (backend == nullptr) return set_errno(EINVAL);
  if (!suser(curcred())) return set_errno(EPERM);
  timespec wanted;
  if (value.read(wanted) != 0) return set_errno(EFAULT);
  if (itimerspecfix(&wanted) != 0) return set_errno(EINVAL);
  return syscall_result(backend->clk_clock_settime(&wanted));
}

int timer_create(clockid_t clock, UserPtr<sigevent> event_address, UserPtr<timer_t> result) {
  const clock_backend_t* backend = backend_of(clock);
  if (backend == nullptr) return set_errno(EINVAL);
  sigevent event = backend->clk_default;
  if (event_address) {
    if (const int error = read_event(event_address, event)) return set_errno(error);
  }

  itimer_t* made = new_timer(backend, event);
  const timer_t id = enter_timer(curproc(), made);
  if (id == NO_TIMER) {
    free_timer(made);
    return set_errno(EAGAIN);
  }

  GrabbedTimer timer{id, made};
  int error = backend->clk_timer_create(timer.get(), &event);
  if (error == 0) error = result.write(id);
  if (error != 0) timer.remove();
  return syscall_result(error);
}

int timer_delete(timer_t id) {
  GrabbedTimer timer{id};
  if (!timer) return set_errno(EINVAL);
  timer.remove();
  return 0;
}

int timer_gettime(timer_t id, UserPtr<itimerspec_t> result) {
  itimerspec_t setting;
  {
    const GrabbedTimer timer{id};
    if (!timer) return set_errno(EINVAL);
    if (const int error = timer->it_backend->clk_timer_gettime(timer.get(), &setting)) return set_errno(error);
  }
  return syscall_result(result.write(setting));
}

int timer_settime(timer_t id, TimerFlags flags, UserPtr<itimerspec_t> new_setting, UserPtr<itimerspec_t> old_setting) {
  // The two may be the same record.
  itimerspec_t setting;
  const int read_error = new_setting.read(setting);
  if (old_setting) {
    if (const int error = timer_gettime(id, old_setting)) return error;
  }
  if (read_error != 0) return set_errno(read_error);
  if (itimerspecfix(&setting.it_value) != 0) return set_errno(EINVAL);
  if (itimerspecfix(&setting.it_interval) != 0 && !is_zero(setting.it_value)) return set_errno(EINVAL);

  const GrabbedTimer timer{id};
  if (!timer) return set_errno(EINVAL);
  return syscall_result(timer->it_backend->clk_timer_settime(timer.get(), flags, &setting));
}

int timer_getoverrun(timer_t id) {
  const GrabbedTimer timer{id};
  if (!timer) return set_errno(EINVAL);
  MutexGuard guard{timer->it_mutex};
  return timer->it_overrun;
}
