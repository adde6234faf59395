// The calls by which LWPs sleep on, and wake from, the synchronisation objects in their own memory.
#pragma once

#include <abi/synch.h>
#include <abi/time.h>
#include <os/user_ptr.h>

extern "C" {

// Entry points for waiting on and waking semaphores, mutexes and condition variables that live in
// the program's own memory. The objects arrive as UserPtr, so their contents cannot be
// dereferenced here, only copied in and out.
int lwp_sema_wait(UserPtr<lwp_sema_t> sema);                                                         // 147
int lwp_sema_post(UserPtr<lwp_sema_t> sema);                                                         // 148
int lwp_sema_trywait(UserPtr<lwp_sema_t> sema);                                                      // 149
int lwp_mutex_wakeup(UserPtr<lwp_mutex_t> mutex);                                                    // 168
int lwp_mutex_lock(UserPtr<lwp_mutex_t> mutex);                                                      // 169
// Takes the mutex as well because the wait gives it up: release and sleep must look like one step
// to a signaller, or a wakeup sent between them would be lost.
int lwp_cond_wait(UserPtr<lwp_cond_t> cond, UserPtr<lwp_mutex_t> mutex, UserPtr<timespec> timeout);  // 170
int lwp_cond_signal(UserPtr<lwp_cond_t> cond);                                                       // 171
int lwp_cond_broadcast(UserPtr<lwp_cond_t> cond);                                                    // 172
int lwp_mutex_unlock(UserPtr<lwp_mutex_t> mutex);                                                    // 250
int lwp_mutex_trylock(UserPtr<lwp_mutex_t> mutex);                                                   // 251
int lwp_mutex_init(UserPtr<lwp_mutex_t> mutex, uint32_t type);                                       // 252
}
