// The death rows, where dead threads wait to be freed in batches.
//
// LWPs with a stack of the default size have a row of their own, from which lwp_create takes them back for reuse.
// reaplock guards both rows. It is a spin lock because the dispatcher adds to them.

#include <kplt/spin.h>
#include <os/defer/callb.h>
#include <os/guards.h>

#include "local.h"

extern "C" {
int reaplimit = 16;  // the reaper is woken when more threads than this are waiting
kthread_t* thread_deathrow;
kthread_t* lwp_deathrow;
int thread_reapcnt;
int lwp_reapcnt;
}

namespace {

kmutex_t reaplock;
kcondvar_t reaper_cv;

void free_row(kthread_t* row) {
  for (kthread_t& t : chain_removable<&kthread_t::t_forw>(row)) thread_free(&t);
}

}  // namespace

void reaper_init() { mutex_init(&reaplock, MutexType::spin, DISP_LEVEL); }

void reapq_add(kthread_t* t) {
  MutexGuard guard{reaplock};
  if (t->t_lwp != nullptr && has(t->t_flag, ThreadFlags::reusable_stack)) {
    t->t_forw = std::exchange(lwp_deathrow, t);
    lwp_reapcnt++;
  } else {
    t->t_forw = std::exchange(thread_deathrow, t);
    thread_reapcnt++;
  }
  if (lwp_reapcnt + thread_reapcnt > reaplimit) cv_signal(&reaper_cv);
  t->t_state = ThreadState::free;
  lock_clear(&t->t_lock);
}

// Without reaplock: a count a moment old means at worst that the new LWP gets a fresh stack while a dead one's waits
// for the reaper.
kthread_t* take_dead_lwp() {
  if (read_once(lwp_reapcnt) == 0) return nullptr;
  MutexGuard guard{reaplock};
  kthread_t* t = lwp_deathrow;
  if (t == nullptr) return nullptr;
  lwp_deathrow = t->t_forw;
  lwp_reapcnt--;
  return t;
}

void thread_reaper() {
  callb_cpr_t checkpoint;
  callb_cpr_init(&checkpoint, &reaplock, "t_reaper");
  for (;;) {
    MutexGuard guard{reaplock};
    while (thread_deathrow == nullptr && lwp_deathrow == nullptr) callb_cpr_wait(&checkpoint, &reaper_cv);
    kthread_t* threads = std::exchange(thread_deathrow, nullptr);
    kthread_t* lwps = std::exchange(lwp_deathrow, nullptr);
    thread_reapcnt = lwp_reapcnt = 0;
    guard.unlock();

    free_row(threads);
    free_row(lwps);
  }
}
