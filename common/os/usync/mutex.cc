// User mutexes. The lock byte is the mutex: user code takes and clears it without the kernel, and calls in only to
// wait, or because it saw the waiters byte set. So a waiter sets that byte first, and tries the lock once more before
// it sleeps.
//
// A robust mutex whose owner has gone is handed to the next taker with an error. Released without having been
// initialised anew, it becomes unrecoverable for everybody.
#include "internal.h"

namespace {

using M = lwp_mutex_t;

constexpr UserMutexType HAS_OWNER_PID = UserMutexType::shared | UserMutexType::robust;
constexpr UserMutexState ABANDONED = UserMutexState::owner_dead | UserMutexState::unmapped;

// Apart, since a fault skips destructors.
[[gnu::noinline]] int test_and_set(caddr_t byte) {
  label_t recovery;
  const int result = on_fault(&recovery) ? EFAULT : ulock_try(reinterpret_cast<lock_t*>(byte)) ? 0 : EBUSY;
  no_fault();
  return result;
}

UserMutexState robust_state(UserMutex& mutex, UserMutexType type) {
  return has(type, UserMutexType::robust) ? mutex.get(&M::flag1) : UserMutexState::none;
}

// The mutex is held after 0, EOWNERDEAD and ELOCKUNMAPPED.
int try_to_take(UserMutex& mutex, UserMutexType type) {
  const UserMutexState state = robust_state(mutex, type);
  if (has(state, UserMutexState::not_recoverable)) return ENOTRECOVERABLE;
  if (int error = mutex.faulted() ? EFAULT : test_and_set(mutex.address_of(&M::lock))) return error;

  if (has(type, HAS_OWNER_PID)) mutex.put(&M::ownerpid, pid_of(curproc()));
  if (has(state, UserMutexState::owner_dead)) return EOWNERDEAD;
  return has(state, UserMutexState::unmapped) ? ELOCKUNMAPPED : 0;
}

void wake_one(UserMutex& mutex, const Channel& channel) {
  if (const Wakeup wakeup = lwp_release(channel); wakeup.woke) mutex.put(&M::waiters, wakeup.others);
}

int wait_to_take(UserMutex& mutex, UserMutexType type, const Channel& channel, WatchOpening& opening) {
  for (;;) {
    const uint8_t waiters = mutex.get(&M::waiters);
    mutex.put(&M::waiters, 1);
    if (const int result = try_to_take(mutex, type); result != EBUSY) {
      mutex.put(&M::waiters, waiters);
      return result;
    }
    if (wait_on(channel, opening) == 0) continue;

    // This thread may have been the one that an unlock woke.
    mutex.put(&M::waiters, iswanted(channel));
    if (mutex.get(&M::lock) == 0) wake_one(mutex, channel);
    return EINTR;
  }
}

int lock(UserPtr<M> user, bool wait) {
  UserMutex mutex{user.caddr()};
  enter_lock_microstate();
  WatchOpening opening{mutex};
  Channel channel;
  const UserMutexType type = find_channel(mutex, &channel);
  if (mutex.faulted()) return EFAULT;

  if (has(type, UserMutexType::inherit)) {
    const int result = lwp_upimutex_lock(mutex, channel, opening, wait);
    if ((result == 0 || result == EOWNERDEAD) && has(type, UserMutexType::shared)) {
      MutexGuard guard{*channel.lock};  // a dying owner may be clearing it
      mutex.put(&M::ownerpid, pid_of(curproc()));
    }
    return result;
  }
  MutexGuard guard{*channel.lock};
  return mutex.unless_faulted(wait ? wait_to_take(mutex, type, channel, opening) : try_to_take(mutex, type));
}

void unlock(UserMutex& mutex, UserMutexType type, const Channel& channel) {
  MutexGuard guard{*channel.lock};
  if (has(type, HAS_OWNER_PID)) mutex.put(&M::ownerpid, 0);
  UserMutexState state = robust_state(mutex, type);
  if (has(state, ABANDONED)) {
    state = (state & ~ABANDONED) | UserMutexState::not_recoverable;
    mutex.put(&M::flag1, state);
  }
  if (!has(state, UserMutexState::not_recoverable)) return hand_on(mutex, channel);
  mutex.put(&M::lock, 0);
  mutex.put(&M::waiters, 0);
  lwp_release_all(channel);
}

int initialise(UserMutex& mutex) {
  const UserMutexState state = mutex.get(&M::flag1);
  if (!has(state, UserMutexState::initialised)) {
    mutex.put(&M::waiters, 0);
    mutex.put(&M::lock, 0);
    mutex.put(&M::flag1, UserMutexState::initialised);
    mutex.put(&M::ownerpid, 0);
    return 0;
  }
  // Whoever inherited an abandoned mutex declares it sound again this way.
  if (!has(state, ABANDONED) || mutex.get(&M::ownerpid) != pid_of(curproc())) return EBUSY;
  mutex.put(&M::flag1, state & ~ABANDONED);
  return 0;
}

}  // namespace

void hand_on(UserMutex& mutex, const Channel& channel) {
  mutex.put(&M::lock, 0);
  if (mutex.get(&M::waiters) != 0) wake_one(mutex, channel);
}

void lwp_mutex_cleanup(caddr_t address, const Channel& channel, UserMutexState fate) {
  UserMutex mutex{address};
  MutexGuard guard{*channel.lock};
  if (mutex.get(&M::ownerpid) != pid_of(curproc())) return;
  const UserMutexState state = mutex.get(&M::flag1);
  if (!has(state, ABANDONED)) mutex.put(&M::flag1, state | fate);
  mutex.put(&M::ownerpid, 0);
  hand_on(mutex, channel);
}

int lwp_mutex_lock(UserPtr<M> user) { return syscall_result(lock(user, true)); }

int lwp_mutex_trylock(UserPtr<M> user) { return syscall_result(lock(user, false)); }

int lwp_mutex_unlock(UserPtr<M> user) {
  UserMutex mutex{user.caddr()};
  WatchOpening opening{mutex};
  Channel channel;
  const UserMutexType type = find_channel(mutex, &channel);
  if (mutex.faulted()) return set_errno(EFAULT);
  if (has(type, UserMutexType::inherit)) return syscall_result(lwp_upimutex_unlock(mutex, channel));
  unlock(mutex, type, channel);
  return syscall_result(mutex.unless_faulted(0));
}

int lwp_mutex_wakeup(UserPtr<M> user) {
  UserMutex mutex{user.caddr()};
  WatchOpening opening{mutex};
  Channel channel;
  find_channel(mutex, &channel);
  if (mutex.faulted()) return set_errno(EFAULT);
  MutexGuard guard{*channel.lock};
  wake_one(mutex, channel);
  return syscall_result(mutex.unless_faulted(0));
}

int lwp_mutex_init(UserPtr<M> user, uint32_t type) {
  UserMutex mutex{user.caddr()};
  WatchOpening opening{mutex};
  mutex.put(&M::type, UserMutexType(type));

  MutexGuard no_unmapping{curproc()->p_lcp_mutexinitlock};
  Channel channel;
  find_channel(mutex, &channel);
  if (mutex.faulted()) return set_errno(EFAULT);
  MutexGuard guard{*channel.lock};
  return syscall_result(mutex.unless_faulted(initialise(mutex)));
}
