// Condition variables. A zeroed one is valid.
//
// Every wait is entered and left with `mp` held, and may end without cause: test the condition again. Deadlines are
// values of `lbolt`. During a panic no wait blocks.
#pragma once

#include <abi/time.h>
#include <kplt/mutex.h>
#include <os/types.h>

// `cv_waiters` is guarded by the lock of the sleep queue, and is exact until it reaches this.
constexpr uint16_t CV_MAX_WAITERS = 1024;

constexpr clock_t CV_TIMED_OUT = -1;
constexpr clock_t CV_INTERRUPTED = 0;

extern "C" {

void cv_init(kcondvar_t* cvp);
void cv_destroy(kcondvar_t* cvp);

void cv_wait(kcondvar_t* cvp, kmutex_t* mp);

// The ticks that were left, or CV_TIMED_OUT.
clock_t cv_timedwait(kcondvar_t* cvp, kmutex_t* mp, clock_t deadline);

// True when woken, false when a signal ended the wait. The second lets the LWP be swapped out meanwhile.
bool cv_wait_sig(kcondvar_t* cvp, kmutex_t* mp);
bool cv_wait_sig_swap(kcondvar_t* cvp, kmutex_t* mp);

// The ticks that were left, CV_TIMED_OUT or CV_INTERRUPTED.
clock_t cv_timedwait_sig(kcondvar_t* cvp, kmutex_t* mp, clock_t deadline);

// The same against a time of day (null: for ever). `timecheck` is `timechanged` as it was when `when` was worked out:
// if the clock has been set since, the wait times out at once.
clock_t cv_waituntil_sig(kcondvar_t* cvp, kmutex_t* mp, const timespec* when, int timecheck);

// Waits for at most `milliseconds`, then honours requests to stop the LWP. Signals do not end it.
void cv_wait_stop(kcondvar_t* cvp, kmutex_t* mp, int milliseconds);

void cv_signal(kcondvar_t* cvp);
void cv_broadcast(kcondvar_t* cvp);

}  // extern "C"

inline bool cv_has_waiters(const kcondvar_t* cvp) { return cvp->cv_waiters != 0; }
