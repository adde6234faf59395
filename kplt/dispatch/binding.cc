// Binding threads to processors.
//
// t_bind_cpu is what the user asked for. t_bound_cpu is what the dispatcher obeys: the same processor, unless the
// kernel has pinned the thread somewhere for a while (t_affinitycnt). Both change under cpu_lock and the thread lock.
#include <kplt/processor.h>
#include <os/guards.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/resource/task.h>
#include <os/sched/class.h>

#include "queues.h"

namespace {

// t's lock is held, and its t_bound_cpu has just changed.
void obey_binding(kthread_t* t) {
  if (t->t_state == ThreadState::runnable) {
    dispdeq(t);
    setbackdq(t);
  } else if (t->t_state == ThreadState::on_processor && !may_run_on(t, t->t_disp_queue->disp_cpu)) {
    cpu_surrender(t);
  }
}

void follow_user_binding(kthread_t* t) {
  t->t_bound_cpu = t->t_bind_cpu == BIND_NONE ? nullptr : cpu[t->t_bind_cpu];
  obey_binding(t);
}

// By the process's credential: the thread's own is replaced without a lock.
bool may_bind(const kthread_t* t) { return t->t_cid != syscid && may_act_on(t->t_procp); }

// The system's own processes share task 0 and project 0 with ordinary ones, and are not meant.
void bind_member(proc_t* p, cpu_binding* binding) {
  if (!has(p->p_flag, ProcFlags::system)) cpu_bind_process(p, binding);
}

}  // namespace

int cpu_bind_thread(kthread_t* t, cpu_binding* binding) {
  ASSERT(mutex_owned(&cpu_lock) && mutex_owned(t->t_plockp));
  binding->previous = t->t_bind_cpu;
  if (binding->wanted == BIND_QUERY) return 0;
  if (!may_bind(t)) {
    binding->error = EPERM;
    return 0;
  }

  // Its high-resolution timers follow it.
  if (t->t_procp->p_itimer != nullptr) {
    t->t_proc_flag |= LwpFlags::rebind_timers;
    aston(t);
  }
  thread_lock(t);
  t->t_bind_cpu = static_cast<int16_t>(binding->wanted);
  if (t->t_affinitycnt == 0) follow_user_binding(t);
  thread_unlock(t);
  return 0;
}

int cpu_bind_process(proc_t* p, cpu_binding* binding) {
  MutexGuard guard{p_lock(p)};
  for (kthread_t& t : threads_of(p)) cpu_bind_thread(&t, binding);
  return 0;
}

int cpu_bind_task(task_t* tk, cpu_binding* binding) {
  if (tk->tk_memb_list == nullptr) return ESRCH;
  for (proc_t& p : ring<&proc_t::p_tasknext>(tk->tk_memb_list)) bind_member(&p, binding);
  return 0;
}

int cpu_bind_project(kproject_t* project, cpu_binding* binding) {
  bool found = false;
  for (proc_t& p : all_processes()) {
    if (p.p_stat != ProcState::running || p.p_task == nullptr || p.p_task->tk_proj != project) continue;
    bind_member(&p, binding);
    found = true;
  }
  return found ? 0 : ESRCH;
}

void affinity_set(cpu_t* cp) {
  ASSERT(mutex_owned(&cpu_lock) && accepts_threads(cp));
  kthread_t* t = curthread;
  thread_lock(t);
  ASSERT(t->t_affinitycnt == 0 || t->t_bound_cpu == cp);
  t->t_affinitycnt++;
  t->t_bound_cpu = cp;
  thread_unlock(t);
  while (curcpu() != cp) preempt();
}

void affinity_clear() {
  kthread_t* t = curthread;
  ThreadLockGuard guard{t};
  if (--t->t_affinitycnt == 0) follow_user_binding(t);
}
