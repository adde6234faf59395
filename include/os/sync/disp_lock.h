// Dispatcher locks, thread locks and shuttles.
//
// A dispatcher lock is a spin lock held at the dispatcher's interrupt level or above, never across a sleep. A thread's
// lock is whichever of them `t_lockp` names: that of the queue the thread is on. It changes as the thread moves, so it
// is only ever taken through thread_lock. The level to go back to is kept in the holder's `t_oldspl`: the "_high"
// forms, which leave the level alone, are for nesting.
#pragma once

#include <kplt/mutex.h>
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

// Holds a dispatcher lock for a scope.
class [[nodiscard]] DispLockGuard : Immovable {
 public:
  explicit DispLockGuard(disp_lock_t& lock) : lock_(lock) { disp_lock_enter(&lock_); }
  ~DispLockGuard() { disp_lock_exit(&lock_); }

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
