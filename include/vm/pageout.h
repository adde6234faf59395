// The page daemon, the swapper, and the levels of free memory by which they and everybody else steer. All are in pages.
#pragma once

#include <fs/buf_flags.h>
#include <os/proc/cred.h>
#include <os/sync/condvar.h>
#include <vm/types.h>

struct proc;

constexpr BufFlags PUSH_AND_FREE = BufFlags::async | BufFlags::free;

// A tunable that is left at 0 has its default.
constexpr pgcnt_t set_or(pgcnt_t setting, pgcnt_t fallback) { return setting != 0 ? setting : fallback; }

// A page that is to be written later.
struct async_reqs {
  async_reqs* a_next;
  vnode* a_vp;  // held
  u_offset_t a_off;
  size_t a_len;
  BufFlags a_flags;
  cred* a_cred;
};

inline async_reqs push_request(vnode* vp, u_offset_t offset) {
  return {nullptr, vp, offset, PAGESIZE, PUSH_AND_FREE, kcred};
}

extern "C" {

// Thresholds, from high to low. 0 until setupclock computes them, unless set before.
extern pgcnt_t lotsfree;         // below this the scanner runs
extern pgcnt_t desfree;          // below this the swapper works
extern pgcnt_t minfree;          // the least that is tolerable
extern pgcnt_t throttlefree;     // below this allocators wait
extern pgcnt_t pageout_reserve;  // kept for the page daemon itself
extern pgcnt_t maxpgio;          // page I/Os a second that the paging device can take

extern spgcnt_t deficit;  // about to be claimed by processes being swapped in or started
extern pgcnt_t avefree;   // free memory over about 5 seconds
extern pgcnt_t avefree30;
extern pgcnt_t pginrate;
extern pgcnt_t pgoutrate;

extern proc* proc_pageout;  // its p_cv wakes the scanner
extern kcondvar_t memavail_cv;

void setupclock(bool recalc);
[[noreturn]] void pageout();  // the body of the page daemon's process
void vmmeter();               // once a second, from the clock

// Queues one page of `vp` to be written and freed, taking over the caller's hold; false if the queue is full.
bool queue_io_request(vnode* vp, u_offset_t offset);
bool pageout_queue_page(page* pp);  // the same for a locked page, which it unlocks
void cv_signal_pageout();
void pageout_uncount_push();  // a push was put off, so it does not count against the daemon's budget of I/Os

// The swapper: what process 0 becomes.
[[noreturn]] void sched();
void swapout_lwp();      // called on its way to user level by a thread that the swapper has marked
extern uint_t nswapped;  // LWPs swapped out
extern int maxslp;       // seconds asleep after which an LWP may be swapped out
}
