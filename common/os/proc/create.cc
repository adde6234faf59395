// The making of a process record: the limits on how many there may be, what a child inherits, and the undoing of both.
//
// A process is in state `creating`, and ignored by whoever comes across it, until its creator has given it an address
// space, a task and LWPs.

#include <fs/vnode.h>
#include <kplt/absent/audit.h>
#include <kplt/absent/rce.h>
#include <kplt/rctlproc.h>
#include <kplt/segkmem.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/proc/cred.h>
#include <os/proc/session.h>
#include <os/resource/task.h>
#include <os/sched/class.h>
#include <os/signal/siginfo.h>
#include <os/time/clock.h>
#include <os/tunables.h>
#include <vm/as.h>

#include "local.h"

namespace {

plock p0lock;

}  // namespace

constinit proc_t p0 = {.p_as = &kas, .p_lockp = &p0lock, .p_lwpcnt = 1, .p_lwprcnt = 1, .p_model = DATAMODEL_32};
proc_t* proc_sched;
proc_t* proc_init;
kmem_cache_t* process_cache;

namespace {

int fork_fail_pending;  // failed creations that are serving their delay; under pidlock

// The superuser is exempt, so that he can still log in and clean up.
bool over_user_limit(const cred_t* cr) {
  const unsigned per_user = v.v_maxup;
  if (nproc < per_user || cr->cr_uid == 0 || cr->cr_ruid == 0) return false;
  return nproc >= unsigned(v.v_maxupttl) || upcount_get(cr->cr_ruid) >= per_user;
}

// The more creations are failing, the longer each takes: a program that forks in a loop must not starve the rest.
void back_off() {
  MutexGuard guard{pidlock};
  const clock_t ticks = ++fork_fail_pending / ncpus + 1;
  {
    Unlocked unlocked{pidlock};
    delay(ticks);
  }
  fork_fail_pending--;
}

ProcFlags inherited_flags(ProcFlags parent, bool isfork1) {
  ProcFlags kept = ProcFlags::setid | ProcFlags::stop_notices | ProcFlags::no_zombies;
  if (!isfork1) kept |= ProcFlags::has_aslwp | ProcFlags::wants_sigwaiting;
  if (has(parent, ProcFlags::trace_inherited)) kept |= ProcFlags::trace_inherited | ProcFlags::traced;
  if (has(parent, ProcFlags::microstates_inherited)) kept |= ProcFlags::microstates_inherited | ProcFlags::microstates;
  return (parent & kept) | ProcFlags::loaded;
}

void inherit_settings(const proc_t* parent, proc_t* child, bool isfork1) {
  child->p_flag = inherited_flags(parent->p_flag, isfork1);
  child->p_ppid = child->p_ancpid = pid_of(parent);
  child->p_ignore = parent->p_ignore;
  child->p_siginfo = parent->p_siginfo;
  child->p_bssbase = parent->p_bssbase;
  child->p_brkbase = parent->p_brkbase;
  child->p_brksize = parent->p_brksize;
  child->p_brkpageszc = parent->p_brkpageszc;
  child->p_stksize = parent->p_stksize;
  child->p_stkpageszc = parent->p_stkpageszc;
  child->p_stkprot = parent->p_stkprot;
  child->p_usrstack = parent->p_usrstack;
  child->p_model = parent->p_model;
  child->p_stk_ctl = parent->p_stk_ctl;
  child->p_fsz_ctl = parent->p_fsz_ctl;
  child->p_vmem_ctl = parent->p_vmem_ctl;
  child->p_fno_ctl = parent->p_fno_ctl;
  child->p_prof = parent->p_prof;
  child->p_fixalignment = parent->p_fixalignment;
}

void stop_tracing(proc_t* p) {
  p->p_sigmask = {};
  p->p_fltmask = {};
  p->p_user.u_systrap = false;
  p->p_user.u_entrymask = p->p_user.u_exitmask = {};
}

void inherit_user_area(proc_t* parent, proc_t* child) {
  user_t& u = child->p_user;
  u = parent->p_user;
  memset(&u.u_finfo, 0, sizeof u.u_finfo);
  fcnt_add(&parent->p_user.u_finfo, 1);
  flist_fork(&parent->p_user.u_finfo, &u.u_finfo);
  child->p_exec = parent->p_exec;
  for (vnode_t* vp : {u.u_cdir, u.u_rdir, child->p_exec}) {
    if (vp != nullptr) vn_hold(vp);
  }

  gethrestime_at(child->p_mstart, &u.u_start);  // the same moment, from the one reading of the counter
  u.u_ticks = lbolt;
  u.u_mem = rm_asrss(parent->p_as);
  u.u_acflag = AcctFlags::forked;

  child->p_sigmask = parent->p_sigmask;
  child->p_fltmask = parent->p_fltmask;
  if (!has(parent->p_flag, ProcFlags::trace_inherited)) stop_tracing(child);
}

void enlist(proc_t* parent, proc_t* child) {
  child->p_next = std::exchange(practive, child);
  child->p_next->p_prev = child;
  child->p_sessp = parent->p_sessp;
  child->p_sessp->s_ref++;
  link_child(parent, child);
  child->p_nextofkin = parent;
  child->p_nextorph = std::exchange(parent->p_orphan, child);
}

// Gives the record an id and a place on the lists, if the limits allow.
bool admit(proc_t* parent, proc_t* child, cred_t* cr) {
  if (pid_assign(child) < 0) {
    if (nproc == unsigned(v.v_proc)) {
      curcpu()->cpu_sysinfo.procovf++;
      cmn_err(Severity::warning, "out of processes");
    }
    return false;
  }

  // Nobody can reach the child's credential before it is on the lists, so the hold is taken before pidlock.
  crhold(cr);
  child->p_cred = cr;
  MutexGuard guard{pidlock};
  const bool over_limit = over_user_limit(cr);
  if (over_limit || (rce_ops != nullptr && rce_ops->rce_proccreate(parent, child) != 0)) {
    proc_entry_free(child->p_pidp);
    pid_drop(child->p_pidp);
    guard.unlock();
    crfree(std::exchange(child->p_cred, nullptr));
    if (over_limit) cmn_err(Severity::notice, "out of per-user processes for uid %d", cr->cr_ruid);
    return false;
  }
  nproc++;
  upcount_inc(cr->cr_ruid);
  enlist(parent, child);
  return true;
}

// A system process joins task 0; any other founds a task, and starts with the default limits.
void give_task_and_controls(proc_t* p, bool system) {
  task_t* task = system ? task0p : task_create(0);
  rctl_set_t* set = rctl_set_create();
  rctl_alloc_gp_t* controls = rctl_set_init_prealloc(RctlEntity::process);
  rctl_alloc_gp_t* limits = system ? nullptr : rctl_rlimit_set_prealloc(RLIMIT_COUNT);
  {
    MutexGuard listed{pidlock};
    MutexGuard guard{p_lock(p)};
    system ? task_attach(task, p) : task_begin(task, p);
    listed.unlock();
    p->p_rctls = rctl_set_init(RctlEntity::process, p, set, controls);
    if (!system) rctlproc_default_init(p, limits);
  }
  rctl_prealloc_destroy(controls);
  if (limits != nullptr) rctl_prealloc_destroy(limits);
}

void make_system_process(proc_t* p) {
  if (p->p_exec != nullptr) vn_rele(std::exchange(p->p_exec, nullptr));
  MutexGuard guard{p_lock(p)};
  p->p_flag |= ProcFlags::system | ProcFlags::locked_in_core | ProcFlags::no_zombies;
  stop_tracing(p);
}

}  // namespace

void link_child(proc_t* parent, proc_t* child) {
  child->p_parent = parent;
  child->p_psibling = nullptr;
  child->p_sibling = std::exchange(parent->p_child, child);
  if (child->p_sibling != nullptr) child->p_sibling->p_psibling = child;
}

void unlink_child(proc_t* child) {
  (child->p_psibling != nullptr ? child->p_psibling->p_sibling : child->p_parent->p_child) = child->p_sibling;
  if (child->p_sibling != nullptr) child->p_sibling->p_psibling = child->p_psibling;
}

void unlink_orphan(proc_t* p) { unlink_from_chain<&proc_t::p_nextorph>(p->p_nextofkin->p_orphan, p); }

int getproc(proc_t** result, bool isfork1) {
  proc_t* parent = curproc();
  auto* child = kmem_cache_new<proc_t>(process_cache);
  memset(child, 0, sizeof *child);
  child->p_stat = ProcState::creating;
  child->p_as = &kas;
  child->p_mstart = gethrtime();
  inherit_settings(parent, child, isfork1);

  if (!admit(parent, child, curcred())) {
    kmem_cache_free(process_cache, child);
    back_off();
    return -1;
  }
  if (audit_active) audit_newproc(child);
  inherit_user_area(parent, child);
  *result = child;
  return 0;
}

void fork_fail(proc_t* child) {
  user_t& u = child->p_user;
  fcnt_add(&u.u_finfo, -1);
  flist_free(&u.u_finfo);
  for (vnode_t* vp : {u.u_cdir, u.u_rdir, std::exchange(child->p_exec, nullptr)}) {
    if (vp != nullptr) vn_rele(vp);
  }
}

void forklwp_fail(proc_t* child) {
  while (child->p_tlist != nullptr) lwp_discard(child->p_tlist);
}

void abandon_child(proc_t* child) {
  forklwp_fail(child);
  fork_fail(child);

  task_t* task = child->p_task;
  MutexGuard listed{pidlock};
  {
    MutexGuard guard{p_lock(child)};
    sigdelq(child, nullptr, 0);
    if (child->p_rctls != nullptr) rctl_set_free(std::exchange(child->p_rctls, nullptr));
    if (task != nullptr) task_detach(child);
  }
  // The credential goes only now, as whoever finds the child on the lists may look at it.
  upcount_dec(child->p_cred->cr_ruid);
  crfree(child->p_cred);
  unlink_orphan(child);
  unlink_child(child);
  pid_exit(child);
  listed.unlock();
  if (task != nullptr) task_rele(task);
}

int newproc(void (*start)(), id_t cid, pri_t pri) {
  proc_t* p;
  if (getproc(&p, false) != 0) return EAGAIN;
  const bool system = cid == syscid;
  if (system) make_system_process(p);
  give_task_and_controls(p, system);

  // The LWP stays stopped until the process is whole: it may run at once on another processor.
  klwp_t* lwp = lwp_create(start, nullptr, 0, p, ThreadState::stopped, pri, &curthread->t_hold, cid, FIRST_LWP_ID);
  if (lwp == nullptr) {
    abandon_child(p);
    return EAGAIN;
  }

  MutexGuard listed{pidlock};
  MutexGuard guard{p_lock(p)};
  p->p_lwpid = FIRST_LWP_ID;
  pgjoin(p, curproc()->p_pgidp);
  p->p_stat = ProcState::running;
  lwp->lwp_thread->t_proc_flag &= ~LwpFlags::hold;
  lwp_create_done(lwp->lwp_thread);
  return 0;
}
