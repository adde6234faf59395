// Telling a parent that its child has exited, stopped or continued. pidlock is held.
//
// A parent has at most one SIGCLD pending, so that each can carry its own child's status. A child whose signal had to
// be held back is marked as owing one, and the parent collects the next debt whenever it takes a SIGCLD.

#include <os/guards.h>

#include "local.h"

void sigcld(proc_t* child, sigqueue_t* entry) {
  ASSERT(mutex_owned(&pidlock));
  proc_t* parent = child->p_parent;
  switch (child->p_wcode) {
    case ChildStatus::exited:
    case ChildStatus::killed:
    case ChildStatus::dumped:
      cv_broadcast(&child->p_srwchan_cv);
      add_ns(parent, child);
      cv_broadcast(&parent->p_cv);
      if (!has(parent->p_flag, ProcFlags::no_zombies) && disposition_of(parent, SIGCLD) != SIG_IGN) {
        return post_sigcld(child, entry);
      }
      freeproc(child);
      break;
    case ChildStatus::stopped:
    case ChildStatus::continued:
      cv_broadcast(&parent->p_cv);
      if (has(parent->p_flag, ProcFlags::stop_notices)) return post_sigcld(child, entry);
      break;
    default: break;
  }
  siginfofree(entry);
}

void post_sigcld(proc_t* child, sigqueue_t* entry) {
  proc_t* parent = child->p_parent;
  MutexGuard guard{p_lock(parent)};
  if (!is_handler(disposition_of(parent, SIGCLD)) || pending_for_process(parent).contains(SIGCLD)) {
    child->p_pidflag |= NoticeFlags::sigcld_owed;
    return siginfofree(entry);
  }
  child->p_pidflag &= ~NoticeFlags::sigcld_owed;
  k_siginfo_t info;
  winfo(child, &info, false);
  if (entry == nullptr) return sigaddq(parent, nullptr, &info, AllocFlags::no_sleep);
  entry->sq_info = info;
  sigaddqa(parent, nullptr, entry);
}

void sigcld_repost() {
  const proc_t* p = curproc();
  if (!is_handler(disposition_of(p, SIGCLD))) return;
  auto entry = KmemBuffer<sigqueue_t>::zeroed(1);
  MutexGuard guard{pidlock};
  for (proc_t& child : children_of(p)) {
    if (has(child.p_pidflag, NoticeFlags::sigcld_owed)) return post_sigcld(&child, entry.release());
  }
}
