// User condition variables and semaphores.
//
// A wait on a condition variable releases the caller's mutex with the variable's channel locked, and is on the sleep
// queue before that lock is dropped, so no signal falls between the two. Taking the mutex again is left to user code.
#include <os/defer/callout.h>
#include <os/sync/disp_lock.h>
#include <os/thread/lifecycle.h>
#include <os/time/arith.h>
#include <os/time/clock.h>

#include "internal.h"

namespace {

using Cond = lwp_cond_t;
using Sema = lwp_sema_t;

// The end of a timed wait. The waiter's t_delay_lock keeps the timeout from acting before the waiter is asleep.
class Deadline : Immovable {
 public:
  int read(UserPtr<timespec> user) {
    if (!user) return 0;
    timechanged_ = timechanged;
    gethrestime(&when_);
    timespec interval;
    if (int error = user.read(interval)) return error;
    if (int error = itimerspecfix(&interval)) return error;
    timespecadd(&when_, &interval);
    set_ = true;
    return 0;
  }

  // Arms a timeout, and says whether the time is up instead. Setting the clock ends the wait too.
  bool has_passed() {
    if (!set_) return false;
    timespec now;
    gethrestime(&now);
    if (timechanged != timechanged_ || ts2hrt(&now) >= ts2hrt(&when_)) return true;
    id_ = realtime_timeout(lwp_timeout, this, timespectohz_adj(&when_, now));
    return false;
  }

  // A waiter that has been signalled already has not timed out: that would lose the signal.
  void expire() {
    thread_lock(thread_);
    expired_ = thread_->t_state == ThreadState::sleeping && has(thread_->t_flag, ThreadFlags::waits_on_user_cv) &&
               thread_->t_lwpchan.lc_wchan0 != nullptr;
    if (expired_) setrun_locked(thread_);
    thread_unlock_nopreempt(thread_);
  }

  // Returns whether it was the deadline that ended the wait.
  bool cancel() {
    if (!set_) return false;
    MutexGuard guard{thread_->t_delay_lock};
    // A timeout that is running may arm another.
    while (const timeout_id_t id = std::exchange(id_, 0)) {
      Unlocked unlocked{thread_->t_delay_lock};
      untimeout(id);
    }
    return expired_;
  }

 private:
  static void lwp_timeout(void* arg) {
    auto* deadline = static_cast<Deadline*>(arg);
    MutexGuard guard{deadline->thread_->t_delay_lock};
    if (deadline->has_passed()) deadline->expire();
  }

  kthread_t* const thread_ = curthread;
  timespec when_{};
  int timechanged_ = 0;
  timeout_id_t id_ = 0;
  bool set_ = false;
  bool expired_ = false;
};

int release_mutex(UserMutex& mutex, UserMutexType type, const Channel& channel) {
  if (has(type, UserMutexType::inherit)) return lwp_upimutex_unlock(mutex, channel);
  MutexGuard guard{*channel.lock};
  hand_on(mutex, channel);
  return mutex.unless_faulted(0);
}

// Releases the channel's lock, which the caller holds.
int sleep_until(const Channel& channel, Deadline& deadline) {
  kthread_t* t = curthread;
  ChannelSleep sleep;
  MutexGuard delay{t->t_delay_lock};
  const bool late = deadline.has_passed();
  const bool unparked = std::exchange(t->t_unpark, 0) != 0;
  lwp_block(channel);
  if (late) deadline.expire();
  delay.unlock();
  mutex_exit(channel.lock);

  if (unparked) setrun(t);
  sleep.sleep();
  const bool timed_out = deadline.cancel();
  if (sleep.was_interrupted() || unparked) return EINTR;
  return timed_out ? ETIME : 0;
}

int cond_wait(UserObject<Cond>& cond, UserMutex& mutex, UserPtr<timespec> timeout) {
  if (cond.faulted() || mutex.faulted()) return EFAULT;
  Deadline deadline;
  if (int error = deadline.read(timeout)) return error;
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
  return sleep_until(channel, deadline);
}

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
