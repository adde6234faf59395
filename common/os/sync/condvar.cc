// Condition variables: a count of waiters, and an address to sleep on.
//
// A waiter joins the sleep queue before it lets go of its mutex, so no wake-up is lost. cv_signal picks one waiter; if
// that one then leaves for another reason, a time-out or a signal, it passes the wake-up on.
#include <kplt/dispatch.h>
#include <os/guards.h>
#include <os/sched/schedctl.h>
#include <os/sync/blocking.h>
#include <os/sync/condvar.h>
#include <os/sync/cv_inline.h>
#include <os/time/arith.h>
#include <os/time/clock.h>

namespace {

kthread_t* cv_owner(void*) { return nullptr; }

void cv_unsleep(kthread_t* t) {
  auto* cvp = reinterpret_cast<kcondvar_t*>(t->t_lwpchan.lc_wchan);
  sleepq_head_t* head = sleepq_head_of(cvp);
  if (cvp == nullptr) panic("cv_unsleep: thread %p not on sleepq %p", t, head);
  sleepq_unsleep(t);
  if (cvp->cv_waiters != CV_MAX_WAITERS) cvp->cv_waiters--;
  disp_lock_exit_high(&head->sq_lock);
  t->t_clfuncs->cl_setrun(t);
}

void cv_change_pri(kthread_t* t, pri_t pri, pri_t* t_prip) {
  if (t->t_lwpchan.lc_wchan == nullptr) panic("cv_change_pri: %p not on sleep queue", t);
  sleepq_change_pri(t, pri, t_prip);
}

}  // namespace

void cv_fall_asleep(kcondvar_t* cvp, kmutex_t* mp, Sleep kind) { fall_asleep(cvp, mp, kind); }

namespace {

// Wakes the current thread at a deadline.
class Alarm {
 public:
  explicit Alarm(clock_t deadline)
      : deadline_(deadline), id_(realtime_timeout(ring, curthread, ticks_until(deadline))) {}

  // It may have rung before the thread was asleep to hear it.
  void wake_if_late() const {
    if (id_ != 0 && ticks_until(deadline_) <= 0) setrun(curthread);
  }

  // The ticks that were left, or CV_TIMED_OUT.
  clock_t cancel() const {
    const clock_t left = id_ != 0 ? untimeout(id_) : 1;
    return left > 0 ? left : CV_TIMED_OUT;
  }

 private:
  static void ring(void* t) { setrun(static_cast<kthread_t*>(t)); }

  clock_t deadline_ = 0;
  timeout_id_t id_ = 0;
};

// Returns with the mutex released.
Awakening sleep_until(kcondvar_t* cvp, kmutex_t* mp, clock_t deadline) {
  const Alarm alarm{deadline};
  cv_fall_asleep(cvp, mp, Sleep::sound);
  alarm.wake_if_late();
  swtch();
  const bool signalled = was_signalled();  // before the next sleep, perhaps in untimeout, forgets it
  return {alarm.cancel(), signalled};
}

}  // namespace

clock_t cv_conclude(kcondvar_t* cvp, kmutex_t* mp, Awakening awakening) {
  kthread_t* t = curthread;
  bool interrupted = false;
  if (issig_pending(t)) {
    Unlocked unlocked{*mp};
    interrupted = issig(SignalLook::for_real);
  }
  const clock_t result = interrupted || is_aborted(t) ? CV_INTERRUPTED : awakening.left;
  end_interruptible(t->t_lwp);
  if (result <= 0 && awakening.signalled) cv_signal(cvp);
  return result;
}

namespace {

// Performs the most urgent stop that is asked of the thread. False if there is none.
bool take_pending_stop(kthread_t* t, proc_t* p) {
  if (has(t->t_proc_flag, LwpFlags::pause)) {
    stop(StopReason::suspended, SUSPEND_PAUSE);
  } else if (has(t->t_proc_flag, LwpFlags::checkpoint_stop)) {
    stop(StopReason::checkpoint, 0);
  } else if (has(p->p_flag, ProcFlags::hold_fork1 | ProcFlags::hold_watch) || has(t->t_proc_flag, LwpFlags::hold)) {
    stop(StopReason::suspended, SUSPEND_HOLD);
  } else {
    if (has(t->t_proc_flag, LwpFlags::debugger_stop)) stop(StopReason::requested, 0);
    if (p->p_stopsig == 0 || t == p->p_agenttp) return false;
    stop(StopReason::job_control, p->p_stopsig);
  }
  return true;
}

bool has_come(const timespec* when, const timespec& now) {
  return when->tv_sec != now.tv_sec ? when->tv_sec < now.tv_sec : when->tv_nsec <= now.tv_nsec;
}

}  // namespace

const sobj_ops_t cv_sobj_ops = {
    .sobj_type = SOBJ_CV,
    .sobj_owner = cv_owner,
    .sobj_unsleep = cv_unsleep,
    .sobj_change_pri = cv_change_pri,
};

void cv_init(kcondvar_t* cvp) { cvp->cv_waiters = 0; }

void cv_destroy(kcondvar_t*) {}

void cv_wait(kcondvar_t* cvp, kmutex_t* mp) {
  if (panicstr != nullptr) return;
  cv_fall_asleep(cvp, mp, Sleep::sound);
  swtch();
  mutex_enter(mp);
}

clock_t cv_timedwait(kcondvar_t* cvp, kmutex_t* mp, clock_t deadline) {
  if (panicstr != nullptr || ticks_until(deadline) <= 0) return CV_TIMED_OUT;
  const Awakening awakening = sleep_until(cvp, mp, deadline);
  mutex_enter(mp);
  if (awakening.left == CV_TIMED_OUT && awakening.signalled) cv_signal(cvp);
  return awakening.left;
}

bool cv_wait_sig(kcondvar_t* cvp, kmutex_t* mp) { return wait_interruptibly(cvp, mp, Sleep::wakeable); }

bool cv_wait_sig_swap(kcondvar_t* cvp, kmutex_t* mp) { return wait_interruptibly(cvp, mp, Sleep::swappable); }

clock_t cv_timedwait_sig(kcondvar_t* cvp, kmutex_t* mp, clock_t deadline) {
  if (panicstr != nullptr) return 1;
  if (curlwp() == nullptr) return cv_timedwait(cvp, mp, deadline);
  begin_interruptible(curlwp());
  if (ticks_until(deadline) <= 0) return cv_conclude(cvp, mp, {CV_TIMED_OUT, false});
  return cv_conclude(cvp, mp, sleep_interruptibly(cvp, mp, Sleep::wakeable, Alarm{deadline}));
}

clock_t cv_waituntil_sig(kcondvar_t* cvp, kmutex_t* mp, const timespec* when, int timecheck) {
  if (when == nullptr) return cv_wait_sig_swap(cvp, mp);
  timespec now;
  gethrestime(&now);
  if (has_come(when, now)) return cv_timedwait_sig(cvp, mp, lbolt);
  if (timecheck != timechanged) return CV_TIMED_OUT;

  const clock_t result = cv_timedwait_sig(cvp, mp, ticks_from_now(timespectohz_adj(when, now)));
  if (result != CV_TIMED_OUT || timecheck != timechanged) return result;
  // The ticks were counted short, in case the clock is being slewed: an early end is only a wake-up.
  gethrestime(&now);
  return has_come(when, now) ? CV_TIMED_OUT : 1;
}

void cv_wait_stop(kcondvar_t* cvp, kmutex_t* mp, int milliseconds) {
  if (curlwp() == nullptr || panicstr != nullptr) return cv_wait(cvp, mp);
  const clock_t ticks = msec_per_tick != 0 ? milliseconds / msec_per_tick : milliseconds * tick_per_msec;
  sleep_until(cvp, mp, ticks_from_now(ticks));

  kthread_t* t = curthread;
  proc_t* p = t->t_procp;
  {
    MutexGuard guard{p_lock(p)};
    while (t->t_lwp->lwp_nostop == 0 && !has(p->p_flag, ProcFlags::exiting_lwps) && take_pending_stop(t, p)) continue;
  }
  mutex_enter(mp);
}

namespace {

[[gnu::noinline]] void signal_a_waiter(kcondvar_t* cvp) {
  sleepq_head_t* head = sleepq_head_of(cvp);
  DispLockGuard guard{head->sq_lock};
  // Once saturated, the count says only that there may be waiters, until none is found.
  if (cvp->cv_waiters != 0 && cvp->cv_waiters < CV_MAX_WAITERS) cvp->cv_waiters--;
  if (sleepq_wakeone_chan(&head->sq_queue, cvp) == nullptr) cvp->cv_waiters = 0;
}

[[gnu::noinline]] void broadcast_to_waiters(kcondvar_t* cvp) { cv_broadcast_inline(cvp); }

}  // namespace

// A signal or a broadcast that finds no waiter is a test and a return, in a leaf that takes no register window: it is
// often the last call at the bottom of a deep path (a module's release, a stream's hang-up), where a window of its own
// would spill one. The test is the one that the whole way made first, outside the sleep queue's lock.
void cv_signal(kcondvar_t* cvp) {
  if (!cv_has_waiters(cvp)) return;
  signal_a_waiter(cvp);
}

void cv_broadcast(kcondvar_t* cvp) {
  if (!cv_has_waiters(cvp)) return;
  broadcast_to_waiters(cvp);
}
