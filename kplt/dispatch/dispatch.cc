// Choosing the next thread, switching to it, preempting and idling.
//
// Each processor runs the best thread of its own queue and of its partition's. With neither, it takes one that is
// waiting for a busy processor, and failing that halts until somebody pokes it.
//
// A processor's queue lock also guards its cpu_dispthread, cpu_dispatch_pri and the two preemption flags. So whoever
// queues a thread either sees what the processor has chosen, and asks it to give way, or is seen by that choice; and a
// flag that is already set is a request that the processor has been told of, which a second one need not repeat.
// Order: any other thread lock, a partition's queue, one processor's queue. Two processors' are never held together.
#include <kplt/atomic.h>
#include <kplt/switch.h>
#include <os/debug/tnf.h>
#include <os/guards.h>
#include <os/ranges.h>
#include <os/sched/class.h>
#include <os/thread/lifecycle.h>
#include <os/thread/lwp.h>
#include <os/time/clock.h>

#include "queues.h"

pri_t minclsyspri = LOWEST_SYSTEM_PRIORITY;
pri_t maxclsyspri = HIGHEST_SYSTEM_PRIORITY;
pri_t kpreemptpri = HIGHEST_SYSTEM_PRIORITY + 1;

disp_lock_t transition_lock = LOCK_TAKEN;  // never released
disp_lock_t stop_lock;
disp_lock_t shuttle_lock;
disp_lock_t swapped_lock;

namespace {

disp_t& shared_queue(const cpu_t* cp) { return cp->cpu_part->cp_kp_queue; }

// The best priority that is waiting for this processor.
pri_t best_waiting(const cpu_t* cp) {
  const pri_t own = read_once(cp->cpu_disp.disp_maxrunpri);
  const pri_t shared = read_once(shared_queue(cp).disp_maxrunpri);
  return shared > own && accepts_threads(cp) ? shared : own;
}

// Takes t off a locked queue for this processor. From the last step on, t is no longer guarded by the queue's lock.
// Inline, with install, so that a thread going to sleep holds one register window fewer at the deepest point of its
// switch, to spill there and fill again on its way back.
[[gnu::always_inline]] inline void claim(disp_t& queue, kthread_t* t, cpu_t* cp) {
  queue_remove(queue, t);
  t->t_schedflag |= SchedFlags::dont_swap;
  t->t_disp_queue = &cp->cpu_disp;
  thread_onproc(t, cp);
}

// Records the choice, under the processor's own queue lock, and looks again at what may have come in while it was made.
[[gnu::always_inline]] inline void install(cpu_t* cp, kthread_t* t) {
  const pri_t pri = t == cp->cpu_idle_thread ? IDLE_PRIORITY : dispatch_priority(t);
  cp->cpu_dispthread = t;
  cp->cpu_dispatch_pri = pri;
  cp->cpu_runrun = cp->cpu_kprunrun = 0;

  if (const pri_t waiting = best_waiting(cp); waiting > pri) [[unlikely]]
    request_preemption(cp, waiting >= kpreemptpri);
  if (!may_run_on(t, cp)) [[unlikely]]
    request_preemption(cp, true);
}

// The same for a thread that came from another queue.
kthread_t* adopt(cpu_t* cp, kthread_t* t) {
  lock_set(&cp->cpu_disp.disp_lock);
  install(cp, t);
  lock_clear(&cp->cpu_disp.disp_lock);
  if (t->t_cpu != cp) cp->cpu_sysinfo.cpumigrate++;
  return t;
}

kthread_t* take_shared(cpu_t* cp) {
  disp_t& queue = shared_queue(cp);
  lock_set(&queue.disp_lock);
  kthread_t* t = queue_first(queue);
  if (t != nullptr) {
    claim(queue, t, cp);
    adopt(cp, t);
    if (queue.disp_nrunnable != 0) announce_shared_work(cp->cpu_part, cp);
  }
  lock_clear(&queue.disp_lock);
  return t;
}

// With the queue's lock held: t is all that the victim can choose, and the victim has yet to choose, since its last
// choice, which that lock guards, is still t; so it will run t at once. Once it has chosen another, t may wait there
// behind it. Whoever queues another thread there, or in the partition's queue, tells an idle processor.
bool leaving_to_run_again(const disp_t& queue, const kthread_t* t, const cpu_t* victim) {
  return queue.disp_nrunnable == 1 && victim->cpu_dispthread == t &&
         read_once(shared_queue(victim).disp_maxrunpri) == IDLE_PRIORITY;
}

kthread_t* steal_from(cpu_t* victim, cpu_t* cp) {
  disp_t& queue = victim->cpu_disp;
  lock_set(&queue.disp_lock);
  kthread_t* t = queue_first_unbound(queue);
  if (t != nullptr && t != curthread && still_on_processor(t)) {
    // Do not spin for it here: come back, without halting, when it has been switched out. Unless it is all that waits
    // there and is leaving the victim itself, which is about to choose it again: coming back would only contend for
    // this lock, which the victim's choice needs, until it has.
    if (!leaving_to_run_again(queue, t, victim)) cp->cpu_work_elsewhere = 1;
    t = nullptr;
  }
  if (t != nullptr) claim(queue, t, cp);
  lock_clear(&queue.disp_lock);
  return t;
}

// For a processor that has just declared itself idle.
kthread_t* steal(cpu_t* cp) {
  membar_sync();  // pairs with wake_idle_processor: we see the thread, or its waker sees us
  for (cpu_t& victim : ring_after<&cpu_t::cpu_next>(*cp)) {
    // An idle processor is about to run its first thread itself.
    const int surplus = read_once(victim.cpu_disp.disp_nrunnable) - (is_idle(&victim) ? 1 : 0);
    if (surplus <= 0) continue;
    kthread_t* t = steal_from(&victim, cp);
    if (t == nullptr) continue;

    adopt(cp, t);
    if (surplus > 1 || read_once(cp->cpu_disp.disp_nrunnable) != 0) wake_idle_processor();
    return t;
  }
  return nullptr;
}

// At DISP_LEVEL. The result is on this processor, and its cpu_dispthread. Inline in swtch, which every thread that
// blocks goes through, so that the choice costs it no call.
[[gnu::always_inline]] inline kthread_t* choose_next(cpu_t* cp) {
  disp_t& own = cp->cpu_disp;
  const pri_t shared = read_once(shared_queue(cp).disp_maxrunpri);
  if (shared != IDLE_PRIORITY && shared >= read_once(own.disp_maxrunpri) && accepts_threads(cp)) [[unlikely]] {
    if (kthread_t* t = take_shared(cp)) return t;
  }

  lock_set(&own.disp_lock);
  kthread_t* t = queue_first(own);
  if (t != nullptr) claim(own, t, cp);
  install(cp, t != nullptr ? t : cp->cpu_idle_thread);
  lock_clear(&own.disp_lock);

  if (t == nullptr) {
    cp->cpu_work_elsewhere = 0;  // it looks for that work now
    if (ncpus > 1 && accepts_threads(cp)) t = steal(cp);
  }
  return t != nullptr ? t : cp->cpu_idle_thread;
}

void note_switch(cpu_t* cp, kthread_t* next) {
  cp->cpu_sysinfo.pswitch++;
  if (next == cp->cpu_idle_thread) cp->cpu_sysinfo.idlethread++;
  curthread->t_disp_time = lbolt;
  if (tnf_tracing()) [[unlikely]]
    tnf_thread_switch(next);
}

// An interrupt thread that blocks for the first time gives the processor back to the thread it interrupted.
void release_pinned_thread(cpu_t* cp) {
  kthread_t* pinned = thread_unpin();
  cp->cpu_sysinfo.intrblk++;
  cp->cpu_sysinfo.pswitch++;
  resume_from_intr(pinned);
}

// False for a thread that has gone to sleep or stopped, but not yet called swtch. It may have been woken since, and
// even chosen by another processor.
bool running_here(const kthread_t* t) {
  return t->t_state == ThreadState::on_processor && t->t_disp_queue == &curcpu()->cpu_disp;
}

// Whether an interrupt came while this processor's level was raised, and is still held back below the level of an
// interrupt thread that has blocked here. A pending interrupt, even a masked one, ends a halt at once, so an idle
// processor that halted now would halt again and again, each time with a device access and two writes of the
// processor's status word, which the emulator serialises over all processors.
bool interrupt_held_back() { return read_once(curthread->t_hardware_pil) != 0; }

// At level 0, so that interrupts are served meanwhile.
bool work_came(const cpu_t* cp) {
  while (interrupt_held_back()) {
    if (told_of_work(cp)) return true;
  }
  return false;
}

// At DISP_LEVEL, so that an interrupt that comes after the last look stays pending and ends the halt at once.
void halt_unless_alerted(cpu_t* cp) {
  write_once(cp->cpu_halted, uint8_t{1});
  membar_sync();  // pairs with alert_idle_processor: it sees this processor halting, or this sees the work
  if (!told_of_work(cp)) cpu_halt();
  write_once(cp->cpu_halted, uint8_t{0});  // cpu_halt has returned, so the processor runs again
}

}  // namespace

kthread_t* queue_first_unbound(const disp_t& queue) {
  int unseen = queue.disp_nrunnable;
  for (int pri = queue.disp_maxrunpri; unseen != 0; pri--) {
    kthread_t* last = queue.disp_last[pri];
    if (last == nullptr) continue;
    kthread_t* t = last;
    do {
      t = t->t_link;
      if (t->t_bound_cpu == nullptr) return t;
      unseen--;
    } while (t != last);
  }
  return nullptr;
}

void thread_onproc(kthread_t* t, cpu_t* cp) {
  t->t_state = ThreadState::on_processor;
  membar_producer();
  t->t_lockp = &cp->cpu_thread_lock;
}

void swtch() {
  splhigh();
  kthread_t* t = curthread;
  cpu_t* cp = curcpu();
  if (t->t_intr != nullptr) [[unlikely]]
    return release_pinned_thread(cp);

  kthread_t* next = choose_next(cp);
  if (next != t) {
    note_switch(cp, next);
    return resume(next);
  }
  if (has(t->t_proc_flag, LwpFlags::microstates)) restore_mstate(t);
  spl0();
}

void swtch_to(kthread_t* next) {
  splhigh();
  note_switch(curcpu(), next);
  resume(next);
}

void swtch_from_zombie() {
  splhigh();
  cpu_t* cp = curcpu();
  kthread_t* next = choose_next(cp);
  note_switch(cp, next);
  resume_from_zombie(next);
}

void request_preemption(cpu_t* cp, bool in_kernel) {
  const bool known = cp->cpu_runrun && (cp->cpu_kprunrun || !in_kernel);
  cp->cpu_runrun = 1;
  if (in_kernel) cp->cpu_kprunrun = 1;
  membar_producer();
  aston(cp->cpu_dispthread);  // or a system call would return without looking
  if (known || cp == curcpu()) return;
  // Under cp's queue lock, which guards cpu_dispatch_pri: an idle processor runs its idle loop, or is choosing.
  if (is_idle(cp)) {
    alert_idle_processor(cp);
  } else {
    poke_cpu(cp->cpu_id);
  }
}

void cpu_surrender(kthread_t* t) {
  if (t->t_state != ThreadState::on_processor) return;
  cpu_t* cp = t->t_disp_queue->disp_cpu;
  lock_set(&cp->cpu_disp.disp_lock);
  request_preemption(cp, best_waiting(cp) >= kpreemptpri || !may_run_on(t, cp));
  lock_clear(&cp->cpu_disp.disp_lock);
}

// Under the queue lock, which guards cpu_dispatch_pri: a choice of t being made there either reads the new priority or
// is over, and is corrected here; a thread queued there meanwhile is compared either with the old priority, before the
// caller's class looks at the queue, or with the new one. From the choice on, t_disp_queue names that processor; t_cpu
// does only once t runs there.
void dispatch_priority_changed(kthread_t* t) {
  cpu_t* cp = t->t_disp_queue->disp_cpu;
  lock_set(&cp->cpu_disp.disp_lock);
  if (cp->cpu_dispthread == t) cp->cpu_dispatch_pri = dispatch_priority(t);
  lock_clear(&cp->cpu_disp.disp_lock);
}

void dispatch_handoff(kthread_t* t, bool reconsider) {
  cpu_t* cp = curcpu();
  lock_set(&cp->cpu_disp.disp_lock);
  const pri_t pri = dispatch_priority(t);
  cp->cpu_dispthread = t;
  cp->cpu_dispatch_pri = pri;
  // What was queued here meanwhile was compared with the thread that is giving the processor away.
  if (const pri_t waiting = best_waiting(cp); waiting > pri) [[unlikely]]
    request_preemption(cp, waiting >= kpreemptpri);
  if (reconsider) {
    aston(t);
    cp->cpu_runrun = 1;
  }
  lock_clear(&cp->cpu_disp.disp_lock);
}

void preempt() {
  if (panicstr != nullptr) return;
  kthread_t* t = curthread;
  thread_lock(t);
  if (!running_here(t)) return thread_unlock_nopreempt(t);

  curcpu()->cpu_sysinfo.inv_swtch++;
  if (t->t_lwp != nullptr) t->t_lwp->lwp_ru.nivcsw++;
  thread_transition(t);
  t->t_clfuncs->cl_preempt(t);
  // The level stays raised: another processor may already be waiting for this thread to be switched out.
  thread_unlock_high(t);
  swtch();
}

void kpreempt(int interrupted_level) {
  kthread_t* t = curthread;
  const int level = interrupted_level == PREEMPT_SYNCHRONOUS ? getpil() : interrupted_level;
  if (level != 0 || t->t_preempt != 0 || panicstr != nullptr) return;

  while (read_once(curcpu()->cpu_kprunrun) && running_here(t)) {
    t->t_preempt++;  // an interrupt that comes meanwhile must not nest another preemption on this stack
    compiler_barrier();
    preempt();
    compiler_barrier();
    t->t_preempt--;
  }
}

void alert_idle_processor(cpu_t* cp) {
  membar_sync();  // pairs with halt_unless_alerted
  if (read_once(cp->cpu_halted)) poke_cpu(cp->cpu_id);
}

void idle() {
  cpu_t* cp = curcpu();
  for (;;) {
    if (!work_came(cp)) {
      splhigh();
      halt_unless_alerted(cp);
      spl0();  // takes the interrupt that ended the halt
    }
    swtch();
  }
}
