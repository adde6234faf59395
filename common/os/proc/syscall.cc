// The slow paths into and out of a system call.
//
// Both run only when a flag of the thread asks for them. Each clears its flag first and sets it again if a lasting
// reason remains (tracing, accounting, auditing), so a request made by another thread meanwhile is never lost.

#include <fs/active_fd.h>
#include <kplt/absent/audit.h>
#include <kplt/absent/procfs.h>
#include <kplt/atomic.h>
#include <kplt/dispatch.h>
#include <kplt/rctlproc.h>
#include <os/debug/tnf.h>
#include <os/guards.h>
#include <os/proc/cred.h>
#include <os/proc/syscall.h>
#include <os/sched/class.h>
#include <os/signal/signal.h>
#include <os/thread/lifecycle.h>
#include <os/time/clock.h>
#include <os/user_ptr.h>
#include <vm/pageout.h>
#include <vm/watch.h>

namespace {

constinit tnf_probe_control end_probe = tnf_probe<TnfSlot::number, TnfSlot::number, TnfSlot::number>(
    TNF_ATTRS("syscall_end", "rval1 rval2 errno ", "syscall thread"), nullptr);
constinit tnf_probe_control start_probe =
    tnf_probe<TnfSlot::number>(TNF_ATTRS("syscall_start", "sysnum ", "syscall thread"), &end_probe);

bool probes_active() { return start_probe.alloc_func != nullptr || end_probe.alloc_func != nullptr; }

bool keeps_microstates(const kthread_t* t) { return has(t->t_proc_flag, LwpFlags::microstates); }

bool profile_signal_due(const kthread_t* t) { return t->t_rprof != nullptr && t->t_rprof->rp_anystate != 0; }

bool is_traced(const proc_t* p, const k_sysset_t& calls, int sysnum) {
  return p->p_user.u_systrap && calls.contains(sysnum);
}

// The debugger may have lost interest since the unlocked test. Returns whether the LWP stopped.
bool stop_if_traced(proc_t* p, const k_sysset_t& calls, StopReason why, int sysnum) {
  if (!is_traced(p, calls, sysnum)) return false;
  MutexGuard guard{p_lock(p)};
  if (!is_traced(p, calls, sysnum)) return false;
  stop(why, sysnum);
  return true;
}

void reload_arguments(klwp_t* lwp) {
  const regs* rp = lwp->lwp_regs;
  uint32_t* arg = lwp->lwp_arg;
  for (const int64_t value : {rp->r_o0, rp->r_o1, rp->r_o2, rp->r_o3, rp->r_o4, rp->r_o5}) *arg++ = value;
  lwp->lwp_argsaved = false;
}

// What the program is told of an interrupted call.
int interruption_error(const kthread_t* t) {
  if (t->t_activefd.a_stale) return EBADF;
  const proc_t* p = t->t_procp;
  const int sig = t->t_lwp->lwp_cursig;
  return sig != 0 && p->p_user.u_sigrestart.contains(sig) && is_handler(disposition_of(p, sig)) ? ERESTART : EINTR;
}

void set_return_registers(const kthread_t* t, rval_t result, int error) {
  regs* rp = t->t_lwp->lwp_regs;
  if (error == 0) {
    rp->r_tstate &= ~TSTATE_CARRY;
    rp->r_o0 = result.r_val1;
    rp->r_o1 = result.r_val2;
  } else {
    rp->r_tstate |= TSTATE_CARRY;
    rp->r_o0 = uint32_t(error == EINTR ? interruption_error(t) : error);
  }
  rp->r_pc = rp->r_npc;
  rp->r_npc = uint32_t(rp->r_npc + sizeof(uint32_t));
}

void finish_call(kthread_t* t, rval_t result, int error) {
  proc_t* p = t->t_procp;
  klwp_t* lwp = t->t_lwp;
  const int sysnum = t->t_sysnum;
  if (audit_active) audit_finish(AUDIT_SYSCALL, sysnum, error, &result);

  // The results are about to overwrite arguments that a debugger or a profiler will want to see.
  if (is_traced(p, p->p_user.u_exitmask, sysnum) || profile_signal_due(t)) save_syscall_args();
  if (!lwp->lwp_eosys) set_return_registers(t, result, error);
  stop_if_traced(p, p->p_user.u_exitmask, StopReason::syscall_exit, sysnum);

  const bool lent_address_space = sysnum == SYS_vfork && error == 0 && result.r_val2 == 0;
  if (lent_address_space) vfwait();
  if (p->p_prof.pr_scale != 0 && lwp->lwp_oweupc != 0) profil_tick(lwp->lwp_regs->r_pc);
  t->t_sysnum = 0;
}

void take_asynchronous_trap(kthread_t* t, int sysnum, int error) {
  t->_tu._t_astflag = t->_tu._t_sig_check = 0;
  if (act_on_requests()) set_sig_check(t);
  if (sysnum != 0 && profile_signal_due(t)) {
    realsigprof(sysnum, error);
    set_sig_check(t);
  }
  if (has(t->t_lwp->lwp_pcb.pcb_flags, PcbFlags::step_pending | PcbFlags::watch_step_pending)) aston(t);
}

// A thread library describes the main stack by its limit. When that changes, so does a description still based on it.
void update_stack_description(proc_t* p, klwp_t* lwp) {
  MutexGuard guard{p_lock(p)};
  const bool unlimited = rctl_enforced_value(rctlproc_legacy[RLIMIT_STACK], p->p_rctls, p) == RLIM64_INFINITY;
  const size_t new_size = unlimited ? 0 : p->p_stk_ctl;
  const auto top = reinterpret_cast<uintptr_t>(p->p_usrstack);
  guard.unlock();

  const size_t old_size = std::exchange(lwp->lwp_old_stk_ctl, 0);
  const UserPtr<stack_t> description{lwp->lwp_ustack};
  stack_t stack;
  if (description.read(stack) != 0) return;
  if (stack.ss_size != old_size && stack.ss_size != 0) return;
  if (reinterpret_cast<uintptr_t>(stack.ss_sp) != top - stack.ss_size) return;
  stack.ss_sp = reinterpret_cast<char*>(top - new_size);
  stack.ss_size = new_size;
  static_cast<void>(description.write(stack));  // a description that cannot be written is the program's loss
}

// The reasons for which every call of a thread takes both slow paths.
bool is_observed(const kthread_t* t) {
  return keeps_microstates(t) || t->t_procp->p_user.u_systrap || t->t_lwp->lwp_pcb.pcb_step != 0 || audit_active ||
         probes_active();
}

}  // namespace

extern "C" tnf_probe_control* const tnf_syscall_probes = &start_probe;

int pre_syscall(int code) {
  kthread_t* t = curthread;
  proc_t* p = t->t_procp;
  klwp_t* lwp = t->t_lwp;
  t->t_pre_sys = 0;
  membar_sync();
  if (is_observed(t)) {
    set_post_sys(t);
    t->t_pre_sys = 1;
  }

  if (keeps_microstates(t)) new_mstate(t, Microstate::system);
  if (t->t_cred != p->p_cred) crfree(std::exchange(t->t_cred, crgetcred()));
  if (lwp->lwp_pcb.pcb_step != 0) prundostep();
  if (t->t_sysnum == 0) t->t_sysnum = code;
  if (stop_if_traced(p, p->p_user.u_entrymask, StopReason::syscall_entry, t->t_sysnum)) reload_arguments(lwp);

  lwp->lwp_error = 0;
  if (std::exchange(lwp->lwp_sysabort, false)) {
    t->t_pre_sys = 1;
    set_errno(EINTR);
    return 1;
  }
  if (audit_active) {
    if (const int refusal = audit_start(AUDIT_SYSCALL, t->t_sysnum, 0, lwp)) return refusal;
  }
  tnf_fire(start_probe, t->t_sysnum);
  return 0;
}

void post_syscall(int rval1, int rval2) {
  kthread_t* t = curthread;
  proc_t* p = t->t_procp;
  klwp_t* lwp = t->t_lwp;
  const int sysnum = t->t_sysnum;
  const int error = lwp->lwp_errno;
  t->_tu._t_post_sys = 0;

  // There is no call to finish for an LWP that fork copied as it stood at the edge of the kernel.
  if (sysnum != 0) finish_call(t, {rval1, rval2}, error);
  lwp->lwp_eosys = false;
  clear_stale_fd();
  if (t->_tu._t_astflag || t->_tu._t_sig_check) take_asynchronous_trap(t, sysnum, error);
  if (lwp->lwp_pcb.pcb_xregstat != XREGNONE) xregrestore(lwp, true);
  lwp->lwp_errno = 0;
  tnf_fire(end_probe, rval1, rval2, error);

  lwp->lwp_state = LwpState::user;
  if (keeps_microstates(t)) new_mstate(t, Microstate::user);
  give_way();
  if (lwp->lwp_pcb.pcb_step != 0) prdostep();
  lwp->lwp_argsaved = false;
  if (is_observed(t) || p->p_prof.pr_scale != 0) set_post_sys(t);
  if (lwp->lwp_ustack != 0 && lwp->lwp_old_stk_ctl != 0) update_stack_description(p, lwp);
}

void give_way() {
  kthread_t* t = curthread;
  if (t->_tu._t_trapret) {
    t->_tu._t_trapret = 0;
    ThreadLockGuard guard{t};
    t->t_clfuncs->cl_trapret(t);
  }
  if (has(t->t_schedflag, SchedFlags::swap_requested)) swapout_lwp();
  if (read_once(curcpu()->cpu_runrun)) preempt();
}

int set_errno(int error) {
  ASSERT(error != 0);
  set_post_sys(curthread);
  return curlwp()->lwp_errno = error;
}

void realsigprof(int sysnum, int error) {
  kthread_t* t = curthread;
  proc_t* p = t->t_procp;
  klwp_t* lwp = t->t_lwp;
  if (!profile_signal_due(t)) return;

  MutexGuard guard{p_lock(p)};
  if (p->p_ignore.contains(SIGPROF) || t->t_hold.contains(SIGPROF)) return;
  timespec now;
  gethrestime(&now);
  const int8_t argument_count = sysnum > 0 && sysnum < NSYSCALL ? sysent[sysnum].sy_narg : 0;
  lwp->lwp_siginfo = {.si_signo = SIGPROF,
                      .si_code = PROF_TICK,
                      .si_errno = error,
                      .profile = {.faddr = std::exchange(lwp->lwp_lastfaddr, nullptr),
                                  .tstamp = now,
                                  .syscall = int16_t(sysnum),
                                  .nsysarg = argument_count,
                                  .fault = int8_t(std::exchange(lwp->lwp_lastfault, 0))}};
  sigtoproc(p, t, SIGPROF);
  guard.unlock();
  if (issig(SignalLook::for_real)) psig_shared();

  guard.lock();
  lwp->lwp_siginfo.si_signo = 0;
  *t->t_rprof = {};
}

void xregrestore(klwp_t* lwp, bool) {
  pcb& state = lwp->lwp_pcb;
  if (std::exchange(state.pcb_xregstat, XREGNONE) != ExtraWindow::modified) return;

  // With every window on the stack, the return to user mode loads the top one from where it is about to be written.
  flush_user_windows_to_stack();
  const UserPtr<rwindow> frame{uintptr_t(lwp->lwp_regs->r_o6)};
  const OpenedPages opened{frame.caddr(), sizeof(rwindow), S_WRITE};
  static_cast<void>(frame.write(state.pcb_xregs));  // with a bad stack pointer, that load will raise the signal
}

void set_proc_pre_sys(proc_t* p) {
  for (kthread_t& t : threads_of(p)) t.t_pre_sys = 1;
}

void set_proc_post_sys(proc_t* p) {
  for (kthread_t& t : threads_of(p)) set_post_sys(&t);
}

void set_proc_sys(proc_t* p) {
  set_proc_pre_sys(p);
  set_proc_post_sys(p);
}

void set_proc_ast(proc_t* p) {
  for (kthread_t& t : threads_of(p)) aston(&t);
}

void set_all_proc_sys() {
  MutexGuard guard{pidlock};
  for (kthread_t& t : ring<&kthread_t::t_next>(allthreads)) {
    set_post_sys(&t);
    t.t_pre_sys = 1;
  }
}
