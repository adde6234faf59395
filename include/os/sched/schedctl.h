// Scheduler control: a record per LWP in a page that the kernel and the process share, and the count by which a
// process learns that all its LWPs are blocked.
//
// t_schedctl changes under the thread lock, p_schedctl under the process lock; p_sc_unblocked is atomic.
#pragma once

#include <abi/schedctl.h>
#include <kplt/mutex.h>
#include <os/thread/thread.h>

extern "C" {

struct sc_data {
  sc_data* sc_free;        // link in p_schedctl, once its LWP has gone
  SchedctlFlags sc_flags;  // what has been set up
  uid_t sc_tag;            // the pool that the slot came from
  sc_shared_t* sc_shared;  // the slot, or null
  uintptr_t sc_uaddr;      // the slot's address in the process
};

extern int schedctl_disabled;

void schedctl_init();  // at start-up, any time before the first process

// Around an interruptible sleep of an LWP for which schedctl_counts_blocks holds. schedctl_block answers true when it
// dropped and retook `lock` (which may be null) to send SIGWAITING: the caller then neither sleeps nor unblocks.
bool schedctl_block(kmutex_t* lock);
void schedctl_unblock();

void schedctl_lwp_cleanup(kthread_t* t);  // for a thread with t_schedctl; takes the process lock
void schedctl_proc_cleanup();             // while the process still has its address space

// For scheduling classes, on a thread for which schedctl_has_slot holds.
bool schedctl_get_nopreempt(const kthread_t* t);
void schedctl_set_nopreempt(kthread_t* t, int16_t value);
void schedctl_set_yield(kthread_t* t, int16_t value);

}  // extern "C"

inline bool schedctl_counts_blocks(const kthread_t* t) {
  return t->t_schedctl != nullptr && has(t->t_schedctl->sc_flags, SchedctlFlags::block);
}

inline bool schedctl_has_slot(const kthread_t* t) {
  return t->t_schedctl != nullptr && t->t_schedctl->sc_shared != nullptr;
}
