// Shuttles: one thread hands its processor straight to another, and sleeps until it is handed one back.
//
// Sleepers are on no queue. `shuttle_lock` is the thread lock of them all. Whoever resumes a thread must know, by a
// lock of its own, that the thread is still asleep on the shuttle.
#include <kplt/dispatch.h>
#include <os/guards.h>
#include <os/sync/blocking.h>

namespace {

kthread_t* shuttle_owner(void*) { return nullptr; }

void leave_shuttle(kthread_t* t) {
  t->t_flag &= ~ThreadFlags::wakeable;
  forget_channel(t);
}

void shuttle_unsleep(kthread_t* t) {
  leave_shuttle(t);
  thread_transition(t);
  t->t_clfuncs->cl_setrun(t);
}

void shuttle_change_pri(kthread_t*, pri_t pri, pri_t* t_prip) { *t_prip = pri; }

// The level is high throughout.
void put_on_shuttle(kthread_t* t) {
  thread_lock_high(t);
  disp_lock_enter_high(&shuttle_lock);
  if (t->t_lwp != nullptr) begin_interruptible(t->t_lwp);
  t->t_flag |= ThreadFlags::wakeable;
  t->t_lwpchan.lc_wchan0 = reinterpret_cast<caddr_t>(1);
  t->t_clfuncs->cl_inactive(t);
  mark_asleep(t, nullptr, &shuttle_sobj_ops, &shuttle_lock);
  disp_lock_exit_high(&shuttle_lock);
}

void wake_if_wanted(kthread_t* t) {
  constexpr ProcFlags URGENT = ProcFlags::any_hold | ProcFlags::exiting_lwps | ProcFlags::killed;
  const kthread_t* self = curthread;
  const bool may_be_wanted =
      self->_tu._t_astflag != 0 || has(self->t_procp->p_flag, URGENT) || has(self->t_proc_flag, LwpFlags::hold);
  if (may_be_wanted && t->t_lwp != nullptr) wake_if_interrupted(t);
}

// Makes `t` the thread that this processor is to run.
void take_off_shuttle(kthread_t* t) {
  cpu_t* cp = curcpu();
  thread_lock_high(t);
  disp_lock_t* old_lock = t->t_lockp;
  // It may not belong here for long.
  dispatch_handoff(t, t->t_bound_cpu != nullptr || t->t_cpupart != cp->cpu_part);
  if (has(t->t_proc_flag, LwpFlags::microstates)) restore_mstate(t);
  leave_shuttle(t);
  t->t_disp_queue = &cp->cpu_disp;
  thread_onproc(t, cp);
  disp_lock_exit_high(old_lock);
}

}  // namespace

const sobj_ops_t shuttle_sobj_ops = {
    .sobj_type = SOBJ_SHUTTLE,
    .sobj_owner = shuttle_owner,
    .sobj_unsleep = shuttle_unsleep,
    .sobj_change_pri = shuttle_change_pri,
};

void shuttle_sleep(kthread_t* t) {
  LevelGuard level{DISP_LEVEL};
  put_on_shuttle(t);
  wake_if_wanted(t);
}

void shuttle_swtch(kmutex_t* mp) {
  LevelGuard level{DISP_LEVEL};
  put_on_shuttle(curthread);
  mutex_exit(mp);
  wake_if_wanted(curthread);
  swtch();
}

void shuttle_resume(kthread_t* t, kmutex_t* mp) {
  LevelGuard level{DISP_LEVEL};
  put_on_shuttle(curthread);
  take_off_shuttle(t);
  mutex_exit(mp);
  wake_if_wanted(curthread);
  swtch_to(t);
}

void shuttle_resume_async(kthread_t* t) {
  LevelGuard level{DISP_LEVEL};
  take_off_shuttle(t);
  swtch_to(t);
}
