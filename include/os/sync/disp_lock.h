// Dispatcher locks, thread locks and shuttles.
//
// A dispatcher lock is a spin lock held at the dispatcher's interrupt level or above, never across a sleep. A thread's
// lock is whichever of them `t_lockp` names: that of the queue the thread is on. It changes as the thread moves, so it
// is only ever taken through thread_lock. The level to go back to is kept in the holder's `t_oldspl`: the "_high"
// forms, which leave the level alone, are for nesting.
#pragma once

#include <kplt/cpu.h>
#include <kplt/mutex.h>
#include <kplt/panic.h>
#include <kplt/spin.h>
#include <os/types.h>

extern "C" {

void disp_lock_init(disp_lock_t* lp);
void disp_lock_destroy(disp_lock_t* lp);
void disp_lock_enter(disp_lock_t* lp);
void disp_lock_enter_high(disp_lock_t* lp);
void disp_lock_exit(disp_lock_t* lp);  // a preemption point
void disp_lock_exit_nopreempt(disp_lock_t* lp);
void disp_lock_exit_high(disp_lock_t* lp);

void thread_lock(kthread_t* t);
void thread_lock_high(kthread_t* t);
void thread_unlock(kthread_t* t);  // a preemption point
void thread_unlock_nopreempt(kthread_t* t);
void thread_unlock_high(kthread_t* t);

// Makes `transition_lock`, which is always held, the lock of t and releases the one it had.
void thread_transition(kthread_t* t);

// Shuttles hand the processor from one thread to another without going through the run queues.
void shuttle_resume(kthread_t* t, kmutex_t* mp);  // releases mp, runs t, and sleeps until resumed in turn
void shuttle_swtch(kmutex_t* mp);                 // releases mp and sleeps until resumed
void shuttle_resume_async(kthread_t* t);          // runs t; the caller has already been put to sleep
void shuttle_sleep(kthread_t* t);

}  // extern "C"

namespace disp_lock_detail {

[[noreturn, gnu::cold]] void onintr_panic();

// A handler above the dispatcher's level may have interrupted the holder of any of these locks. A panic must go on
// wherever it began.
[[gnu::always_inline]] inline void check_level() {
  if (on_high_interrupt(curcpu()) && panicstr == nullptr) [[unlikely]]
    onintr_panic();
}

[[gnu::always_inline]] inline void enter(disp_lock_t* lp) { lock_set_spl(lp, DISP_LEVEL, &curthread->t_oldspl); }

[[gnu::always_inline]] inline void release(disp_lock_t* lp) {
  check_level();
  lock_clear_splx(lp, curthread->t_oldspl);
}

[[gnu::always_inline]] inline void release_and_yield(disp_lock_t* lp) {
  release(lp);
  if (read_once(curcpu()->cpu_kprunrun)) [[unlikely]]
    kpreempt(PREEMPT_SYNCHRONOUS);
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
void thread_lock_contended(kthread_t* t, int level, caddr_t caller);

}  // namespace disp_lock_detail

// thread_lock and thread_unlock_nopreempt, inline, for a thread going to sleep: a call each way would cost it about as
// much as the lock itself, on every blocking call.
[[gnu::always_inline]] inline void thread_lock_inline(kthread_t* t) {
  const int level = splhigh();
  disp_lock_detail::check_level();
  if (!disp_lock_detail::try_thread_lock(t)) [[unlikely]]
    disp_lock_detail::thread_lock_contended(t, level, CALLER());
  curthread->t_oldspl = level;
}

[[gnu::always_inline]] inline void thread_unlock_nopreempt_inline(kthread_t* t) {
  disp_lock_detail::release(t->t_lockp);
}

// Holds a dispatcher lock for a scope: disp_lock_enter and disp_lock_exit, inline, since every wake-up takes a sleep
// queue's lock with one, and a call each way costs the waker about as much as the lock itself.
class [[nodiscard]] DispLockGuard : Immovable {
 public:
  [[gnu::always_inline]] explicit DispLockGuard(disp_lock_t& lock) : lock_(lock) { disp_lock_detail::enter(&lock_); }
  [[gnu::always_inline]] ~DispLockGuard() { disp_lock_detail::release_and_yield(&lock_); }

 private:
  disp_lock_t& lock_;
};

// Holds a thread's lock for a scope, whichever lock that has become by the end of it.
class [[nodiscard]] ThreadLockGuard : Immovable {
 public:
  explicit ThreadLockGuard(kthread_t* t) : thread_(t) { thread_lock(t); }
  ~ThreadLockGuard() { unlock(); }

  void unlock() {
    if (thread_ != nullptr) thread_unlock(thread_);
    thread_ = nullptr;
  }

 private:
  kthread_t* thread_;
};
