// Reader/writer locks that may be held across long sleeps, waited for interruptibly, and released by another thread.
// A waiting writer holds new readers back. A zeroed one is valid.
#pragma once

#include <kplt/rwlock.h>
#include <os/sync/condvar.h>

struct rwstlock {
  intptr_t rwst_count;  // the number of readers, or the writer's address with the sign bit set
  kcondvar_t rwst_rcv;
  kcondvar_t rwst_wcv;
  kmutex_t rwst_lock;
};
using rwstlock_t = rwstlock;

extern "C" {

void rwst_init(rwstlock_t* l);
void rwst_destroy(rwstlock_t* l);
void rwst_enter(rwstlock_t* l, RwMode rw);
int rwst_enter_sig(rwstlock_t* l, RwMode rw);  // 0 or EINTR
bool rwst_tryenter(rwstlock_t* l, RwMode rw);
void rwst_exit(rwstlock_t* l);
bool rwst_lock_held(const rwstlock_t* l, RwMode rw);

}  // extern "C"
