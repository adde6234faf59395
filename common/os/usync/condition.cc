// User condition variables and semaphores.
//
// A wait on a condition variable releases the caller's mutex with the variable's channel locked, and is on the sleep
// queue before that lock is dropped, so no signal falls between the two. Taking the mutex again is left to user code.
//
// A timed wait keeps a record on the waiter's stack. The waiter arms the timeout before it sleeps and cancels it after;
// the handler, lwp_timeout, either arms it again (the clock was early) or ends the wait. The waiter's t_delay_lock
// serialises the two, and keeps the handler from acting before the waiter is asleep. A timeout that finds the waiter
// already woken does not count: that waiter was signalled, and saying that it timed out would lose the signal.
#include <os/defer/callout.h>
#include <os/sync/disp_lock.h>
#include <os/thread/lifecycle.h>
#include <os/time/arith.h>
#include <os/time/clock.h>

#include <optional>

#include "internal.h"

namespace {

using Cond = lwp_cond_t;
using Sema = lwp_sema_t;

// ---- Timed waits

struct TimedWait {
  kthread_t* thread;
  timespec deadline;
  int timechanged;  // its value when the wait began: setting the clock ends the wait
  timeout_id_t id;  // of the armed timeout; 0 when none is
  bool ended;       // the deadline ended the wait
};

void lwp_timeout(void* arg);

// These three are for holders of the waiter's t_delay_lock.
bool is_due(const TimedWait& wait, const timespec& now) {
  return timechanged != wait.timechanged || ts2hrt(&now) >= ts2hrt(&wait.deadline);
}

void arm(TimedWait& wait, const timespec& now) {
  wait.id = realtime_timeout(lwp_timeout, &wait, timespectohz_adj(&wait.deadline, now));
}

void end_wait(TimedWait& wait) {
  kthread_t* t = wait.thread;
  thread_lock(t);
  wait.ended = t->t_state == ThreadState::sleeping && has(t->t_flag, ThreadFlags::waits_on_user_cv) &&
               t->t_lwpchan.lc_wchan0 != nullptr;
  if (wait.ended) setrun_locked(t);
  thread_unlock_nopreempt(t);
}

void lwp_timeout(void* arg) {
  TimedWait& wait = *static_cast<TimedWait*>(arg);
  MutexGuard guard{wait.thread->t_delay_lock};
  timespec now;
  gethrestime(&now);
  if (is_due(wait, now)) {
    end_wait(wait);
  } else {
    arm(wait, now);
  }
}

// The waiter's side. A wait without a timeout has no record.
int read_deadline(UserPtr<timespec> user, std::optional<TimedWait>& wait) {
  if (!user) return 0;
  TimedWait& record = wait.emplace(TimedWait{.thread = curthread, .timechanged = timechanged});
  gethrestime(&record.deadline);
  timespec interval;
  if (int error = user.read(interval)) return error;
  if (int error = itimerspecfix(&interval)) return error;
  timespecadd(&record.deadline, &interval);
  return 0;
}

// Arms the timeout, or says that the wait is over before it begins. t_delay_lock is held.
bool arm_unless_due(TimedWait& wait) {
  timespec now;
  gethrestime(&now);
  if (is_due(wait, now)) return true;
  arm(wait, now);
  return false;
}

// Returns whether the deadline ended the wait. A handler that is running may arm another timeout meanwhile.
bool cancel(TimedWait& wait) {
  MutexGuard guard{wait.thread->t_delay_lock};
  while (const timeout_id_t id = std::exchange(wait.id, 0)) {
    Unlocked unlocked{wait.thread->t_delay_lock};
    untimeout(id);
  }
  return wait.ended;
}

// ---- Waiting on a condition variable

int release_mutex(UserMutex& mutex, UserMutexType type, const Channel& channel) {
  if (has(type, UserMutexType::inherit)) return lwp_upimutex_unlock(mutex, channel);
  MutexGuard guard{*channel.lock};
  hand_on(mutex, channel);
  return mutex.unless_faulted(0);
}

// Releases the channel's lock, which the caller holds. A pending unpark ends the wait at once, as does a deadline that
// has passed; both only once the thread is asleep, so that the sleep is whole.
int sleep_until(const Channel& channel, std::optional<TimedWait>& wait) {
  kthread_t* t = curthread;
  ChannelSleep sleep;
  MutexGuard delay{t->t_delay_lock};
  const bool due = wait && arm_unless_due(*wait);
  const bool unparked = std::exchange(t->t_unpark, 0) != 0;
  lwp_block(channel);
  if (due) end_wait(*wait);
  delay.unlock();
  mutex_exit(channel.lock);

  if (unparked) setrun(t);
  sleep.sleep();
  const bool timed_out = wait && cancel(*wait);
  if (sleep.was_interrupted() || unparked) return EINTR;
  return timed_out ? ETIME : 0;
}

int cond_wait(UserObject<Cond>& cond, UserMutex& mutex, UserPtr<timespec> timeout) {
  if (cond.faulted() || mutex.faulted()) return EFAULT;
  std::optional<TimedWait> wait;
  if (int error = read_deadline(timeout, wait)) return error;
  enter_lock_microstate();

  WatchOpening cond_opening{cond};
  WatchOpening mutex_opening{mutex};
  Channel channel;
  Channel mutex_channel;
  const UserMutexType mutex_type = find_channel(mutex, &mutex_channel);
  find_channel(cond, &channel);
  if (cond.faulted() || mutex.faulted()) return EFAULT;

  MutexGuard guard{*channel.lock};
  cond.put(&Cond::waiters, 1);
  if (int error = cond.unless_faulted(release_mutex(mutex, mutex_type, mutex_channel))) return error;
  mutex_opening.close();
  cond_opening.close();
  guard.hand_over();
  return sleep_until(channel, wait);
}

// ---- The calls on one object

// The frame of the calls on one object: runs step(object, channel, opening) with the channel locked.
template <typename T, typename Step>
int with_channel(UserPtr<T> user, Step step) {
  UserObject<T> object{user.caddr()};
  WatchOpening opening{object};
  Channel channel;
  find_channel(object, &channel);
  if (object.faulted()) return set_errno(EFAULT);
  MutexGuard guard{*channel.lock};
  return syscall_result(object.unless_faulted(step(object, channel, opening)));
}

template <typename T>
void wake_one(UserObject<T>& object, const Channel& channel) {
  if (object.get(&T::waiters) != 0 && !lwp_release(channel).others) object.put(&T::waiters, 0);
}

int sema_wait(UserObject<Sema>& sema, const Channel& channel, WatchOpening& opening) {
  for (;;) {
    if (const uint32_t count = sema.get(&Sema::count); count != 0) {
      sema.put(&Sema::count, count - 1);
      return 0;
    }
    sema.put(&Sema::waiters, 1);
    if (sema.faulted()) return EFAULT;
    if (wait_on(channel, opening) == 0) continue;

    // This thread may have been the one that a post woke.
    if (sema.get(&Sema::count) > 0) wake_one(sema, channel);
    return EINTR;
  }
}

}  // namespace

int lwp_cond_wait(UserPtr<Cond> user_cond, UserPtr<lwp_mutex_t> user_mutex, UserPtr<timespec> timeout) {
  UserObject<Cond> cond{user_cond.caddr()};
  UserMutex mutex{user_mutex.caddr()};
  return syscall_result(cond_wait(cond, mutex, timeout));
}

int lwp_cond_signal(UserPtr<Cond> user) {
  return with_channel(user, [](UserObject<Cond>& cond, const Channel& channel, WatchOpening&) {
    wake_one(cond, channel);
    return 0;
  });
}

int lwp_cond_broadcast(UserPtr<Cond> user) {
  return with_channel(user, [](UserObject<Cond>& cond, const Channel& channel, WatchOpening&) {
    if (cond.get(&Cond::waiters) == 0) return 0;
    lwp_release_all(channel);
    cond.put(&Cond::waiters, 0);
    return 0;
  });
}

int lwp_sema_wait(UserPtr<Sema> user) { return with_channel(user, sema_wait); }

int lwp_sema_trywait(UserPtr<Sema> user) {
  return with_channel(user, [](UserObject<Sema>& sema, const Channel&, WatchOpening&) {
    const int32_t count = sema.get(&Sema::count);
    if (count < 1) return EBUSY;
    sema.put(&Sema::count, count - 1);
    return 0;
  });
}

int lwp_sema_post(UserPtr<Sema> user) {
  return with_channel(user, [](UserObject<Sema>& sema, const Channel& channel, WatchOpening&) {
    wake_one(sema, channel);
    const int32_t count = sema.get(&Sema::count);
    if (count == INT32_MAX) return EOVERFLOW;
    sema.put(&Sema::count, count + 1);
    return 0;
  });
}
