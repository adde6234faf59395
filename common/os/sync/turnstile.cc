// Turnstiles and priority inheritance.
//
// A lock is too small to hold a queue, so its waiters bring one: every thread owns a turnstile, the first to block on
// an object lends its own, and each thread that leaves takes one away again, not necessarily the one it came with.
// While threads wait, the highest of their priorities is lent to the object's owner, and on along the chain of
// whatever that owner waits for in turn.
//
// Locks. A chain's `tc_lock` guards the chain, its turnstiles and their sleep queues, and is the thread lock of every
// thread asleep in them. A thread's `t_pi_lock` guards its list of lenders (`t_prioinv`) and `t_pi_stale`, and is
// taken last of all. Lending walks from waiter to owner holding at most two thread locks. Two chain locks may be
// waited for only in order of address; the chains of user-level objects come first, because their waiters go on to
// take kernel locks.
//
// Where this goes beyond the plain rules, and why:
//  - A kernel mutex is released without the chain's lock, and its last owner comes to wake the waiters afterwards. So
//    a thread may block on a mutex that has no owner any more (it sleeps, and is woken in a moment), and a waiter may
//    find a turnstile whose loan still goes to the last owner while the mutex already has a new one. That waiter
//    raises the new owner directly; the loan stays on the last owner's list until that one gives it up, and the new
//    owner's raise is accounted for when the waiters, woken by the last owner, block again and lend afresh.
//  - A loan must be given up under the inheritor's thread lock, while the waker holds its own chain's lock. If the
//    inheritor is asleep in a chain further down and that lock is taken, waiting for it could deadlock against a walk
//    that holds it and waits for ours. Then the loan ends at once and the inheritor is marked stale: the next holder of
//    its lock here lowers it (its wake-up from the turnstile where it sleeps, a walk that lends on from it), as does
//    its own next release of a loan.
//  - A walk that has to back off lets go of its lock, and the blocking thread may be woken meanwhile; a chain that
//    then seems to lead back to it is no cycle.
#include <kplt/dispatch.h>
#include <os/debug/lockstat.h>
#include <os/sched/schedctl.h>
#include <os/sync/blocking.h>
#include <os/sync/turnstile.h>
#include <os/usync/usync.h>
#include <vm/watch.h>

struct turnstile_chain {
  turnstile_t* tc_first;
  disp_lock_t tc_lock;
};

namespace {

// ---- The chains

constexpr size_t CHAINS_PER_KIND = 128;

turnstile_chain turnstile_table[2 * CHAINS_PER_KIND];

// Those who had to start their walk again go one at a time, so that they cannot defeat each other for ever.
lock_t turnstile_loser_lock;

template <typename Array>
bool lies_in(const void* address, const Array& array) {
  return reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(array) < sizeof array;
}

turnstile_chain& chain_of(const void* sobj) {
  const auto a = reinterpret_cast<uintptr_t>(sobj);
  return turnstile_table[(lies_in(sobj, upimutextab) ? 0 : CHAINS_PER_KIND) + ((a >> 2) + (a >> 9)) % CHAINS_PER_KIND];
}

bool waits_for_user_mutex(const kthread_t* t) {
  return t->t_sobj_ops != nullptr && t->t_sobj_ops->sobj_type == SOBJ_USER_PI;
}

kthread_t* owner_awaited_by(const kthread_t* t) {
  return t->t_sobj_ops != nullptr ? t->t_sobj_ops->sobj_owner(t->t_lwpchan.lc_wchan) : nullptr;
}

// ---- Lending and giving back

// The inheritor's thread lock is held.
void turnstile_pi_inherit(turnstile_t* ts, kthread_t* inheritor, pri_t epri) {
  if (inheritor->t_pri >= epri) return;
  if (ts->ts_inheritor == nullptr) {
    ts->ts_inheritor = inheritor;
    ts->ts_epri = epri;
    lock_set(&inheritor->t_pi_lock);
    ts->ts_prioinv = std::exchange(inheritor->t_prioinv, ts);
    lock_clear(&inheritor->t_pi_lock);
  } else if (ts->ts_epri < epri) {
    ts->ts_epri = epri;  // perhaps for a new owner, see above
  }
  if (dispatch_priority(inheritor) < epri) thread_change_epri(inheritor, epri);
}

// The next two are for holders of the inheritor's t_pi_lock.
void unlink_lender(turnstile_t* ts, kthread_t* inheritor) {
  unlink_from_chain<&turnstile::ts_prioinv>(inheritor->t_prioinv, ts);
  ts->ts_inheritor = nullptr;
}

pri_t highest_lent(const kthread_t* t) {
  pri_t highest = 0;
  for (const turnstile_t& lender : chain<&turnstile::ts_prioinv>(t->t_prioinv)) highest = max(highest, lender.ts_epri);
  return highest;
}

// Ends the loan through `ts`, if any, and returns the highest priority still lent. Needs no thread lock, and changes
// no priority.
pri_t turnstile_pi_tsdelete(turnstile_t* ts, kthread_t* inheritor) {
  lock_set(&inheritor->t_pi_lock);
  if (ts != nullptr) unlink_lender(ts, inheritor);
  const pri_t highest = highest_lent(inheritor);
  lock_clear(&inheritor->t_pi_lock);
  return highest;
}

// Ends the loan through `ended`, if any, and gives `t` what is still lent to it, no more. t's thread lock is held.
void settle_priority(kthread_t* t, turnstile_t* ended) {
  lock_set(&t->t_pi_lock);
  if (ended != nullptr) unlink_lender(ended, t);
  const pri_t epri = highest_lent(t);
  t->t_pi_stale = false;
  lock_clear(&t->t_pi_lock);

  if (epri != t->t_epri) thread_change_epri(t, epri);
  if (dispatch_priority(t) < t->t_disp_queue->disp_maxrunpri) cpu_surrender(t);
}

// For every holder of t's thread lock that is about to act on its priority. A mark set just after this look is seen
// at the next one.
void settle_if_stale(kthread_t* t) {
  if (read_once(t->t_pi_stale)) settle_priority(t, nullptr);
}

// Takes the thread lock of `owner` while holding the thread lock `held`. Returns null on success (or at once during a
// panic); or the lock that is in the way, if waiting for it could deadlock. `held` stays held either way.
disp_lock_t* turnstile_interlock(disp_lock_t* held, kthread_t* owner) {
  for (;;) {
    disp_lock_t* lp = read_once(owner->t_lockp);
    if (lp == held || panicstr != nullptr) return nullptr;
    if (lock_try(lp)) {
      if (lp == read_once(owner->t_lockp)) return nullptr;
      lock_clear(lp);
      continue;
    }
    if (lies_in(lp, turnstile_table) && lp < held) return lp;

    uint32_t turns = 0;
    while (lp == read_once(owner->t_lockp) && lock_held(lp) && panicstr == nullptr) turns++;
    if (lockstat_wants(LockEvent::thread_lock_spin, LockProbes::record)) {
      lockstat_record(lp, CALLER(), LockEvent::thread_lock_spin, 1, turns);
    }
  }
}

// The loan through `ts` ends. The caller holds `chain_lock`, the lock of ts's chain, and keeps it.
void turnstile_pi_waive(turnstile_t* ts, disp_lock_t* chain_lock) {
  kthread_t* inheritor = ts->ts_inheritor;
  if (turnstile_interlock(chain_lock, inheritor) != nullptr) {
    // The inheritor sleeps behind a lock that cannot be waited for from here; see the top of the file.
    lock_set(&inheritor->t_pi_lock);
    unlink_lender(ts, inheritor);
    inheritor->t_pi_stale = true;
    lock_clear(&inheritor->t_pi_lock);
    return;
  }
  settle_priority(inheritor, ts);
  if (inheritor->t_lockp != chain_lock) thread_unlock_high(inheritor);
}

// ---- The walk along the chain of blockers

// Passes the priority of the current thread, which is asleep on a turnstile, along the chain of those in its way.
// The walk holds the thread lock of the thread that it has got to, `at_`.
class LendingWalk : Immovable {
 public:
  ~LendingWalk() {
    if (loser_) lock_clear(&turnstile_loser_lock);
  }

  // Returns false if the chain leads back to the current thread. `released` is the mutex that it is about to
  // release, if any: a chain that closes through that one is no cycle.
  bool run(const kmutex_t* released) {
    while (kthread_t* owner = owner_awaited_by(at_)) {
      if (owner == curthread) return waits_for(released) || is_being_woken();
      if (disp_lock_t* obstacle = turnstile_interlock(at_->t_lockp, owner)) {
        back_off(obstacle);
      } else if (waits_for_user_mutex(owner) && !waits_for_user_mutex(at_)) {
        outwait(owner);
      } else {
        lend_to(owner);
      }
    }
    return true;
  }

  // Releases the last thread lock, and leaves the level high.
  void finish() { thread_unlock_high(at_); }

 private:
  bool waits_for(const kmutex_t* mp) const {
    return mp != nullptr && at_->t_lwpchan.lc_wchan == reinterpret_cast<const char*>(mp);
  }

  static bool is_being_woken() { return read_once(curthread->t_sobj_ops) == nullptr; }

  // Lends what `at_` is owed, not what it once was, and moves on to the owner, whose lock is held now.
  void lend_to(kthread_t* owner) {
    settle_if_stale(at_);
    turnstile_pi_inherit(at_->t_ts, owner, dispatch_priority(at_));
    if (at_->t_lockp != owner->t_lockp) thread_unlock_high(at_);
    at_ = owner;
  }

  // The owner's lock comes before ours: wait for it with none held, then start again, as a loser.
  void back_off(disp_lock_t* obstacle) {
    thread_unlock_high(at_);
    lock_set(obstacle);
    lock_clear(obstacle);
    if (!std::exchange(loser_, true)) lock_set(&turnstile_loser_lock);
    restart();
  }

  // The owner is in turnstile_block for a user's mutex, and will release this kernel mutex in a moment. A priority must
  // not be lent from the kernel to whoever holds a user's lock. Both thread locks are held on entry.
  void outwait(kthread_t* owner) {
    const auto* mp = reinterpret_cast<const kmutex_t*>(at_->t_lwpchan.lc_wchan);
    if (at_->t_lockp != owner->t_lockp) thread_unlock_high(owner);
    thread_unlock_high(at_);
    if (loser_) lock_clear(&turnstile_loser_lock);
    while (mutex_owner(mp) == owner && panicstr == nullptr) compiler_barrier();
    if (loser_) lock_set(&turnstile_loser_lock);
    restart();
  }

  void restart() {
    at_ = curthread;
    thread_lock_high(at_);
  }

  kthread_t* at_ = curthread;
  bool loser_ = false;
};

// ---- Joining and leaving. The chain's lock is held.

// Returns the object's turnstile, which is the current thread's own if the object had none.
turnstile_t* join(turnstile_t* ts, void* sobj) {
  turnstile_t* own = curthread->t_ts;
  if (ts == nullptr) {
    own->ts_sobj = sobj;
    own->ts_next = std::exchange(chain_of(sobj).tc_first, own);
    return own;
  }
  own->ts_free = std::exchange(ts->ts_free, own);
  return curthread->t_ts = ts;
}

void turnstile_dequeue(kthread_t* t) {
  settle_if_stale(t);
  turnstile_t* ts = t->t_ts;
  if (turnstile_t* spare = ts->ts_free) {
    ts->ts_free = std::exchange(spare->ts_free, nullptr);
    t->t_ts = spare;
  } else {
    if (ts->ts_inheritor != nullptr) turnstile_pi_tsdelete(ts, ts->ts_inheritor);
    unlink_from_chain<&turnstile::ts_next>(chain_of(ts->ts_sobj).tc_first, ts);
  }
  ts->ts_waiters--;
  sleepq_dequeue(t);
  forget_channel(t);
}

pri_t highest_waiting(const turnstile_t* ts) {
  pri_t highest = 0;
  for (const sleepq_t& queue : ts->ts_sleepq) {
    if (queue.sq_first != nullptr) highest = max(highest, dispatch_priority(queue.sq_first));
  }
  return highest;
}

// ---- Sleeping

// Marks the current thread, whose lock is held, asleep on the turnstile.
void enqueue(turnstile_t* ts, TurnstileQueue qnum, void* sobj, const sobj_ops_t* ops) {
  kthread_t* t = curthread;
  if (ops->sobj_type == SOBJ_USER_PI) {
    t->t_flag |= ThreadFlags::wakeable;
    t->t_lwpchan.lc_wchan0 = reinterpret_cast<caddr_t>(1);  // tells a user's sleep from the kernel's
    begin_interruptible(t->t_lwp);
  }
  t->t_clfuncs->cl_sleep(t);
  mark_asleep(t, sobj, ops, &chain_of(sobj).tc_lock);
  ts->ts_waiters++;
  sleepq_insert(&ts->ts_sleepq[qnum], t);
}

// Lends along the chain and releases the last thread lock, leaving the level high. False if there is a cycle.
bool lend_along_chain(const kmutex_t* released) {
  LendingWalk walk;
  const bool acyclic = walk.run(released);
  walk.finish();
  return acyclic;
}

// The rest of a wait for a user's mutex, whose kernel mutex has been released.
int sleep_for_user_mutex(bool deadlocked) {
  kthread_t* t = curthread;
  if (deadlocked) {
    setrun(t);
  } else {
    wake_if_interrupted(t);
  }
  swtch();
  t->t_flag &= ~ThreadFlags::wakeable;
  if (schedctl_counts_blocks(t)) schedctl_unblock();
  setallwatch();
  const int error = deadlocked ? EDEADLK : took_signal(t) || is_aborted(t) ? EINTR : 0;
  end_interruptible(t->t_lwp);
  return error;
}

}  // namespace

turnstile_t* turnstile_lookup(void* sobj) {
  turnstile_chain& tc = chain_of(sobj);
  disp_lock_enter(&tc.tc_lock);
  turnstile_t* ts = tc.tc_first;
  while (ts != nullptr && ts->ts_sobj != sobj) ts = ts->ts_next;
  return ts;
}

void turnstile_exit(void* sobj) { disp_lock_exit(&chain_of(sobj).tc_lock); }

// Nothing checks here that a mutex has an owner: see the top of the file.
int turnstile_block(turnstile_t* ts, TurnstileQueue qnum, void* sobj, const sobj_ops_t* ops, kmutex_t* mp) {
  const bool for_user = ops->sobj_type == SOBJ_USER_PI;
  const int level = curthread->t_oldspl;  // saved by turnstile_lookup

  thread_lock_high(curthread);
  enqueue(join(ts, sobj), qnum, sobj, ops);
  const bool deadlocked = !lend_along_chain(mp);
  if (deadlocked && !for_user) panic("Deadlock: cycle in blocking chain");
  if (for_user) mutex_exit(mp);
  splx(level);

  if (for_user) return sleep_for_user_mutex(deadlocked);
  swtch();
  return 0;
}

void turnstile_wakeup(turnstile_t* ts, TurnstileQueue qnum, int nthreads, kthread_t* owner) {
  disp_lock_t* chain_lock = &chain_of(ts->ts_sobj).tc_lock;
  if (ts->ts_inheritor != nullptr) turnstile_pi_waive(ts, chain_lock);

  for (; nthreads > 0; nthreads--) {
    kthread_t* t = ts->ts_sleepq[qnum].sq_first;
    turnstile_dequeue(t);
    t->t_clfuncs->cl_wakeup(t);
    if (t == owner) {
      turnstile_pi_inherit(ts, owner, highest_waiting(ts));
      owner = nullptr;
    }
    thread_unlock_high(t);
  }
  if (owner != nullptr) panic("turnstile_wakeup: owner %p not woken", owner);
  disp_lock_exit(chain_lock);
}

void turnstile_change_pri(kthread_t* t, pri_t pri, pri_t* t_prip) { sleepq_change_pri(t, pri, t_prip); }

void turnstile_unsleep(kthread_t* t) {
  turnstile_dequeue(t);
  thread_transition(t);
  t->t_clfuncs->cl_setrun(t);
}

void turnstile_stay_asleep(kthread_t*) {}

void turnstile_pi_recalc() {
  ThreadLockGuard guard{curthread};
  settle_priority(curthread, nullptr);
}
