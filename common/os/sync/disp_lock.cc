// Dispatcher locks and thread locks.
#include <kplt/cpu.h>
#include <kplt/dispatch.h>
#include <os/debug/lockstat.h>
#include <os/sync/disp_lock.h>

// Takes and releases dispatcher spin locks, and the lock that guards a thread at the moment. That
// one is whatever t_lockp names, and it can change while somebody waits for it. So
// thread_lock_high tries the current one, and on failure thread_lock_contended spins and tries
// again until it succeeds or the system panics.
void disp_lock_detail::onintr_panic() { panic("dispatcher invoked from high-level interrupt handler"); }

using disp_lock_detail::check_level;
using disp_lock_detail::release;
using disp_lock_detail::release_and_yield;
using disp_lock_detail::thread_lock_contended;
using disp_lock_detail::try_thread_lock;

[[gnu::noinline]] void disp_lock_detail::thread_lock_contended(kthread_t* t, int level, caddr_t caller) {
  do {
    // Spins at the level passed in, and returns to the raised one before the next try.
    // thread_lock_high passes its current level, so nothing is lowered for it.
    const int raised = splx(level);
    disp_lock_t* lp = read_once(t->t_lockp);
    uint32_t turns = 0;
    while (lp == read_once(t->t_lockp) && lock_held(lp) && panicstr == nullptr) turns++;
    if (lockstat_wants(LockEvent::thread_lock_spin, LockProbes::record)) {
      lockstat_record(lp, caller, LockEvent::thread_lock_spin, 1, turns);
    }
    splx(raised);
  } while (panicstr == nullptr && !try_thread_lock(t));
}

void disp_lock_init(disp_lock_t* lp) { *lp = 0; }

void disp_lock_destroy(disp_lock_t*) {}

void disp_lock_enter(disp_lock_t* lp) { disp_lock_detail::enter(lp); }

void disp_lock_enter_high(disp_lock_t* lp) { lock_set(lp); }

void disp_lock_exit(disp_lock_t* lp) { release_and_yield(lp); }

void disp_lock_exit_nopreempt(disp_lock_t* lp) { release(lp); }

void disp_lock_exit_high(disp_lock_t* lp) {
  check_level();
  lock_clear(lp);
}

[[gnu::noinline]] void thread_lock(kthread_t* t) { thread_lock_inline(t); }

[[gnu::noinline]] void thread_lock_high(kthread_t* t) {
  check_level();
  if (!try_thread_lock(t)) [[unlikely]]
    thread_lock_contended(t, getpil(), CALLER());
}

void thread_unlock(kthread_t* t) { release_and_yield(t->t_lockp); }

void thread_unlock_nopreempt(kthread_t* t) { thread_unlock_nopreempt_inline(t); }

void thread_unlock_high(kthread_t* t) { disp_lock_exit_high(t->t_lockp); }

void thread_transition(kthread_t* t) {
  disp_lock_t* old_lock = t->t_lockp;
  // Comes before the release: if t_lockp still named the old lock once that was clear, another
  // processor could take it and believe that it held this thread.
  write_once(t->t_lockp, &transition_lock);
  disp_lock_exit_high(old_lock);
}
