// Counting semaphores. Waiters are served in priority order; sema_v may be called from an interrupt thread.
#pragma once

#include <os/types.h>

struct _kthread;

// Both members are guarded by the lock of the sleep queue that the semaphore's address hashes to.
struct sema_impl_t {
  _kthread* s_slpq;
  int s_count;
};
using ksema_t = sema_impl_t;

enum class ksema_type_t : int { SEMA_DEFAULT, SEMA_DRIVER };
using enum ksema_type_t;

extern "C" {

void sema_init(ksema_t* sp, int count, const char* name = nullptr, ksema_type_t type = SEMA_DEFAULT,
               void* arg = nullptr);
void sema_destroy(ksema_t* sp);
void sema_p(ksema_t* sp);
bool sema_p_sig(ksema_t* sp);  // true when a signal ended the wait: then nothing was taken
bool sema_tryp(ksema_t* sp);
void sema_v(ksema_t* sp);
bool sema_held(const ksema_t* sp);

}  // extern "C"
