// Mutexes, condition variables and semaphores, every operation of which enters the kernel.
#pragma once

#include <abi/synch.h>
#include <abi/time.h>
#include <user/lib/syscall.h>

inline int mutex_init(lwp_mutex_t* mutex, UserMutexType type) { return syscall(SYS_lwp_mutex_init, mutex, type); }
inline int mutex_lock(lwp_mutex_t* mutex) { return syscall(SYS_lwp_mutex_lock, mutex); }
inline int mutex_trylock(lwp_mutex_t* mutex) { return syscall(SYS_lwp_mutex_trylock, mutex); }
inline int mutex_unlock(lwp_mutex_t* mutex) { return syscall(SYS_lwp_mutex_unlock, mutex); }

// Returns without the mutex.
inline int cond_wait(lwp_cond_t* cond, lwp_mutex_t* mutex, const timespec* timeout = nullptr) {
  return syscall(SYS_lwp_cond_wait, cond, mutex, timeout);
}
inline int cond_signal(lwp_cond_t* cond) { return syscall(SYS_lwp_cond_signal, cond); }
inline int cond_broadcast(lwp_cond_t* cond) { return syscall(SYS_lwp_cond_broadcast, cond); }

inline int sema_wait(lwp_sema_t* sema) { return syscall(SYS_lwp_sema_wait, sema); }
inline int sema_trywait(lwp_sema_t* sema) { return syscall(SYS_lwp_sema_trywait, sema); }
inline int sema_post(lwp_sema_t* sema) { return syscall(SYS_lwp_sema_post, sema); }
