// Priority-inheritance mutexes. Lending a priority takes knowing the owner, so these live in the kernel: a record
// exists for as long as one is held, its waiters sleep on a turnstile, and an unlock hands it to the first of them.
// Only the state bits are kept in user memory.
//
// A bucket's lock guards its chain and the owners on it, and comes before the turnstiles' locks. A thread's list of
// what it holds is its own.
#include <kplt/absent/procfs.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/sched/schedctl.h>
#include <os/sync/turnstile.h>
#include <os/usync/usync.h>

#include "internal.h"

uint32_t maxnestupimx = 2000;  // the most that an LWP without privilege may hold

upib_t upimutextab[UPIMUTEX_BUCKETS];

struct upimutex {
  kthread_t* upi_owner;
  bool upi_waiter;  // somebody may be on its turnstile
  upib_t* upi_upibp;
  caddr_t upi_vaddr;  // in its owner's address space
  lwpchan_t upi_lwpchan;
  upimutex* upi_nextchain;
  upimutex* upi_nextowned;
};

namespace {

using M = lwp_mutex_t;

kthread_t* lwpsobj_pi_owner(void* upi) { return static_cast<upimutex*>(upi)->upi_owner; }

const sobj_ops_t lwp_sobj_pi_ops = {SOBJ_USER_PI, lwpsobj_pi_owner, turnstile_unsleep, turnstile_change_pri};

upib_t& bucket_of(lwpchan_t id) {
  const uintptr_t mixed = uintptr_t(id.lc_wchan0) ^ uintptr_t(id.lc_wchan);
  return upimutextab[(mixed ^ mixed >> 9) % UPIMUTEX_BUCKETS];
}

upimutex* upi_get(const upib_t& bucket, lwpchan_t id) {
  for (upimutex& upi : chain<&upimutex::upi_nextchain>(bucket.upib_first)) {
    if (upi.upi_lwpchan == id) return &upi;
  }
  return nullptr;
}

upimutex* upi_chain_add(upib_t& bucket, lwpchan_t id) {
  auto* upi = kmem_new<upimutex>();
  upi->upi_owner = curthread;
  upi->upi_upibp = &bucket;
  upi->upi_lwpchan = id;
  upi->upi_nextchain = std::exchange(bucket.upib_first, upi);
  return upi;
}

void upi_chain_del(upimutex* upi) {
  unlink_from_chain<&upimutex::upi_nextchain>(upi->upi_upibp->upib_first, upi);
  kmem_delete(upi);
}

void upi_mylist_add(upimutex* upi, caddr_t address) {
  upi->upi_vaddr = address;
  upi->upi_nextowned = std::exchange(curthread->t_upimutex, upi);
  curthread->t_nupinest++;
}

void upi_mylist_del(upimutex* upi) {
  unlink_from_chain<&upimutex::upi_nextowned>(curthread->t_upimutex, upi);
  curthread->t_nupinest--;
}

upimutex* lwp_upimutex_owned(lwpchan_t id) {
  upib_t& bucket = bucket_of(id);
  MutexGuard guard{bucket.upib_lock};
  upimutex* upi = upi_get(bucket, id);
  return upi != nullptr && upi->upi_owner == curthread ? upi : nullptr;
}

// Hands the mutex to its first waiter; or, if it is of no use to anybody, wakes them all.
void upimutex_unlock(upimutex* upi, bool recoverable) {
  upi_mylist_del(upi);
  MutexGuard guard{upi->upi_upibp->upib_lock};
  if (upi->upi_waiter) {
    turnstile_t* ts = turnstile_lookup(upi);
    if (ts == nullptr) {
      // They were all interrupted, but what they lent may linger.
      turnstile_exit(upi);
      turnstile_pi_recalc();
    } else if (!recoverable) {
      turnstile_wakeup(ts, TS_WRITERS, ts->ts_waiters, nullptr);
    } else {
      upi->upi_owner = ts->ts_sleepq[TS_WRITERS].sq_first;
      upi->upi_waiter = ts->ts_waiters > 1;
      return turnstile_wakeup(ts, TS_WRITERS, 1, upi->upi_owner);
    }
  }
  upi_chain_del(upi);
}

// Decides whether a thread that has become the owner keeps the mutex; `error` is why it does not want it.
int accept(upimutex* upi, UserMutex& mutex, int error) {
  upi_mylist_add(upi, mutex.address());
  const UserMutexState state = mutex.get(&M::flag1);
  const bool recoverable = !has(state, UserMutexState::not_recoverable);
  error = mutex.unless_faulted(error);
  if (error == 0 && curthread->t_nupinest > maxnestupimx && !suser(curcred())) error = ENOMEM;
  if (error == 0 && has(state, UserMutexState::owner_dead)) return EOWNERDEAD;
  if (error == 0 && !recoverable) error = ENOTRECOVERABLE;
  if (error != 0) upimutex_unlock(upi, recoverable);
  return error;
}

// Releases the bucket's lock. The turnstile ends the count of blocked LWPs.
int sleep_on(upimutex* upi) {
  prstop(StopReason::requested, 0);
  if (schedctl_counts_blocks(curthread)) schedctl_block(nullptr);
  upi->upi_waiter = true;
  return turnstile_block(turnstile_lookup(upi), TS_WRITERS, upi, &lwp_sobj_pi_ops, &upi->upi_upibp->upib_lock);
}

// False if the mutex's memory is gone, so that its next owner could not be told.
bool upi_dead(const upimutex* upi) {
  UserMutex mutex{upi->upi_vaddr};
  mutex.put(&M::flag1, mutex.get(&M::flag1) | UserMutexState::owner_dead);
  return !mutex.faulted();
}

}  // namespace

int lwp_upimutex_lock(UserMutex& mutex, const Channel& channel, WatchOpening& opening, bool wait) {
  upib_t& bucket = bucket_of(channel.id);
  for (;;) {
    MutexGuard guard{bucket.upib_lock};
    upimutex* upi = upi_get(bucket, channel.id);
    if (upi == nullptr) {
      upi = upi_chain_add(bucket, channel.id);
      guard.unlock();
      return accept(upi, mutex, 0);
    }
    if (upi->upi_owner == curthread) return EDEADLK;
    if (!wait) return EBUSY;

    opening.close();
    guard.hand_over();
    const int error = sleep_on(upi);
    opening.open();
    if ((upi = lwp_upimutex_owned(channel.id)) != nullptr) return accept(upi, mutex, error);
    if (error != 0) return error;
    if (has(mutex.get(&M::flag1), UserMutexState::not_recoverable)) return ENOTRECOVERABLE;
  }
}

int lwp_upimutex_unlock(UserMutex& mutex, const Channel& channel) {
  upimutex* upi = lwp_upimutex_owned(channel.id);
  if (upi == nullptr) return EPERM;
  UserMutexState state = mutex.get(&M::flag1);
  if (has(state, UserMutexState::owner_dead)) {
    state = (state & ~UserMutexState::owner_dead) | UserMutexState::not_recoverable;
    mutex.put(&M::flag1, state);
  }
  // Or the process would pass for the owner of a robust mutex when it exits.
  mutex.put(&M::ownerpid, 0);
  if (mutex.faulted()) return EFAULT;
  upimutex_unlock(upi, !has(state, UserMutexState::not_recoverable));
  return 0;
}

void upimutex_cleanup() {
  while (upimutex* upi = curthread->t_upimutex) upimutex_unlock(upi, upi_dead(upi));
}
