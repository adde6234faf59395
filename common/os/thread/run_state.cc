// Making a thread runnable, and changing its priority, in whatever state it is found. The thread lock is held.

#include <kplt/dispatch.h>
#include <os/sched/class.h>
#include <os/sync/sleepq.h>
#include <os/thread/lifecycle.h>

namespace {

void start_if_permitted(kthread_t* t) {
  if (!has_all(t->t_schedflag, SchedFlags::start_all)) return;
  t->t_schedflag &= ~SchedFlags::start_all;
  t->t_whystop = StopReason::none;
  t->t_whatstop = 0;
  thread_transition(t);
  t->t_clfuncs->cl_setrun(t);
}

// Stores one of the thread's two priorities and keeps the queue that it is on in order.
bool change_priority(kthread_t* t, pri_t* priority, pri_t value, bool front) {
  switch (t->t_state) {
    case ThreadState::runnable: {
      const bool was_queued = dispdeq(t);
      *priority = value;
      front ? setfrontdq(t) : setbackdq(t);
      return was_queued;
    }
    case ThreadState::sleeping:
      if (*priority != value) t->t_sobj_ops->sobj_change_pri(t, value, priority);
      return false;
    default:
      *priority = value;
      if (t->t_state == ThreadState::on_processor) dispatch_priority_changed(t);
      return false;
  }
}

}  // namespace

void setrun_locked(kthread_t* t) {
  if (t->t_state == ThreadState::sleeping) {
    t->t_sobj_ops->sobj_unsleep(t);
  } else if (t->t_state == ThreadState::stopped) {
    start_if_permitted(t);
  }
}

void setrun(kthread_t* t) {
  ThreadLockGuard guard{t};
  setrun_locked(t);
}

bool thread_change_pri(kthread_t* t, pri_t pri, bool front) { return change_priority(t, &t->t_pri, pri, front); }

void thread_change_epri(kthread_t* t, pri_t pri) {
  if (t->t_epri != pri) change_priority(t, &t->t_epri, pri, false);
}
