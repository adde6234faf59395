// The queues of signal information, and the pools that bound how much of it one process can leave with others.

#include <os/guards.h>
#include <os/proc/syscall.h>

#include "local.h"

namespace {

// Keeps signal information on singly linked lists, one for a process and one for a thread, and
// edits them through pointers to links, so the head needs no special case. An entry comes from the
// kernel heap, or from a pool and then carries sigqrel as its release function. A pool entry goes
// from sigqalloc through sigqsend to a queue and back through sigqrel. The pool counts those sent,
// so it can outlast its owner until the last one returns.
sigqueue_t*& queue_of(proc_t* p, kthread_t* t) { return t != nullptr ? t->t_sigqueue : p->p_sigqueue; }

// The link that points at the first entry for the signal, or else the null at the end.
sigqueue_t** find_entry(sigqueue_t** link, int sig) {
  while (*link != nullptr && (*link)->sq_info.si_signo != sig) link = &(*link)->sq_next;
  return link;
}

sigqueue_t** end_of(sigqueue_t** link) {
  while (*link != nullptr) link = &(*link)->sq_next;
  return link;
}

sigqueue_t* unlink(sigqueue_t** link) { return std::exchange(*link, (*link)->sq_next); }

bool is_same_status(const k_siginfo_t& a, const k_siginfo_t& b) {
  return a.child.pid == b.child.pid && a.si_code == b.si_code && a.child.status == b.child.status;
}

// The pool's lock is held, and goes with it.
void destroy_pool(sigqhdr* pool, MutexGuard& guard) {
  // The lock lies inside the memory about to be freed, so the guard must let go of it first.
  guard.unlock();
  mutex_destroy(&pool->sqb_lock);
  kmem_free(pool, pool->sqb_size);
}

}  // namespace

// Signal 0 passes too: sigqueue_syscall can probe with it, and a notification registered with it
// is cancelled rather than sent.
bool sigwillqueue(int sig, int code) { return sig >= 0 && sig <= MAXSIG && code <= SI_QUEUE && code >= SI_MESGQ; }

void siginfofree(sigqueue_t* entry) {
  if (entry == nullptr) return;
  entry->sq_func != nullptr ? entry->sq_func(entry) : kmem_delete(entry);
}

// Most signals have one instance at a time, and then it is the first sender's information that is kept.
void sigaddqins(proc_t* p, kthread_t* t, sigqueue_t* entry) {
  ASSERT(mutex_owned(&p_lock(p)));
  const int sig = entry->sq_info.si_signo;
  sigqueue_t** queue = &queue_of(p, t != nullptr ? t : p->p_aslwptp);
  // Only for a signal in p_siginfo, with a code up to SI_QUEUE, does the entry go to the tail
  // regardless. Otherwise one already there wins: two SI_LWP entries for one signal leave one, two
  // SI_QUEUE entries can both stay.
  const bool one_by_one = entry->sq_info.si_code <= SI_QUEUE && p->p_siginfo.contains(sig);
  sigqueue_t** link = one_by_one ? end_of(queue) : find_entry(queue, sig);
  if (*link != nullptr) return siginfofree(entry);
  entry->sq_next = nullptr;
  *link = entry;
}

void bsigaddqa(proc_t* p, kthread_t* t, sigqueue_t* entry) {
  if (entry != nullptr) sigaddqins(p, t, entry);
}

void sigaddqa(proc_t* p, kthread_t* t, sigqueue_t* entry) {
  // Read first, because the entry may be freed before sigtoproc needs the number.
  const int sig = entry->sq_info.si_signo;
  if (!is_signal(sig) || sig_discardable(p, sig)) {
    siginfofree(entry);
  } else {
    sigaddqins(p, t, entry);
  }
  sigtoproc(p, t, sig);
}

void sigaddq(proc_t* p, kthread_t* t, const k_siginfo_t* info, AllocFlags flags) {
  const int sig = info->si_signo;
  if (!is_signal(sig)) return;
  const bool wanted = p->p_siginfo.contains(sig) || (sig == SIGCLD && info->si_code > 0);
  if (wanted && !sig_discardable(p, sig)) {
    // If memory is short only the information is lost; the signal itself is still sent below.
    if (auto* entry = kmem_new<sigqueue_t>(flags)) {
      entry->sq_info = *info;
      sigaddqins(p, t, entry);
    }
  }
  sigtoproc(p, t, sig);
}

bool sigdeq(proc_t* p, kthread_t* t, int sig, sigqueue_t** entry) {
  ASSERT(mutex_owned(&p_lock(p)));
  sigqueue_t** link = find_entry(&queue_of(p, t), sig);
  *entry = *link != nullptr ? unlink(link) : nullptr;
  // The search goes on from the same link, which now holds the removed entry's successor, since
  // nothing before it matched. With 5, 17, 9, 17 queued, taking 17 still finds the last one, so 17
  // becomes pending again.
  if (*find_entry(link, sig) == nullptr) return false;

  if (t != nullptr) {
    t->t_sig.add(sig);
    aston(t);
  } else {
    p->p_sig.add(sig);
    set_proc_ast(p);
  }
  return true;
}

void sigdelq(proc_t* p, kthread_t* t, int sig) {
  for (sigqueue_t** link = &queue_of(p, t); *link != nullptr;) {
    if (sig == 0 || (*link)->sq_info.si_signo == sig) {
      siginfofree(unlink(link));
    } else {
      link = &(*link)->sq_next;
    }
  }
}

void sigcld_delete(const k_siginfo_t* info) {
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  kthread_t* collector = p->p_aslwptp;
  // sigaddqins queues on the p_aslwptp thread if there is one; the pending bit is then in
  // p_notifsigs or in that thread's own set.
  k_sigset_t& pending = collector == nullptr              ? p->p_sig
                        : p->p_notifsigs.contains(SIGCLD) ? p->p_notifsigs
                                                          : collector->t_sig;
  if (!pending.contains(SIGCLD)) return;

  sigqueue_t** queue = &queue_of(p, collector);
  for (sigqueue_t** link = find_entry(queue, SIGCLD); *link != nullptr; link = find_entry(&(*link)->sq_next, SIGCLD)) {
    if (!is_same_status((*link)->sq_info, *info)) continue;
    siginfofree(unlink(link));
    // This search starts at the head, because entries with another status may have been passed
    // over, and the bit must stay while one is left.
    if (*find_entry(queue, SIGCLD) == nullptr) pending.remove(SIGCLD);
    return;
  }
}

sigqueue_t* sigappend(k_sigset_t* set1, sigqueue_t* queue1, const k_sigset_t* set2, sigqueue_t* queue2) {
  sigorset(set1, set2);
  *end_of(&queue1) = queue2;
  // If queue1 was empty, only the local pointer changed, so the caller must take the returned
  // head.
  return queue1;
}

sigqueue_t* sigprepend(k_sigset_t* set1, sigqueue_t* queue1, const k_sigset_t* set2, sigqueue_t* queue2) {
  return sigappend(set1, queue2, set2, queue1);
}

sigqhdr* sigqhdralloc(size_t entry_size, unsigned count) {
  const size_t size = sizeof(sigqhdr) + count * entry_size;
  auto* pool = static_cast<sigqhdr*>(kmem_zalloc(size, AllocFlags::sleep));
  pool->sqb_count = pool->sqb_maxcount = count;
  pool->sqb_size = size;
  char* entries = reinterpret_cast<char*>(pool + 1);
  // Counting down leaves the first entry at the head of the free list: for 3, entries 2, 1 and 0
  // are pushed, and 0 is handed out first.
  for (unsigned i = count; i-- > 0;) {
    auto* entry = reinterpret_cast<sigqueue_t*>(entries + i * entry_size);
    entry->sq_next = std::exchange(pool->sqb_free, entry);
  }
  return pool;
}

void ensure_pool(sigqhdr* proc_t::*pool, size_t entry_size) {
  proc_t* p = curproc();
  if (read_once(p->*pool) != nullptr) return;
  sigqhdr* fresh = sigqhdralloc(entry_size, SIGQUEUE_MAX);
  MutexGuard guard{p_lock(p)};
  if (p->*pool == nullptr) {
    p->*pool = fresh;
  } else {
    sigqhdrfree(fresh);  // another LWP got there first
  }
}

sigqueue_t* sigqalloc(sigqhdr* pool) {
  if (pool == nullptr) return nullptr;
  MutexGuard guard{pool->sqb_lock};
  if (pool->sqb_count == 0) return nullptr;
  pool->sqb_count--;
  sigqueue_t* entry = unlink(&pool->sqb_free);
  *entry = {.sq_func = sigqrel, .sq_backptr = pool};
  return entry;
}

void sigqsend(NotifyCommand command, proc_t* p, kthread_t* t, sigqueue_t* entry) {
  auto* pool = static_cast<sigqhdr*>(entry->sq_backptr);
  {
    MutexGuard guard{pool->sqb_lock};
    // Counted before the entry can be released, even for a cancel, because sigqrel takes one off:
    // a lone cancel goes from 0 to 1 and back.
    pool->sqb_sent++;
  }
  command == NotifyCommand::send ? sigaddqa(p, t, entry) : siginfofree(entry);
}

void sigqrel(sigqueue_t* entry) {
  auto* pool = static_cast<sigqhdr*>(entry->sq_backptr);
  MutexGuard guard{pool->sqb_lock};
  // The entry's own memory goes with the pool here, so nothing may touch it afterwards.
  if (--pool->sqb_sent == 0 && pool->sqb_pexited) return destroy_pool(pool, guard);
  pool->sqb_count++;
  entry->sq_backptr = nullptr;
  entry->sq_next = std::exchange(pool->sqb_free, entry);
}

void sigqhdrfree(sigqhdr* pool) {
  MutexGuard guard{pool->sqb_lock};
  pool->sqb_pexited = true;
  if (pool->sqb_sent == 0) destroy_pool(pool, guard);
}

void sigqfree(proc_t* p) {
  for (sigqhdr* pool : {std::exchange(p->p_sigqhdr, nullptr), std::exchange(p->p_signhdr, nullptr)}) {
    if (pool != nullptr) sigqhdrfree(pool);
  }
}
