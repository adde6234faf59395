// Turnstiles: where threads wait for a lock that has an owner, lending that owner their priority meanwhile.
//
// turnstile_lookup takes the lock of the object's hash chain; exactly one of turnstile_exit, turnstile_block and
// turnstile_wakeup must follow, and releases it.
#pragma once

#include <os/sync/sleepq.h>

enum TurnstileQueue : int { TS_WRITERS, TS_READERS, TS_QUEUES };

// Every thread owns one, zeroed at first (`t_ts`). The first waiter's serves the object; the others' wait in ts_free.
struct turnstile {
  turnstile* ts_next;  // hash chain
  turnstile* ts_free;
  void* ts_sobj;
  int ts_waiters;
  pri_t ts_epri;  // the highest priority lent through this turnstile
  kthread_t* ts_inheritor;
  turnstile* ts_prioinv;  // the inheritor's `t_prioinv` list
  sleepq_t ts_sleepq[TS_QUEUES];
};
using turnstile_t = turnstile;
static_assert(sizeof(turnstile_t) == 36);

extern "C" {

turnstile_t* turnstile_lookup(void* sobj);  // null when nobody waits
void turnstile_exit(void* sobj);

// Returns 0, or for a user-level object EINTR or EDEADLK. Only those pass `mp`, which is released.
int turnstile_block(turnstile_t* ts, TurnstileQueue qnum, void* sobj, const sobj_ops_t* ops, kmutex_t* mp = nullptr);

// Wakes the first `nthreads` of a queue. `owner`, if not null, is the one among them that is handed the object.
void turnstile_wakeup(turnstile_t* ts, TurnstileQueue qnum, int nthreads, kthread_t* owner);

// For the objects' operation tables.
void turnstile_change_pri(kthread_t* t, pri_t pri, pri_t* t_prip);
void turnstile_unsleep(kthread_t* t);
void turnstile_stay_asleep(kthread_t* t);

// Works out the calling thread's inherited priority afresh.
void turnstile_pi_recalc();

}  // extern "C"
