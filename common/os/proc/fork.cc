// fork, fork1 and vfork, and the giving up of an address space, which for a vfork child means giving it back.
//
// The parent's other LWPs are held throughout, so the parent is read without its lock.

#include <kplt/absent/ipc.h>
#include <kplt/absent/procfs.h>
#include <kplt/segkmem.h>
#include <os/guards.h>
#include <os/lib/refstr.h>
#include <os/proc/syscall.h>
#include <os/proc/syscalls.h>
#include <os/resource/task.h>
#include <os/sched/class.h>
#include <os/signal/signal.h>
#include <os/sync/disp_lock.h>
#include <sparc/context.h>
#include <vm/as.h>

#include "local.h"

namespace {

// A vfork child is not being debugged, so the parent's watched pages are put aside while it has the address space.
void park_watched_pages(proc_t* parent) {
  as* space = parent->p_as;
  if (space->a_wpage == nullptr) return;
  WriteGuard guard{space->a_lock};
  as_clearwatch(space);
  parent->p_wpage = std::exchange(space->a_wpage, nullptr);
  parent->p_nwpage = std::exchange(space->a_nwpage, 0);
}

void unpark_watched_pages(proc_t* parent) {
  if (parent->p_wpage == nullptr) return;
  parent->p_as->a_wpage = std::exchange(parent->p_wpage, nullptr);
  parent->p_as->a_nwpage = std::exchange(parent->p_nwpage, 0);
}

void rearm_watched_pages(as* space) {
  WriteGuard guard{space->a_lock};
  as_setwatch(space);
}

void lend_address_space(proc_t* parent, proc_t* child) {
  park_watched_pages(parent);
  MutexGuard guard{p_lock(child)};
  child->p_as = parent->p_as;
  child->p_flag |= ProcFlags::vfork_child;
}

int copy_address_space(proc_t* parent, proc_t* child) {
  as* copy;
  if (const int error = as_dup(parent->p_as, &copy)) return error == ENOMEM ? ENOMEM : EAGAIN;
  child->p_as = copy;
  if (parent->p_segacct != nullptr) shmfork(parent, child);
  return 0;
}

void free_address_space(proc_t* p) {
  if (p->p_segacct != nullptr) shmexit(p);
  MutexGuard guard{p_lock(p)};
  prbarrier(p);
  as* space = std::exchange(p->p_as, &kas);
  guard.unlock();
  as_free(space);
}

void take_back_address_space(proc_t* parent, proc_t* child) {
  if (!has(child->p_flag, ProcFlags::vfork_child)) return free_address_space(child);
  child->p_as = &kas;
  unpark_watched_pages(parent);
  if (parent->p_warea != nullptr) rearm_watched_pages(parent->p_as);
}

// The parent cannot exit or change while it waits in vfwait, so p_parent is stable here without pidlock.
void return_address_space(proc_t* child) {
  proc_t* parent = child->p_parent;
  for (;;) {
    MutexGuard child_guard{p_lock(child)};
    prbarrier(child);
    MutexGuard parent_guard{p_lock(parent)};
    if (has(parent->p_flag, ProcFlags::procfs_locked)) {
      child_guard.unlock();
      prbarrier(parent);
      continue;
    }
    child->p_flag &= ~ProcFlags::vfork_child;
    child->p_as = &kas;
    parent->p_brkbase = child->p_brkbase;
    parent->p_brksize = child->p_brksize;
    parent->p_stksize = child->p_stksize;
    parent->p_flag &= ~ProcFlags::vfork_parent;
    unpark_watched_pages(parent);
    cv_broadcast(&parent->p_cv);  // its held LWPs may be waiting there for other children
    return;
  }
}

void join_task(proc_t* parent, proc_t* child) {
  child->p_rctls = rctl_set_clone(parent->p_rctls, parent, child, RctlDup::copy | RctlDup::notify);
  MutexGuard listed{pidlock};
  MutexGuard guard{p_lock(child)};
  task_attach(parent->p_task, child);
}

// These two return the child's copy of the caller, or null.
klwp_t* copy_caller(proc_t* child) {
  klwp_t* copy = forklwp(curlwp(), child, FIRST_LWP_ID);
  if (copy == nullptr) return nullptr;
  MutexGuard guard{p_lock(child)};
  // If the caller is being suspended, its copy is not: there would be nobody to continue it.
  LwpFlags& flags = copy->lwp_thread->t_proc_flag;
  flags = (flags & ~LwpFlags::hold) | LwpFlags::waitable;
  child->p_lwpid = FIRST_LWP_ID;
  return copy;
}

klwp_t* copy_all_lwps(proc_t* parent, proc_t* child) {
  klwp_t* callers_copy = nullptr;
  for (const kthread_t& t : threads_of(parent)) {
    klwp_t* copy = forklwp(t.t_lwp, child, t.t_tid);
    if (copy == nullptr) return nullptr;
    MutexGuard guard{p_lock(child)};
    copy->lwp_thread->t_proc_flag |= t.t_proc_flag & (LwpFlags::daemon | LwpFlags::waitable);
    if (&t == curthread) callers_copy = copy;
  }
  lwp_inherit_ids(parent, child);
  return callers_copy;
}

void share_core_pattern(proc_t* parent, proc_t* child) {
  MutexGuard guard{p_lock(parent)};  // corectl may replace it from outside
  child->p_corefile = parent->p_corefile;
  if (child->p_corefile != nullptr) refstr_hold(child->p_corefile);
}

// A debugger that traces the end of this call wants to find every LWP stopped there, not only the caller.
void request_exit_stop(proc_t* p) {
  if (!p->p_user.u_systrap || !p->p_user.u_exitmask.contains(curthread->t_sysnum)) return;
  MutexGuard guard{p_lock(p)};
  for (kthread_t& t : threads_of(p)) {
    t.t_proc_flag |= LwpFlags::debugger_stop;
    aston(&t);
  }
}

// A sweep that killed the parent passed over the child while it was being made: it must not outlive the sweep. It is
// killed before it is running, so that the posting lets none of its LWPs go, and with no LWP suspended, so that
// continuelwps starts them all, and none before: the class that calls that finds the child through one of its
// threads, which must not have left it by then. The child's lock is held.
void kill_before_birth(proc_t* child) {
  for (kthread_t& t : threads_of(child)) t.t_proc_flag &= ~LwpFlags::hold;
  sigtoproc(child, nullptr, SIGKILL);
}

// pidlock is held. The LWPs are left for continuelwps to start, except the suspended, which that would pass over: they
// must run as far as the edge of the kernel to stop there.
void bring_to_life(proc_t* parent, proc_t* child) {
  const bool parent_killed = [parent] {
    MutexGuard guard{p_lock(parent)};
    return has(parent->p_flag, ProcFlags::killed);
  }();
  MutexGuard guard{p_lock(child)};
  if (parent_killed) kill_before_birth(child);
  pgjoin(child, parent->p_pgidp);
  child->p_stat = ProcState::running;
  for (kthread_t& t : threads_of(child)) {
    if (has(t.t_proc_flag, LwpFlags::hold)) {
      lwp_create_done(&t);
    } else {
      ThreadLockGuard thread_guard{&t};
      t.t_schedflag |= SchedFlags::start_created;
    }
  }
}

void start_forked(proc_t* parent, proc_t* child) {
  curcpu()->cpu_sysinfo.sysfork++;
  mutex_enter(&pidlock);  // the class releases it, once it has decided who runs first
  kthread_t* first = child->p_tlist;
  bring_to_life(parent, child);
  curthread->t_clfuncs->cl_forkret(curthread, first);
}

// The parent's other LWPs stay held until vfwait.
void start_vforked(proc_t* parent, proc_t* child) {
  curcpu()->cpu_sysinfo.sysvfork++;
  MutexGuard listed{pidlock};
  bring_to_life(parent, child);
  {
    MutexGuard guard{p_lock(parent)};
    parent->p_flag |= ProcFlags::vfork_parent;
    cv_broadcast(&pr_pid_cv[parent->p_pidp->pid_prslot]);
  }
  MutexGuard guard{p_lock(child)};
  listed.unlock();
  continuelwps(child);
}

// Everything that can fail. On success the child is complete but not yet running.
int build_child(proc_t* parent, proc_t*& child, bool isvfork, bool isfork1) {
  if (getproc(&child, isfork1) != 0) return EAGAIN;
  ScopeExit abandon{[&] { abandon_child(child); }};
  if (isvfork) {
    lend_address_space(parent, child);
  } else if (const int error = copy_address_space(parent, child)) {
    return error;
  }
  join_task(parent, child);

  klwp_t* callers_copy = isfork1 ? copy_caller(child) : copy_all_lwps(parent, child);
  if (callers_copy == nullptr) {
    take_back_address_space(parent, child);
    return EAGAIN;
  }
  abandon.dismiss();
  lwp_setrval(callers_copy, pid_of(parent), 1);
  share_core_pattern(parent, child);
  utrap_dup(parent, child);
  return 0;
}

}  // namespace

int64_t cfork(bool isvfork, bool isfork1) {
  proc_t* parent = curproc();
  if (curthread == parent->p_agenttp) return set_errno(ENOTSUP);
  if (!holdlwps(isfork1 ? ProcFlags::hold_fork1 : ProcFlags::hold_fork)) {
    aston(curthread);
    return set_errno(EINTR);
  }
  if (isvfork) {
    // Suspended in vfwait, the caller could never release the LWPs that might continue it.
    MutexGuard guard{p_lock(parent)};
    curthread->t_proc_flag &= ~LwpFlags::hold;
  }
  flush_user_windows_to_stack();

  proc_t* child;
  if (const int error = build_child(parent, child, isvfork, isfork1)) {
    MutexGuard guard{p_lock(parent)};
    continuelwps(parent);
    return set_errno(error);
  }
  request_exit_stop(child);
  if (!has(parent->p_flag, ProcFlags::async_stops)) request_exit_stop(parent);

  const pid_t id = pid_of(child);  // once started, it may be gone at any moment
  isvfork ? start_vforked(parent, child) : start_forked(parent, child);
  return result_pair(id, 0);
}

int64_t fork() { return cfork(false, false); }

int64_t fork1() { return cfork(false, true); }

int64_t vfork() {
  set_post_sys(curthread);  // post_syscall does the waiting, once the parent's results are in its registers
  return cfork(true, true);
}

// The flag is cleared only by the child that has the address space, so there is no need to look the child up.
void vfwait() {
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  // The first waits honour requests to stop. A signal cannot be acted on without the stack, so it only ends those.
  bool interruptible = true;
  while (has(p->p_flag, ProcFlags::vfork_parent)) {
    if (interruptible) {
      interruptible = cv_wait_sig(&p->p_cv, &p_lock(p));
    } else {
      cv_wait(&p->p_cv, &p_lock(p));
    }
  }
  if (p->p_warea != nullptr) {
    Unlocked unlocked{p_lock(p)};
    rearm_watched_pages(p->p_as);
  }
  prbarrier(p);
  set_proc_ast(p);  // signals that came meanwhile were passed over
  continuelwps(p);
}

void relvm() {
  proc_t* p = curproc();
  prrelvm();
  if (has(p->p_flag, ProcFlags::vfork_child)) {
    return_address_space(p);
  } else if (p->p_as != &kas) {
    free_address_space(p);
  }
}
