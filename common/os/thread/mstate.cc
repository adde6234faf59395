// Microstate accounting: each change of state charges the time since the last one to the state being left.

#include <kplt/time.h>
#include <os/guards.h>
#include <os/proc/proc.h>
#include <os/thread/mstate.h>

extern "C" {
unsigned waitrqis0;  // threads switched in without having been seen to join a run queue
}

namespace {

constexpr uint64_t lrusage::*USAGE_COUNTERS[] = {
    &lrusage::minflt, &lrusage::majflt,   &lrusage::nswap, &lrusage::inblock, &lrusage::oublock, &lrusage::msgsnd,
    &lrusage::msgrcv, &lrusage::nsignals, &lrusage::nvcsw, &lrusage::nivcsw,  &lrusage::sysc,    &lrusage::ioch,
};

// These states name a reason for waiting. Only time asleep is charged to them; time running is the system's.
bool is_reason_to_wait(Microstate state) { return state >= Microstate::text_fault && state <= Microstate::user_lock; }

bool is_off_processor(Microstate state) { return state == Microstate::sleep || state == Microstate::stopped; }

Microstate account_for_running(Microstate state) { return is_reason_to_wait(state) ? Microstate::system : state; }

void charge(mstate& ms, Microstate account, hrtime_t until) {
  ms.ms_acct[raw(account)] += until - ms.ms_state_start;
  ms.ms_state_start = until;
}

}  // namespace

void init_mstate(kthread_t* t, Microstate state) {
  if (t->t_lwp == nullptr) return;
  const hrtime_t now = gethrtime();
  t->t_lwp->lwp_mstate = {.ms_prev = Microstate::system, .ms_start = now, .ms_state_start = now};
  t->t_mstate = state;
  t->t_waitrq = 0;
}

Microstate new_mstate(kthread_t* t, Microstate state) {
  if (t->t_lwp == nullptr) return Microstate::system;
  // A switch in the middle would move ms_state_start past the time just read.
  NoPreempt pinned;
  mstate& ms = t->t_lwp->lwp_mstate;
  const Microstate old = std::exchange(t->t_mstate, state);
  charge(ms, account_for_running(old), gethrtime());
  if (!is_off_processor(old)) ms.ms_prev = old;
  return ms.ms_prev;
}

void restore_mstate(kthread_t* t) {
  if (t->t_lwp == nullptr) return;
  mstate& ms = t->t_lwp->lwp_mstate;
  Microstate account = account_for_running(t->t_mstate);
  if (account == Microstate::sleep && is_reason_to_wait(ms.ms_prev)) account = ms.ms_prev;
  if (is_off_processor(t->t_mstate)) t->t_mstate = ms.ms_prev;

  const hrtime_t now = gethrtime();
  hrtime_t queued = std::exchange(t->t_waitrq, 0);
  if (queued == 0) {
    waitrqis0++;
    queued = now;
  }
  charge(ms, account, queued);
  charge(ms, Microstate::wait_cpu, now);
}

void term_mstate(kthread_t* t) {
  klwp_t* lwp = t->t_lwp;
  if (lwp == nullptr) return;
  proc_t* p = t->t_procp;
  if (has(t->t_proc_flag, LwpFlags::microstates)) {
    mstate& ms = lwp->lwp_mstate;
    NoPreempt pinned;
    new_mstate(t, Microstate::stopped);
    ms.ms_term = ms.ms_state_start;
    p->p_mlreal += ms.ms_term - ms.ms_start;
    for (int i = 0; i < MICROSTATES; i++) p->p_acct[i] += ms.ms_acct[i];
  }
  add_usage(p->p_ru, lwp->lwp_ru);
  p->p_defunct++;
}

void add_usage(lrusage& total, const lrusage& part) {
  for (const auto counter : USAGE_COUNTERS) total.*counter += part.*counter;
}
