// Interrupt threads. Each processor keeps a pool of them; one runs on top of the thread that it interrupts, which
// stays pinned to the processor until the handler returns or blocks.

#include <kplt/cpu.h>
#include <kplt/switch.h>
#include <os/guards.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/thread/lifecycle.h>

namespace {

// The trap code enters these threads by switching to their stacks, never through their start routine.
void never_started() { panic("an interrupt thread was dispatched from its pool"); }

}  // namespace

int thread_create_intr(cpu_t* cp) {
  kthread_t* t = thread_create(nullptr, _defaultstksz, never_started, nullptr, 0, &p0, ThreadState::on_processor, 0);
  if (t == nullptr) return -1;

  // A handler acts for nobody: using a credential there is a mistake that should show.
  if (t->t_cred != nullptr) crfree(std::exchange(t->t_cred, nullptr));
  t->t_state = ThreadState::free;
  t->t_lockp = &cp->cpu_thread_lock;
  t->t_flag |= ThreadFlags::interrupt;
  t->t_cpu = t->t_bound_cpu = cp;
  t->t_disp_queue = &cp->cpu_disp;
  t->t_affinitycnt = 1;
  t->t_preempt = 1;

  LevelGuard no_interrupts{DISP_LEVEL};
  t->t_link = std::exchange(cp->cpu_intr_thread, t);
  return 0;
}

kthread_t* thread_unpin() {
  kthread_t* t = curthread;
  ASSERT(t->t_intr != nullptr);
  kthread_t* pinned = std::exchange(t->t_intr, nullptr);
  const int level = intr_passivate(t, pinned);
  t->t_lwp = nullptr;  // it was the pinned thread's
  cpu_t* cp = curcpu();
  cp->cpu_intr_actv |= 1U << level;
  cp->cpu_base_spl = max(cp->cpu_base_spl, level);
  return pinned;
}

bool intr_active(cpu_t* cp, int pil) {
  return pil <= LOCK_LEVEL ? cp->cpu_thread != cp->cpu_dispthread : on_high_interrupt(cp);
}

bool servicing_interrupt() {
  if (has(curthread->t_flag, ThreadFlags::interrupt)) return true;
  // Only at a high level is the thread sure to stay on the processor that it asks about.
  return getpil() > LOCK_LEVEL && on_high_interrupt(curcpu());
}
