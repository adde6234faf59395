// Process ids and the process directory.
//
// Every id in use has a record in one hash. Every process has a slot in the directory, which selects its lock.
// pidlinklock, taken alone or inside pidlock, guards the hash, the directory and the last id handed out.

#include <kplt/absent/audit.h>
#include <kplt/absent/rce.h>
#include <os/guards.h>
#include <os/lib/bitmap.h>
#include <os/mem/kmem.h>
#include <os/proc/session.h>
#include <os/signal/signal.h>
#include <os/tunables.h>

#include "local.h"

constinit struct pid pid0 = {.pid_pgorphaned = 1, .pid_ref = 3};  // a process, a group and a session
kmutex_t pidlock;
proc_t* practive;
unsigned nproc;
kcondvar_t* pr_pid_cv;

extern "C" {
int pid_hashlen = 4;  // ids to a chain when the directory is full
pid_t mpid;           // the last id handed out
pid_t minpid;         // where ids start again after maxpid
}

namespace {

constexpr int LOCKS_PER_CACHE_LINE = 8;

struct DirectorySlot {
  proc_t* process;
  DirectorySlot* next_free;
};

kmutex_t pidlinklock;
struct pid** pidhash;
unsigned pid_hashsz;
DirectorySlot* procdir;
DirectorySlot* procentfree;
plock* proc_lock;

struct pid*& bucket_of(pid_t id) {
  return pidhash[id & (pid_hashsz - 1)];
}

struct pid* pid_lookup(pid_t id) {
  for (struct pid& record : chain<&pid::pid_link>(bucket_of(id))) {
    if (record.pid_id == id) return &record;
  }
  return nullptr;
}

pid_t next_free_id() {
  for (pid_t tries = 0; tries < maxpid; tries++) {
    mpid = mpid + 1 >= maxpid ? minpid : mpid + 1;
    if (pid_lookup(mpid) == nullptr) return mpid;
  }
  return -1;
}

bool can_be_inspected(const proc_t* p) {
  return p->p_stat == ProcState::running && p->p_tlist != nullptr && !has(p->p_flag, ProcFlags::exiting_lwps);
}

}  // namespace

void pid_init() {
  pid_hashsz = 1U << highbit(v.v_proc / pid_hashlen);
  pidhash = kmem_new_array<struct pid*>(pid_hashsz);
  procdir = kmem_new_array<DirectorySlot>(v.v_proc);
  pr_pid_cv = kmem_new_array<kcondvar_t>(v.v_proc);
  proc_lock = kmem_new_array<plock>(v.v_proc);

  nproc = 1;
  practive = procdir[0].process = proc_sched;
  for (int slot = v.v_proc - 1; slot > 0; slot--) procdir[slot].next_free = std::exchange(procentfree, &procdir[slot]);
  bucket_of(pid0.pid_id) = &pid0;
  upcount_init();
}

void pid_setmin() {
  MutexGuard guard{pidlinklock};
  if (jump_pid > mpid && jump_pid < maxpid) {
    minpid = mpid = jump_pid;
  } else {
    minpid = mpid + 1;
  }
}

// Processes made one after another tend to be busy together, so their locks go in different cache lines.
int pid_getlockslot(int slot) {
  const int lines = v.v_proc / LOCKS_PER_CACHE_LINE;
  if (slot >= lines * LOCKS_PER_CACHE_LINE) return slot;
  return slot % lines * LOCKS_PER_CACHE_LINE + slot / lines;
}

pid_t pid_assign(proc_t* p) {
  auto record = KmemBuffer<struct pid>::zeroed(1);
  MutexGuard guard{pidlinklock};
  if (procentfree == nullptr) return -1;
  const pid_t id = next_free_id();
  if (id < 0) return -1;

  DirectorySlot* slot = std::exchange(procentfree, procentfree->next_free);
  slot->process = p;
  record->pid_id = id;
  record->pid_ref = 1;
  record->pid_prslot = slot - procdir;
  record->pid_link = std::exchange(bucket_of(id), record.get());
  p->p_lockp = &proc_lock[pid_getlockslot(record->pid_prslot)];
  p->p_pidp = record.release();
  return id;
}

void pid_rele(struct pid* record) {
  ASSERT(record != &pid0);
  {
    MutexGuard guard{pidlinklock};
    unlink_from_chain<&pid::pid_link>(bucket_of(record->pid_id), record);
  }
  kmem_delete(record);
}

void pid_drop(struct pid* record) {
  ASSERT(mutex_owned(&pidlock));
  if (--record->pid_ref == 0) pid_rele(record);
}

void proc_entry_free(struct pid* record) {
  ASSERT(mutex_owned(&pidlock));  // which guards the other bits of the same word
  MutexGuard guard{pidlinklock};
  record->pid_prinactive = 1;
  DirectorySlot* slot = &procdir[record->pid_prslot];
  *slot = {.next_free = procentfree};
  procentfree = slot;
}

void pid_exit(proc_t* p) {
  ASSERT(mutex_owned(&pidlock));
  if (p->p_pgidp != nullptr) pgexit(p);
  if (rce_ops != nullptr) rce_ops->rce_procdestroy(p);
  sess_rele(p->p_sessp);
  proc_entry_free(p->p_pidp);
  if (audit_active) audit_pfree(p);

  (p->p_prev != nullptr ? p->p_prev->p_next : practive) = p->p_next;
  if (p->p_next != nullptr) p->p_next->p_prev = p->p_prev;
  pid_drop(p->p_pidp);
  mutex_destroy(&p->p_crlock);
  kmem_cache_free(process_cache, p);
  nproc--;
}

proc_t* prfind(pid_t id) {
  ASSERT(mutex_owned(&pidlock));
  MutexGuard guard{pidlinklock};
  const struct pid* record = pid_lookup(id);
  return record != nullptr && !record->pid_prinactive ? procdir[record->pid_prslot].process : nullptr;
}

proc_t* pgfind(pid_t pgid) {
  ASSERT(mutex_owned(&pidlock));
  MutexGuard guard{pidlinklock};
  const struct pid* record = pid_lookup(pgid);
  return record != nullptr ? record->pid_pglink : nullptr;
}

// The slot is read without pidlinklock, under which pid_assign fills it without pidlock: a process found there that
// is still being made is passed over, and pidlock keeps any other from being freed.
proc_t* pid_entry(int slot) {
  ASSERT(mutex_owned(&pidlock) && slot >= 0 && slot < v.v_proc);
  proc_t* p = read_once(procdir[slot].process);
  return p != nullptr && p->p_stat != ProcState::creating ? p : nullptr;
}

proc_t* sprlock(pid_t id) {
  for (;;) {
    MutexGuard listed{pidlock};
    proc_t* p = prfind(id);
    if (p == nullptr) return nullptr;
    // The lock and the condition variable are the slot's, so they outlast the process if it goes while we wait.
    kmutex_t& lock = p_lock(p);
    kcondvar_t* released = &pr_pid_cv[p->p_pidp->pid_prslot];
    MutexGuard guard{lock};
    if (!can_be_inspected(p)) return nullptr;
    listed.unlock();

    if (panicstr == nullptr) {
      if (has(p->p_flag, ProcFlags::procfs_locked)) {
        cv_wait(released, &lock);
        continue;
      }
      p->p_flag |= ProcFlags::procfs_locked;
      curthread->t_kpri_req++;
    }
    guard.hand_over();  // to the caller, and from there to sprunlock
    return p;
  }
}

void sprunlock(proc_t* p) {
  MutexGuard guard{p_lock(p), already_held};
  if (panicstr != nullptr) return;
  ASSERT(has(p->p_flag, ProcFlags::procfs_locked));
  p->p_flag &= ~ProcFlags::procfs_locked;
  // Everyone: the process's own LWPs wait here too, and pass no wake-up on.
  cv_broadcast(&pr_pid_cv[p->p_pidp->pid_prslot]);
  curthread->t_kpri_req--;
}

struct pid* proc_ref() {
  MutexGuard guard{pidlock};
  struct pid* record = curproc()->p_pidp;
  record->pid_ref++;
  return record;
}

void proc_unref(struct pid* record) {
  MutexGuard guard{pidlock};
  pid_drop(record);
}

void prsignal(struct pid* record, int sig) {
  ASSERT(mutex_owned(&pidlock));
  if (!record->pid_prinactive) psignal(procdir[record->pid_prslot].process, sig);
}

int proc_signal(struct pid* record, int sig) {
  MutexGuard guard{pidlock};
  prsignal(record, sig);
  return record->pid_prinactive ? -1 : 0;
}
