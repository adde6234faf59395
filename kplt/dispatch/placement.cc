// Making threads runnable: which queue a thread joins, and whom that displaces.
//
// A thread goes to an idle processor if there is one: its own if that is awake, then one that is awake, then its own.
// Otherwise it goes where it would run at once, and failing that where the queue is shortest. The choice is made
// without locks, so it is only advice; idle processors mend its mistakes by stealing.
#include <kplt/atomic.h>
#include <os/debug/tnf.h>
#include <os/ranges.h>
#include <os/time/clock.h>

#include "queues.h"

cpuset_t accepting_cpus;
int rechoose_interval = 3;

namespace {

// The priority that a thread has to beat to be the next to run on cp.
pri_t priority_to_beat(const cpu_t* cp) {
  return max(read_once(cp->cpu_dispatch_pri), read_once(cp->cpu_disp.disp_maxrunpri));
}

// Of two processors that would run a thread as soon, the one that has not halted: waking one takes about 11 µs, more
// than a thread loses by moving.
int cost_to_run(const cpu_t* cp) { return priority_to_beat(cp) * 2 + read_once(cp->cpu_halted); }

bool is_awake_and_free(const cpu_t* cp) { return priority_to_beat(cp) == IDLE_PRIORITY && !read_once(cp->cpu_halted); }

int queue_length(const cpu_t* cp) { return read_once(cp->cpu_disp.disp_nrunnable); }

// The accepting processor with the lowest cost; the first from `hint` on wins ties.
template <typename Cost>
cpu_t* cheapest_processor(cpu_t* hint, Cost cost) {
  cpu_t* best = nullptr;
  int best_cost = 0;
  for (cpu_t& cp : ring<&cpu_t::cpu_next>(hint)) {
    if (!accepts_threads(&cp)) continue;
    const int its_cost = cost(&cp);
    if (best != nullptr && its_cost >= best_cost) continue;
    best = &cp;
    best_cost = its_cost;
  }
  // The set can change under the walk, but its last member never leaves; the caller checks again under the lock.
  return best != nullptr ? best : hint;
}

// For a thread that is giving up its processor while it could go on. One that has had its turn moves to a shorter
// queue, which is what shares out the processors fairly when all are busy.
cpu_t* place_preempted(kthread_t* t, QueueEnd end) {
  cpu_t* here = t->t_cpu;
  if (end == QueueEnd::front || queue_length(here) == 0) return here;
  return cheapest_processor(here, queue_length);
}

cpu_t* place_unbound(kthread_t* t, pri_t pri, QueueEnd end) {
  cpu_t* last = t->t_cpu;
  if (accepts_threads(last)) {
    if (read_once(accepting_cpus) == cpuset_of(last)) return last;
    if (t == curthread && t->t_state == ThreadState::on_processor) return place_preempted(t, end);
    if (still_on_processor(t) || is_awake_and_free(last)) return last;
  }

  cpu_t* best = disp_lowpri_cpu(t->t_cpupart, last, pri);
  const bool warm = ticks_since(t->t_disp_time) <= last->cpu_rechoose;
  if (warm && !is_idle(best) && accepts_threads(last) && pri > priority_to_beat(last)) return last;
  return best;
}

// Returns the processor for t with its queue locked.
cpu_t* lock_processor_for(kthread_t* t, pri_t pri, QueueEnd end) {
  for (;;) {
    cpu_t* cp = t->t_bound_cpu != nullptr ? t->t_bound_cpu : place_unbound(t, pri, end);
    lock_set(&cp->cpu_disp.disp_lock);
    if (may_run_on(t, cp)) [[likely]]
      return cp;
    lock_clear(&cp->cpu_disp.disp_lock);  // it has just gone off line
  }
}

// The caller holds the queue's lock, which becomes t's.
void join(disp_t& queue, kthread_t* t, pri_t pri, QueueEnd end) {
  queue_insert(queue, t, pri, end);
  t->t_state = ThreadState::runnable;
  t->t_disp_queue = &queue;
  membar_producer();
  t->t_lockp = &queue.disp_lock;
}

void join_processor(kthread_t* t, pri_t pri, QueueEnd end) {
  cpu_t* cp = lock_processor_for(t, pri, end);
  join(cp->cpu_disp, t, pri, end);
  if (tnf_tracing()) [[unlikely]]
    tnf_thread_queue(t, cp, pri);
  if (pri > cp->cpu_dispatch_pri) request_preemption(cp, pri >= kpreemptpri);

  const bool occupied = !is_idle(cp) && cp->cpu_dispthread != t;
  if (ncpus > 1 && (occupied || cp->cpu_disp.disp_nrunnable > 1)) wake_idle_processor();
}

void join_partition(kthread_t* t, pri_t pri, QueueEnd end) {
  disp_t& queue = t->t_cpupart->cp_kp_queue;
  lock_set(&queue.disp_lock);
  join(queue, t, pri, end);
  announce_shared_work(t->t_cpupart, t->t_cpu);
}

// A runnable thread without its stack is on no queue: the swapper finds it, and calls dq_sruninc.
void wait_for_swapper(kthread_t* t) {
  lock_set(&swapped_lock);
  t->t_state = ThreadState::runnable;
  membar_producer();
  t->t_lockp = &swapped_lock;
}

void make_runnable(kthread_t* t, QueueEnd end) {
  if (has(t->t_proc_flag, LwpFlags::microstates) && t->t_waitrq == 0) [[unlikely]]
    t->t_waitrq = gethrtime();

  if ((t->t_schedflag & (SchedFlags::loaded | SchedFlags::on_swap_queue)) != SchedFlags::loaded) [[unlikely]] {
    wait_for_swapper(t);
    wake_sched = 1;
    return;
  }

  const pri_t pri = dispatch_priority(t);
  if (pri >= kpreemptpri && t->t_bound_cpu == nullptr && !still_on_processor(t)) [[unlikely]]
    return join_partition(t, pri, end);
  join_processor(t, pri, end);
}

}  // namespace

cpu_t* disp_lowpri_cpu(cpupart_t*, cpu_t* hint, pri_t pri) {
  cpu_t* lowest = cheapest_processor(hint, cost_to_run);
  return pri > priority_to_beat(lowest) ? lowest : cheapest_processor(hint, queue_length);
}

void wake_idle_processor() {
  membar_sync();  // pairs with steal
  for (cpu_t& cp : ring<&cpu_t::cpu_next>(curcpu())) {
    if (!is_idle(&cp) || told_of_work(&cp) || !accepts_threads(&cp)) continue;
    // Without its lock, since the caller may hold another processor's: so not cpu_runrun. This store can land just
    // after the processor has chosen a thread, where a set cpu_runrun would make the next request to preempt that
    // thread look answered already, and the request would send no poke.
    write_once(cp.cpu_work_elsewhere, 1);
    if (&cp != curcpu()) alert_idle_processor(&cp);
    return;
  }
}

void announce_shared_work(cpupart_t* part, cpu_t* hint) {
  const pri_t pri = part->cp_kp_queue.disp_maxrunpri;
  // A processor that has already been told to switch will take one thread only: prefer to tell another.
  cpu_t* cp = cheapest_processor(hint, [](const cpu_t* candidate) {
    return read_once(candidate->cpu_kprunrun) ? PRIORITY_COUNT : priority_to_beat(candidate);
  });
  lock_set(&cp->cpu_disp.disp_lock);
  if (pri > cp->cpu_dispatch_pri) request_preemption(cp, true);
  lock_clear(&cp->cpu_disp.disp_lock);
}

void setbackdq(kthread_t* t) { make_runnable(t, QueueEnd::back); }

void setfrontdq(kthread_t* t) { make_runnable(t, QueueEnd::front); }

bool dispdeq(kthread_t* t) {
  ASSERT(t->t_state == ThreadState::runnable);
  const bool queued = t->t_lockp != &swapped_lock;
  if (queued) queue_remove(*t->t_disp_queue, t);
  thread_transition(t);
  return queued;
}

void dq_srundec(kthread_t* t) {
  dispdeq(t);
  wait_for_swapper(t);
}

void dq_sruninc(kthread_t* t) {
  dispdeq(t);
  setfrontdq(t);
}

void disp_swapped_enq(kthread_t* t) {
  thread_transition(t);
  wait_for_swapper(t);
  wake_sched = 1;
}
