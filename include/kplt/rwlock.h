// Reader/writer locks. A waiter spins while the holders run, then sleeps on a turnstile. Readers that wait for a
// writer are let in together when it leaves; a writer that is woken competes for the lock again. A waiting writer holds
// back new readers, so a reader must not enter twice. A zeroed lock is free. A reader's hold raises its `t_kpri_req`.
#pragma once

#include <kplt/sync_types.h>

enum class RwMode : int { writer = 0, reader = 1 };

extern "C" {

void rw_init(krwlock_t* lock);
void rw_destroy(krwlock_t* lock);
void rw_enter(krwlock_t* lock, RwMode mode);
bool rw_tryenter(krwlock_t* lock, RwMode mode);
void rw_exit(krwlock_t* lock);
void rw_downgrade(krwlock_t* lock);

// Succeeds only for the sole reader, with no writer waiting.
bool rw_tryupgrade(krwlock_t* lock);

bool rw_read_held(const krwlock_t* lock);   // by anyone
bool rw_write_held(const krwlock_t* lock);  // by the caller
bool rw_lock_held(const krwlock_t* lock);   // either
bool rw_iswriter(const krwlock_t* lock);    // a writer holds it or waits for it
kthread_t* rw_owner(const krwlock_t* lock);

}  // extern "C"
