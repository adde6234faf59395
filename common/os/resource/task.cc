// The table of tasks, and processes joining and leaving them.
//
// The last release takes a task out of the table at once. Its record lives on until the accounting queue has written it
// up, which may take a file system's locks and so cannot be done by whoever releases it.
#include <kplt/atomic.h>
#include <kplt/time.h>
#include <os/defer/taskq.h>
#include <os/mem/id_space.h>
#include <os/resource/exacct.h>
#include <os/resource/task.h>

#include "rctl_private.h"

size_t task_hash_size = 256;
task_t* task0p;
rctl_hndl_t rc_task_lwps;
rctl_hndl_t rc_task_cpu_time;

namespace {

constexpr taskid_t TASK_ID_LIMIT = 999999;

kmem_cache_t* task_cache;
id_space_t* taskid_space;
mod_hash_t* task_hash;
kmutex_t task_hash_lock;

rctl_qty_t task_lwps_usage(rctl_t*, proc_t* p) {
  MutexGuard guard{p->p_task->tk_usage_lock};
  return p->p_task->tk_nlwps;
}

// Fires when the value would be exceeded: with a value of 10, the eleventh LWP sets it off and the
// tenth does not.
bool task_lwps_test(rctl_t* control, proc_t* p, rctl_val_t* value, rctl_qty_t increment, RctlMode) {
  return task_lwps_usage(control, p) + increment > value->rcv_value;
}

rctl_qty_t task_cpu_time_usage(rctl_t*, proc_t* p) { return p->p_task->tk_cpu_time / hz; }

// Time is kept in ticks and the value in seconds. At 100 ticks a second, 5990 and 10 more make 60
// seconds, which fires a value of 60: reaching it is enough here.
bool task_cpu_time_test(rctl_t*, proc_t* p, rctl_val_t* value, rctl_qty_t increment, RctlMode) {
  return (p->p_task->tk_cpu_time + increment) / hz >= value->rcv_value;
}

constexpr rctl_ops_t task_lwps_ops = {
    .rco_action = rcop_no_action,
    .rco_get_usage = task_lwps_usage,
    .rco_set = rcop_no_set,
    .rco_test = task_lwps_test,
};

constexpr rctl_ops_t task_cpu_time_ops = {
    .rco_action = rcop_no_action,
    .rco_get_usage = task_cpu_time_usage,
    .rco_set = rcop_no_set,
    .rco_test = task_cpu_time_test,
};

// It is in the table, held once: without that hold, anybody who looked it up and let go would end it.
task_t* new_task(projid_t project, rctl_set_t* controls, taskid_t ancestor) {
  auto* tk = kmem_cache_new<task_t>(task_cache);
  *tk = {
      .tk_tkid = id_alloc(taskid_space),
      .tk_proj = project_hold_by_id(project, ProjectLookup::create),
      .tk_hold_count = 1,
      .tk_usage = kmem_new<task_usage_t>(),
      .tk_rctls = controls,
  };
  tk->tk_usage->tu_anctaskid = ancestor;

  mod_hash_hndl_t reservation;
  // The table entry's memory is set aside before the mutex is taken, so that inserting under it
  // needs no allocation.
  mod_hash_reserve(task_hash, &reservation);
  MutexGuard guard{task_hash_lock};
  if (mod_hash_insert_reserve(task_hash, id_key(tk->tk_tkid), tk, reservation) != 0) {
    panic("unable to insert task %d(%p)", tk->tk_tkid, tk);
  }
  return tk;
}

void join_ring(task_t* tk, proc_t* p) {
  // In an empty task the process first becomes its own predecessor, so that the splice below also
  // makes a ring of one. Otherwise it goes between the last member and the old head, and becomes
  // the head itself.
  proc_t* next = tk->tk_memb_list != nullptr ? tk->tk_memb_list : (p->p_taskprev = p);
  p->p_tasknext = next;
  p->p_taskprev = next->p_taskprev;
  p->p_taskprev->p_tasknext = next->p_taskprev = p;
  tk->tk_memb_list = p;
  p->p_task = tk;
}

void count_lwps(task_t* tk, int change) {
  MutexGuard guard{tk->tk_usage_lock};
  tk->tk_nlwps += change;
}

}  // namespace

void task_init() {
  using enum RctlGlobalFlags;
  task_cache = kmem_cache_create("task_cache", sizeof(task_t), 0);
  taskid_space = id_space_create("taskid_space", 0, TASK_ID_LIMIT);
  // The null destructor leaves the task's record alone when its entry is removed, since the
  // accounting still has to read it.
  task_hash = create_id_hash("task_hash", task_hash_size, mod_hash_null_valdtor);
  rc_task_lwps = rctl_register("task.max-lwps", RctlEntity::task, none, INT32_MAX, INT32_MAX, &task_lwps_ops);
  rc_task_cpu_time =
      rctl_register("task.max-cpu-time", RctlEntity::task, deny_never | cpu_time | infinite | signal_self_only,
                    UINT64_MAX, UINT64_MAX, &task_cpu_time_ops);

  task0p = new_task(0, rctl_set_create(), 0);
  task0p->tk_nlwps = p0.p_lwpcnt;
  // Both controls are registered by now; a set does not gain those that are registered after it
  // was filled.
  rctl_alloc_gp_t* spare = rctl_set_init_prealloc(RctlEntity::task);
  const ScopeExit free_spares{[=] { rctl_prealloc_destroy(spare); }};
  MutexGuard guard{p_lock(&p0)};
  rctl_set_init(RctlEntity::task, &p0, task0p->tk_rctls, spare);
  // task_attach would add a hold. Here the one from new_task becomes the process's own.
  join_ring(task0p, &p0);
}

task_t* task_create(projid_t project) {
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  task_t* ancestor = p->p_task;
  // This keeps the ancestor and its set alive once the process is unlocked. It is let go only
  // after its controls and id have been read.
  task_hold(ancestor);
  guard.unlock();

  const ScopeExit release{[=] { task_rele(ancestor); }};
  return new_task(project, rctl_set_clone(ancestor->tk_rctls, nullptr, p, RctlDup::copy), ancestor->tk_tkid);
}

// The caller needs a hold of its own or the table's lock, or the last release could happen at the
// same moment.
void task_hold(task_t* tk) { atomic_add(&tk->tk_hold_count, 1); }

task_t* task_hold_by_id(taskid_t id) {
  MutexGuard guard{task_hash_lock};
  auto* tk = mod_hash_lookup<task_t>(task_hash, id_key(id));
  if (tk != nullptr) task_hold(tk);
  return tk;
}

void task_rele(task_t* tk) {
  // Dropping the count under the table's lock keeps task_hold_by_id from finding a task between
  // its last release and its removal.
  MutexGuard guard{task_hash_lock};
  if (atomic_add(&tk->tk_hold_count, -1) != 0) return;
  if (mod_hash_destroy(task_hash, id_key(tk->tk_tkid)) != 0) panic("unable to delete task %d", tk->tk_tkid);
  guard.unlock();
  taskq_dispatch(exacct_queue, exacct_commit_task, tk, TaskFlags::sleep);
}

// task_rele has taken the id out of the table before this, so a new task that is given the same id
// does not clash with the old entry.
void task_end(task_t* tk) {
  project_rele(tk->tk_proj);
  kmem_delete(tk->tk_usage);
  if (tk->tk_prevusage != nullptr) kmem_delete(tk->tk_prevusage);
  rctl_set_free(tk->tk_rctls);
  id_free(taskid_space, tk->tk_tkid);
  kmem_cache_free(task_cache, tk);
}

void task_attach(task_t* tk, proc_t* p) {
  ASSERT(mutex_owned(&pidlock));
  task_hold(tk);
  join_ring(tk, p);
  // The process is already linked to its task, so the callbacks can look at p_task. Nothing is
  // copied, hence no spares.
  rctl_set_dup(nullptr, nullptr, p, tk->tk_proj->kpj_rctls, nullptr, RctlDup::notify);
  rctl_set_dup(nullptr, nullptr, p, tk->tk_rctls, nullptr, RctlDup::notify);
}

void task_begin(task_t* tk, proc_t* p) {
  timespec now;
  gethrestime(&now);
  {
    MutexGuard guard{tk->tk_usage_lock};
    tk->tk_usage->tu_startsec = now.tv_sec;
    tk->tk_usage->tu_startnsec = now.tv_nsec;
  }
  // The member's hold is taken before the creator's is dropped, so the count cannot touch zero and
  // a bare decrement will do.
  task_attach(tk, p);
  atomic_add(&tk->tk_hold_count, -1);  // the creator's; the member's remains
}

// The process's hold on the task is not released here, while p_task is cleared, so whoever gives
// up that hold needs a pointer of their own.
void task_detach(proc_t* p) {
  ASSERT(mutex_owned(&pidlock));
  task_t* tk = p->p_task;
  p->p_taskprev->p_tasknext = p->p_tasknext;
  p->p_tasknext->p_taskprev = p->p_taskprev;
  // p_tasknext is still intact; if it leads back to the process itself, that was the last member.
  if (tk->tk_memb_list == p) tk->tk_memb_list = p->p_tasknext != p ? p->p_tasknext : nullptr;

  rctl_set_tearoff(tk->tk_rctls, p);
  rctl_set_tearoff(tk->tk_proj->kpj_rctls, p);
  p->p_task = nullptr;
  p->p_taskprev = p->p_tasknext = nullptr;
}

void task_change(task_t* tk, proc_t* p) {
  // The counts move first, because task_detach clears p_task. The hold that the caller has on the
  // new task is used up by task_begin.
  count_lwps(p->p_task, -p->p_lwpcnt);
  count_lwps(tk, p->p_lwpcnt);
  task_detach(p);
  task_begin(tk, p);
}

void nulltask() {}
