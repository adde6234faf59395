// Dispatcher locks and thread locks.
#include <kplt/cpu.h>
#include <kplt/dispatch.h>
#include <os/debug/lockstat.h>
#include <os/sync/disp_lock.h>

namespace {

[[noreturn, gnu::cold]] void disp_onintr_panic() { panic("dispatcher invoked from high-level interrupt handler"); }

// Such a handler may have interrupted the holder of any of these locks. A panic must go on wherever it began.
[[gnu::always_inline]] inline void check_level() {
  if (on_high_interrupt(curcpu()) && panicstr == nullptr) [[unlikely]]
    disp_onintr_panic();
}

// False if the lock is held, or was no longer the thread's by the time it was taken.
[[gnu::always_inline]] inline bool try_thread_lock(kthread_t* t) {
  disp_lock_t* lp = read_once(t->t_lockp);
  if (!lock_try(lp)) return false;
  if (lp == read_once(t->t_lockp)) [[likely]]
    return true;
  lock_clear(lp);
  return false;
}

// Spins at `level`, and returns at the caller's level with the lock; or, in a panic, without it.
[[gnu::noinline]] void thread_lock_contended(kthread_t* t, int level, caddr_t caller) {
  do {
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

[[gnu::always_inline]] inline void release(disp_lock_t* lp) {
  check_level();
  lock_clear_splx(lp, curthread->t_oldspl);
}

[[gnu::always_inline]] inline void release_and_yield(disp_lock_t* lp) {
  release(lp);
  if (read_once(curcpu()->cpu_kprunrun)) kpreempt(PREEMPT_SYNCHRONOUS);
}

}  // namespace

void disp_lock_init(disp_lock_t* lp) { *lp = 0; }

void disp_lock_destroy(disp_lock_t*) {}

void disp_lock_enter(disp_lock_t* lp) { lock_set_spl(lp, DISP_LEVEL, &curthread->t_oldspl); }

void disp_lock_enter_high(disp_lock_t* lp) { lock_set(lp); }

void disp_lock_exit(disp_lock_t* lp) { release_and_yield(lp); }

void disp_lock_exit_nopreempt(disp_lock_t* lp) { release(lp); }

void disp_lock_exit_high(disp_lock_t* lp) {
  check_level();
  lock_clear(lp);
}

[[gnu::noinline]] void thread_lock(kthread_t* t) {
  const int level = splhigh();
  check_level();
  if (!try_thread_lock(t)) [[unlikely]]
    thread_lock_contended(t, level, CALLER());
  curthread->t_oldspl = level;
}

[[gnu::noinline]] void thread_lock_high(kthread_t* t) {
  check_level();
  if (!try_thread_lock(t)) [[unlikely]]
    thread_lock_contended(t, getpil(), CALLER());
}

void thread_unlock(kthread_t* t) { release_and_yield(t->t_lockp); }

void thread_unlock_nopreempt(kthread_t* t) { release(t->t_lockp); }

void thread_unlock_high(kthread_t* t) { disp_lock_exit_high(t->t_lockp); }

void thread_transition(kthread_t* t) {
  disp_lock_t* old_lock = t->t_lockp;
  write_once(t->t_lockp, &transition_lock);
  disp_lock_exit_high(old_lock);
}
