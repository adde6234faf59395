// The context switch.
//
// A thread's `t_lock` is held for as long as a processor stands on its stack, and is released by the next thread to run
// there. Two processors may each choose the thread that the other is leaving, so neither may wait while it holds one:
// a processor that finds its next thread busy steps onto its idle thread, and waits there.
#include <kplt/hat.h>
#include <kplt/spin.h>
#include <kplt/switch.h>
#include <os/proc/proc.h>
#include <os/thread/lifecycle.h>
#include <os/thread/mstate.h>
#include <vm/as.h>

#include "internal.h"

namespace {

// The caller holds `next`'s t_lock. Returns when the caller runs again, with the thread that ran before it.
[[gnu::always_inline]] inline kthread_t* enter(cpu_t* cp, kthread_t* next) {
  next->t_cpu = cp;
  write_once(cp->cpu_thread, next);
  return switch_stacks(next);
}

[[gnu::always_inline]] inline kthread_t* leave_for(kthread_t* next) {
  cpu_t* cp = curcpu();
  if (lock_try(&next->t_lock)) [[likely]]
    return enter(cp, next);

  if (curthread != cp->cpu_idle_thread) {
    cp->cpu_awaited = next;
    next = cp->cpu_idle_thread;
  }
  lock_set(&next->t_lock);
  return enter(cp, next);
}

void release(kthread_t* previous) {
  if (previous->t_state == ThreadState::zombie) {
    reapq_add(previous);
  } else {
    lock_clear(&previous->t_lock);
  }
}

}  // namespace

void finish_switch(kthread_t* previous) {
  kthread_t* t = curthread;
  cpu_t* cp = t->t_cpu;
  release(previous);
  while (kthread_t* awaited = std::exchange(cp->cpu_awaited, nullptr)) {
    lock_set(&awaited->t_lock);
    release(enter(cp, awaited));
  }

  if (t->t_procp->p_as != nullptr) hat_switch(t->t_procp->p_as->a_hat);
  if (t->t_ctx != nullptr) restorectx(t);
  if (has(t->t_proc_flag, LwpFlags::microstates)) restore_mstate(t);
  spl0();
}

void resume(kthread_t* next) {
  ASSERT(getpil() >= DISP_LEVEL && next != curthread);
  if (curthread->t_ctx != nullptr) savectx(curthread);
  finish_switch(leave_for(next));
}

// The pinned thread never left the processor: its address space, its context and its `t_lock` are still in place.
void resume_from_intr(kthread_t* next) { finish_switch(enter(curcpu(), next)); }

void resume_from_zombie(kthread_t* next) {
  leave_for(next);
  panic("a zombie ran again");
}

// An interrupt pins a thread by switching away from it, so there is nothing left to save.
int intr_passivate(kthread_t*, kthread_t*) { return curcpu()->cpu_base_spl; }

caddr_t thread_stk_init(caddr_t top) { return round_down(top, STACK_ALIGN) - MIN_FRAME; }
