// Sleep queues: threads waiting on a channel, most urgent first and in order of arrival among equals.
//
// A queue's lock is the thread lock of every thread on it, and is held around every call here.
#pragma once

#include <os/sync/disp_lock.h>

enum class syncobj_t : int {
  SOBJ_NONE,
  SOBJ_MUTEX,
  SOBJ_RWLOCK,
  SOBJ_CV,
  SOBJ_SEMA,
  SOBJ_USER,
  SOBJ_USER_PI,
  SOBJ_SHUTTLE,
};
using enum syncobj_t;

// What can be done to a sleeping thread without knowing what it sleeps on. Called with the thread's lock held.
struct _sobj_ops {
  syncobj_t sobj_type;
  kthread_t* (*sobj_owner)(void* sobj);
  void (*sobj_unsleep)(kthread_t* t);  // makes t runnable; its lock is then that of a run queue, and still held
  void (*sobj_change_pri)(kthread_t* t, pri_t pri, pri_t* t_prip);
};
using sobj_ops_t = _sobj_ops;

struct sleepq {
  kthread_t* sq_first;
};
using sleepq_t = sleepq;

struct _sleepq_head {
  sleepq_t sq_queue;
  disp_lock_t sq_lock;
};
using sleepq_head_t = _sleepq_head;

constexpr size_t SLEEPQ_COUNT = 512;

extern "C" {

extern sleepq_head_t sleepq_head[SLEEPQ_COUNT];
extern const sobj_ops_t cv_sobj_ops;
extern const sobj_ops_t sema_sobj_ops;
extern const sobj_ops_t shuttle_sobj_ops;

void sleepq_insert(sleepq_t* spq, kthread_t* t);
void sleepq_unlink(kthread_t** tpp, kthread_t* t);  // tpp is the link that points at t
void sleepq_dequeue(kthread_t* t);
void sleepq_change_pri(kthread_t* t, pri_t pri, pri_t* t_prip);
void sleepq_unsleep(kthread_t* t);  // leaves t in transition; the caller still has the queue's lock to release
kthread_t* sleepq_wakeone_chan(sleepq_t* spq, const void* chan);
void sleepq_wakeall_chan(sleepq_t* spq, const void* chan);

}  // extern "C"

inline sleepq_head_t* sleepq_head_of(const void* chan) {
  const auto c = reinterpret_cast<uintptr_t>(chan);
  return &sleepq_head[((c >> 2) + (c >> 9)) % SLEEPQ_COUNT];
}
