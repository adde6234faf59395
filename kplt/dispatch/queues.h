// What the dispatcher's files share: the operations on one run queue, and the state of the processors as a whole.
#pragma once

#include <kplt/dispatch.h>
#include <kplt/partition.h>
#include <os/lib/bitmap.h>

// The processors that take unbound threads. A processor's bit changes under cpu_lock and its own queue's lock.
extern cpuset_t accepting_cpus;

inline cpuset_t cpuset_of(const cpu_t* cp) { return cpuset_t{1} << cp->cpu_id; }
inline bool accepts_threads(const cpu_t* cp) { return (read_once(accepting_cpus) & cpuset_of(cp)) != 0; }
inline bool is_idle(const cpu_t* cp) { return read_once(cp->cpu_dispatch_pri) == IDLE_PRIORITY; }

// An idle processor's work comes as cpu_runrun, from whoever queues a thread there, or as cpu_work_elsewhere, from
// whoever wants it to take one from another processor.
inline bool told_of_work(const cpu_t* cp) { return read_once(cp->cpu_runrun) || read_once(cp->cpu_work_elsewhere); }

inline bool may_run_on(const kthread_t* t, const cpu_t* cp) {
  return t->t_bound_cpu != nullptr ? t->t_bound_cpu == cp : accepts_threads(cp);
}

// Whether t has yet to leave the processor that it last ran on. Whoever resumes it elsewhere spins until it has.
inline bool still_on_processor(const kthread_t* t) { return lock_held(&t->t_lock); }

inline void queue_init(disp_t& queue, cpu_t* owner) {
  queue.disp_maxrunpri = IDLE_PRIORITY;
  queue.disp_cpu = owner;
}

// The rest are called with the queue's lock held.

enum class QueueEnd { front, back };

inline void queue_insert(disp_t& queue, kthread_t* t, pri_t pri, QueueEnd end) {
  ASSERT(pri >= 0 && pri < PRIORITY_COUNT);
  kthread_t*& last = queue.disp_last[pri];
  if (last == nullptr) {
    last = t->t_link = t;
    bitmap_set(queue.disp_occupied, pri);
    if (pri > queue.disp_maxrunpri) queue.disp_maxrunpri = pri;
  } else {
    t->t_link = last->t_link;
    last->t_link = t;
    if (end == QueueEnd::back) last = t;
  }
  queue.disp_nrunnable++;
}

inline pri_t highest_occupied(const disp_t& queue) {
  if (queue.disp_nrunnable == 0) return IDLE_PRIORITY;
  return static_cast<pri_t>(bt_gethighbit(queue.disp_occupied, queue.disp_maxrunpri / BITS_PER_WORD));
}

inline void queue_remove(disp_t& queue, kthread_t* t) {
  const pri_t pri = dispatch_priority(t);
  kthread_t*& last = queue.disp_last[pri];
  kthread_t* before = last;
  while (before->t_link != t) before = before->t_link;
  before->t_link = t->t_link;
  t->t_link = nullptr;
  queue.disp_nrunnable--;

  if (before != t) {
    if (last == t) last = before;
    return;
  }
  last = nullptr;
  bitmap_clear(queue.disp_occupied, pri);
  if (pri == queue.disp_maxrunpri) queue.disp_maxrunpri = highest_occupied(queue);
}

// The thread that should run next, or null.
inline kthread_t* queue_first(const disp_t& queue) {
  return queue.disp_nrunnable == 0 ? nullptr : queue.disp_last[queue.disp_maxrunpri]->t_link;
}

// The same among those that another processor could run.
kthread_t* queue_first_unbound(const disp_t& queue);

// Asks the thread running on cp, whose queue's lock is held, to give way: on its way to user mode, or at once.
void request_preemption(cpu_t* cp, bool in_kernel);

// Makes an idle processor that has just been told of work look for it: only one that has halted needs a poke.
void alert_idle_processor(cpu_t* cp);

// Tells one idle processor, if there is one, that there may be a thread for it to take from another.
void wake_idle_processor();

// Tells the processor that would serve it soonest of the best thread in a partition's queue. No queue's lock but that
// one's may be held.
void announce_shared_work(cpupart_t* part, cpu_t* hint);

// With cpu_lock held, or at start-up.
void lgrp_init();
void lgrp_add_cpu(cpu_t* cp);
void lgrp_remove_cpu(cpu_t* cp);

// Rings of on-line processors, changed under cpu_lock.
template <cpu_t* cpu_t::*Link>
void ring_insert(cpu_t*& head, cpu_t* cp) {
  if (head == nullptr) head = cp->*Link = cp;
  cp->*Link = head->*Link;
  head->*Link = cp;
}

// The ring must have another member. cp keeps a link into it, so a walk may start from cp's successor.
template <cpu_t* cpu_t::*Link>
void ring_remove(cpu_t*& head, cpu_t* cp) {
  cpu_t* before = head;
  while (before->*Link != cp) before = before->*Link;
  before->*Link = cp->*Link;
  if (head == cp) head = cp->*Link;
}
