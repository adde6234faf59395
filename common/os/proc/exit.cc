// The end of a process: it lets go of everything it owns, hands its dependants on, and becomes a zombie.
//
// Once exitlwps has succeeded the caller is the only LWP. Others may still find the process on the lists and look at
// it, which is why its members are cleared under its lock before what they point at is released.

#include <fs/aio.h>
#include <fs/poll.h>
#include <fs/vnode.h>
#include <kplt/absent/audit.h>
#include <kplt/absent/door.h>
#include <kplt/absent/ipc.h>
#include <kplt/absent/procfs.h>
#include <kplt/absent/rce.h>
#include <kplt/time.h>
#include <os/guards.h>
#include <os/held.h>
#include <os/proc/session.h>
#include <os/proc/syscalls.h>
#include <os/resource/exacct.h>
#include <os/resource/task.h>
#include <os/sched/class.h>
#include <os/sched/schedctl.h>
#include <os/signal/siginfo.h>
#include <os/signal/signal.h>
#include <os/thread/lifecycle.h>
#include <os/time/itimer.h>
#include <os/time/timer.h>
#include <os/usync/usync.h>
#include <sparc/context.h>
#include <vm/as.h>

#include "local.h"

namespace {

void discard_signals(proc_t* p, kthread_t* t) {
  p->p_ignore = fillset;
  p->p_siginfo = p->p_sig = p->p_sigmask = t->t_sig = {};
  p->p_flag &= ~ProcFlags::killed;
  sigdelq(p, nullptr, 0);
  sigdelq(p, t, 0);
  drop_current_signal(t->t_lwp);
  sigqfree(p);
}

// From here on the process has no threads, so nothing more can be posted to it or asked of it.
void retire_last_lwp(proc_t* p, kthread_t* t) {
  Held<vnode_t> program;
  MutexGuard guard{p_lock(p)};
  lwp_cleanup();
  prbarrier(p);
  discard_signals(p, t);

  t->t_proc_flag |= LwpFlags::exited;
  lwp_forget_ids(p);
  p->p_lwpcnt = 0;
  p->p_tlist = nullptr;
  term_mstate(t);
  p->p_mterm = gethrtime();
  prlwpexit(t);
  prexit(p);
  program.reset(std::exchange(p->p_exec, nullptr));
}

void release_terminal(proc_t* p) {
  // A leader cannot leave its session, so once that is established the session needs no lock.
  MutexGuard guard{pidlock};
  sess_t* session = p->p_sessp;
  if (session->s_sidp != p->p_pidp || session->s_vp == nullptr) return;
  guard.unlock();
  freectty(session);
}

void account(proc_t* p, int status) {
  acct(status & WSTATUS_DATUM);
  exacct_commit_proc(p, status);
  if (audit_active) audit_exit();
  p->p_utime += p->p_cutime;
  p->p_stime += p->p_cstime;
}

// The times of a process go to its nearest living ancestor, whoever its parent has become.
void bequeath_orphans(proc_t* p) {
  proc_t* heir = p->p_nextofkin;
  for (proc_t& orphan : chain_removable<&proc_t::p_nextorph>(std::exchange(p->p_orphan, nullptr))) {
    orphan.p_nextofkin = heir;
    orphan.p_nextorph = std::exchange(heir->p_orphan, &orphan);
  }
}

void give_children_to_init(proc_t* p) {
  pgdetach(p);
  p->p_child_ns = nullptr;
  for (proc_t& child : chain_removable<&proc_t::p_sibling>(std::exchange(p->p_child, nullptr))) {
    child.p_ppid = pid_of(proc_init);
    child.p_sibling_ns = nullptr;
    link_child(proc_init, &child);
    if (has(child.p_flag, ProcFlags::traced_by_parent)) psignal(&child, SIGKILL);
    if (child.p_stat == ProcState::zombie) sigcld(&child, nullptr);  // which may free it
  }
}

// The current and root directories are let go before the parent can hear of the exit, so that once a wait has
// reaped the process nothing of it keeps a file system busy: an unmount right after the wait must not fail.
void release_directories(proc_t* p) {
  Held<vnode_t> current_directory, root_directory;
  MutexGuard guard{p_lock(p)};
  current_directory.reset(std::exchange(p->p_user.u_cdir, nullptr));
  root_directory.reset(std::exchange(p->p_user.u_rdir, nullptr));
}

// The record may be freed as soon as the parent is told, so what is still to be released is taken out of it first.
// A directory given to the process since release_directories (a shutdown moves every process to the root) goes too.
void become_zombie(proc_t* p, ChildStatus why, int what, sigqueue_t* notice) {
  kthread_t* t = curthread;
  Held<vnode_t> current_directory, root_directory;
  MutexGuard listed{pidlock};
  delete_ns(p->p_parent, p);
  if (p != proc_init) {
    bequeath_orphans(p);
    give_children_to_init(p);
  }

  MutexGuard guard{p_lock(p)};
  t->t_clfuncs->cl_exit(t);
  p->p_stat = ProcState::zombie;
  p->p_wcode = why;
  p->p_wdata = what;
  p->p_flag &= ~ProcFlags::traced_by_parent;
  current_directory.reset(std::exchange(p->p_user.u_cdir, nullptr));
  root_directory.reset(std::exchange(p->p_user.u_rdir, nullptr));
  rctl_set_free(std::exchange(p->p_rctls, nullptr));
  count_task_lwps(p, -1);
  task_t* task = p->p_task;
  task_detach(p);
  p->p_task = task0p;
  t->t_procp = t->t_lwp->lwp_procp = &p0;
  guard.unlock();

  sigcld(p, notice);
  listed.unlock();
  task_rele(task);
}

}  // namespace

void release_image_attachments(proc_t* p) {
  if (p->p_door_list != nullptr) door_exit();
  if (p->p_sc_door != nullptr) vn_rele(std::exchange(p->p_sc_door, nullptr));
  if (p->p_schedctl != nullptr) schedctl_proc_cleanup();
  if (p->p_aio != nullptr) aio_cleanup_exit();
  if (p->p_lcp != nullptr) lwpchan_destroy_cache();
  if (p->p_itimer != nullptr) timer_exit();
}

namespace {

// The body of proc_exit. It is inline in end_process, so that the exit call runs it in the frame that end_process holds
// anyway: everything it calls (closing the descriptors, freeing the address space) then runs one register window
// higher, where the chains below it spill fewer windows. proc_exit is the same body for the LWP that is made to exit.
[[gnu::always_inline]] inline int exit_body(ChildStatus why, int what) {
  if (exitlwps(false) != 0) return 1;
  proc_t* p = curproc();
  sigqueue_t* notice = new_sigqueue();

  release_image_attachments(p);
  itimer_exit(p);
  pollcleanup();
  retire_last_lwp(p, curthread);

  if (p->p_as->a_wpage != nullptr) pr_free_my_pagelist();
  closeall(&p->p_user.u_finfo);
  release_terminal(p);
  utrap_free(p);
  semexit(p);
  account(p, wstat(why, what));
  relvm();
  if (rce_ops != nullptr) rce_ops->rce_exit(p);
  release_directories(p);

  become_zombie(p, why, what, notice);
  thread_exit();
}

}  // namespace

int proc_exit(ChildStatus why, int what) { return exit_body(why, what); }

namespace {

// The body of exit. It never returns, yet callers must not know it: the compiler keeps a frame for every call of a
// function that never returns, and the system call reaches this one with none of its own, so that everything the
// process gives up, down to its last page, is let go two register windows higher.
[[gnu::noipa]] int64_t end_process(ChildStatus why, int what) {
  exit_body(why, what);
  mutex_enter(&p_lock(curproc()));  // for lwp_exit to release
  lwp_exit();
}

}  // namespace

void exit(ChildStatus why, int what) {
  end_process(why, what);
  __builtin_unreachable();
}

int64_t rexit(int status) { return end_process(ChildStatus::exited, status); }
