// Making, ending and freeing threads, and what hangs on a thread: context operations and specific data.
#pragma once

#include <kplt/mutex.h>
#include <os/thread/thread.h>
#include <os/types.h>

#include <type_traits>

struct cpu;
struct kmem_cache;
struct proc;

extern "C" {

extern int nthread;                // under pidlock
extern kthread_t* allthreads;      // the ring of all threads, through t_next; under pidlock
extern kmutex_t thread_free_lock;  // no thread is freed while this is held
extern size_t lwp_default_stksize;

// Called by kern_setup1.
void thread_init();

// Makes a thread of `p` that will call start(arg, len); with a `len`, that many bytes are copied to its stack and `arg`
// points at the copy. Without `stk` a stack is allocated, of the default size for a `stksize` of 0. Null on failure.
// A start routine may take fewer arguments: see the template below.
kthread_t* thread_create(caddr_t stk, size_t stksize, void (*start)(), void* arg, size_t len, proc* p,
                         ThreadState state, pri_t pri);
[[noreturn]] void thread_exit();
void thread_join(uint64_t did);
kthread_t* did_to_thread(uint64_t did);  // pidlock held
void thread_rele(kthread_t* t);
void thread_free(kthread_t* t);
void thread_discard(kthread_t* t);  // undoes thread_create, for a thread that has never run

// For the dispatcher, once a zombie is off its stack. It lets go of t_lock.
void reapq_add(kthread_t* t);
[[noreturn]] void thread_reaper();

void setrun(kthread_t* t);
// With the thread lock held.
void setrun_locked(kthread_t* t);
bool thread_change_pri(kthread_t* t, pri_t pri, bool front);  // true if it was on a run queue
void thread_change_epri(kthread_t* t, pri_t pri);

// Interrupt threads.
int thread_create_intr(struct cpu* cp);  // adds one to the processor's pool; 0 or -1
kthread_t* thread_unpin();
bool intr_active(struct cpu* cp, int pil);
bool servicing_interrupt();

// State that has to follow a thread on and off processors and into its children. Any operation may be null. The list is
// changed only by its thread, or while that is stopped.
struct ctxop {
  void (*save_op)(void* arg);
  void (*restore_op)(void* arg);
  void (*fork_op)(kthread_t* t, kthread_t* child);
  void (*lwp_create_op)(kthread_t* t, kthread_t* child);
  void (*free_op)(void* arg, bool isexec);
  void* arg;
  ctxop* next;
};

void installctx(kthread_t* t, void* arg, void (*save)(void*), void (*restore)(void*),
                void (*fork)(kthread_t*, kthread_t*), void (*lwp_create)(kthread_t*, kthread_t*),
                void (*free)(void*, bool));
bool removectx(kthread_t* t, void* arg, void (*save)(void*), void (*restore)(void*),
               void (*fork)(kthread_t*, kthread_t*), void (*lwp_create)(kthread_t*, kthread_t*),
               void (*free)(void*, bool));
void savectx(kthread_t* t);
void restorectx(kthread_t* t);
void forkctx(kthread_t* t, kthread_t* child);
void lwp_createctx(kthread_t* t, kthread_t* child);
void freectx(kthread_t* t, bool isexec);

// Thread-specific data. A key of 0 has not been created yet.
void tsd_create(unsigned* key, void (*destructor)(void*));
void tsd_destroy(unsigned* key);
void* tsd_get(unsigned key);
int tsd_set(unsigned key, void* value);
void* tsd_agent_get(kthread_t* t, unsigned key);
int tsd_agent_set(kthread_t* t, unsigned key, void* value);
void* tsd_getcreate(unsigned* key, void (*destructor)(void*), void* (*allocate)());
void tsd_exit();
}

// thread_create for a start routine that takes a pointer, checked against `arg`.
template <typename T>
kthread_t* thread_create(caddr_t stk, size_t stksize, void (*start)(T*), std::type_identity_t<T>* arg, size_t len,
                         proc* p, ThreadState state, pri_t pri) {
  return thread_create(stk, stksize, reinterpret_cast<void (*)()>(start), static_cast<void*>(arg), len, p, state, pri);
}
