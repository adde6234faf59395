// The records of the locks, apart from their operations so that a thread can contain them.
// Zeroed, each is valid and free.
#pragma once

#include <os/types.h>

struct _kthread;
using kthread_t = _kthread;

// The running thread. Every entry to the kernel sets the register, and compiled code never touches it.
register kthread_t* curthread asm("g7");

using lock_t = uint8_t;  // a spin lock: 0 when free
using disp_lock_t = lock_t;

enum class MutexType : uint8_t {
  adaptive = 0,  // spins while the owner runs, else sleeps
  spin = 1,      // raises the interrupt level and spins
  driver = 4,    // to mutex_init only: spin if the cookie's level is above LOCK_LEVEL, else adaptive
};

struct kmutex_t {
  uint32_t m_owner;  // see <kplt/mutex.h>
  MutexType m_type;
  lock_t m_spinlock;   // the rest is for spin mutexes
  uint8_t m_level;     // the level at which it is held
  uint8_t m_oldlevel;  // the holder's level before that
};

struct krwlock_t {
  uint32_t rw_word;  // see <kplt/rwlock.h>
};

// The operations are in <os/sync/condvar.h>.
struct kcondvar_t {
  uint16_t cv_waiters;
};

// Where setjmp was called.
struct label_t {
  pc_t pc;
  uintptr_t sp;
};

static_assert(sizeof(kmutex_t) == 8 && alignof(kmutex_t) == 4 && sizeof(krwlock_t) == 4 && sizeof(kcondvar_t) == 2);
