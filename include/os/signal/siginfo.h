// The information that travels with a signal, the queues it waits on, and sending to sets of processes.
//
// A queue is guarded by its process's lock; a null thread means the process's own queue. A pool has its own lock, taken
// inside any process lock, since its entries come back from other processes.
#pragma once

#include <abi/procset.h>
#include <abi/signal.h>
#include <kplt/mutex.h>
#include <os/mem/kmem.h>
#include <os/thread/lwp.h>
#include <os/types.h>

struct proc;

constexpr int SIGQUEUE_MAX = 32;  // entries in each of a process's two pools

extern "C" {

struct sigqueue {
  sigqueue* sq_next;
  k_siginfo_t sq_info;
  void (*sq_func)(sigqueue*);  // gives the entry back; null for one from kmem_alloc
  void* sq_backptr;            // for sq_func
};
using sigqueue_t = struct sigqueue;

// A pool of entries, which follow the header. It outlives its owner until the last entry sent has come back.
struct alignas(8) sigqhdr {
  sigqueue_t* sqb_free;
  uint8_t sqb_count;
  uint8_t sqb_maxcount;
  uint16_t sqb_size;
  bool sqb_pexited;
  uint8_t sqb_sent;
  kmutex_t sqb_lock;
};

struct signotifyq_t {
  sigqueue_t sn_sigq;
  uint64_t sn_snid;  // identity of the memory that holds the id; 0 when not registered
};

struct sigsend_t {
  int sig;   // 0 only tests for permission
  int perm;  // counts the processes that the sender may signal
  bool checkperm;
  int sicode;
  sigval value;
};

// With the process lock held. sigaddq and sigaddqa also post the signal; the entries become the queue's.
void sigaddq(proc* p, kthread_t* t, const k_siginfo_t* info, AllocFlags flags);
void sigaddqa(proc* p, kthread_t* t, sigqueue_t* entry);
void sigaddqins(proc* p, kthread_t* t, sigqueue_t* entry);
void bsigaddqa(proc* p, kthread_t* t, sigqueue_t* entry);
bool sigdeq(proc* p, kthread_t* t, int sig, sigqueue_t** entry);  // true if another instance is queued
void sigdelq(proc* p, kthread_t* t, int sig);                     // 0 for every signal
void sigqsend(NotifyCommand command, proc* p, kthread_t* t, sigqueue_t* entry);

void sigcld_delete(const k_siginfo_t* info);
sigqueue_t* sigappend(k_sigset_t* set1, sigqueue_t* queue1, const k_sigset_t* set2, sigqueue_t* queue2);
sigqueue_t* sigprepend(k_sigset_t* set1, sigqueue_t* queue1, const k_sigset_t* set2, sigqueue_t* queue2);
bool sigwillqueue(int sig, int code);
void siginfofree(sigqueue_t* entry);

sigqhdr* sigqhdralloc(size_t entry_size, unsigned count);
sigqueue_t* sigqalloc(sigqhdr* pool);
void sigqrel(sigqueue_t* entry);
void sigqhdrfree(sigqhdr* pool);
void sigqfree(proc* p);

int sigsendproc(proc* p, sigsend_t* request);  // pidlock held
int sigsendset(procset_t* set, sigsend_t* request);
}

// A zeroed entry for siginfofree to free. May sleep.
inline sigqueue_t* new_sigqueue() {
  return static_cast<sigqueue_t*>(kmem_zalloc(sizeof(sigqueue_t), AllocFlags::sleep));
}

// Forgets the signal that an LWP was about to act on, and its information.
inline void drop_current_signal(klwp_t* lwp) {
  lwp->lwp_cursig = 0;
  siginfofree(std::exchange(lwp->lwp_curinfo, nullptr));
}
