// Working out what a process or a task has used. A task's own record holds the usage of the members that have exited.
// Lock order: pidlock, a process's lock, tk_usage_lock.
#include <devices/devno.h>
#include <kplt/time.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/session.h>
#include <os/resource/exacct.h>
#include <os/resource/task.h>
#include <os/time/arith.h>

namespace {

// One event counter, as an LWP, a process record and a task record call it.
struct Counter {
  uint64_t lrusage::*lwp;
  uint64_t proc_usage_t::*process;
  uint64_t task_usage_t::*task;
};

// The loops in add_counters, add_process and subtract all run over this table, so a row added here
// is summed per process, summed per task and reduced for an interval without further code. CPU
// time is not in it, because it is kept in ticks and converted separately.
constexpr Counter COUNTERS[] = {
    {&lrusage::minflt, &proc_usage_t::pu_minflt, &task_usage_t::tu_minflt},
    {&lrusage::majflt, &proc_usage_t::pu_majflt, &task_usage_t::tu_majflt},
    {&lrusage::msgsnd, &proc_usage_t::pu_sndmsg, &task_usage_t::tu_sndmsg},
    {&lrusage::msgrcv, &proc_usage_t::pu_rcvmsg, &task_usage_t::tu_rcvmsg},
    {&lrusage::ioch, &proc_usage_t::pu_ioch, &task_usage_t::tu_ioch},
    {&lrusage::inblock, &proc_usage_t::pu_iblk, &task_usage_t::tu_iblk},
    {&lrusage::oublock, &proc_usage_t::pu_oblk, &task_usage_t::tu_oblk},
    {&lrusage::nvcsw, &proc_usage_t::pu_vcsw, &task_usage_t::tu_vcsw},
    {&lrusage::nivcsw, &proc_usage_t::pu_icsw, &task_usage_t::tu_icsw},
    {&lrusage::nsignals, &proc_usage_t::pu_nsig, &task_usage_t::tu_nsig},
    {&lrusage::nswap, &proc_usage_t::pu_nswp, &task_usage_t::tu_nswp},
    {&lrusage::sysc, &proc_usage_t::pu_nscl, &task_usage_t::tu_nscl},
};

template <typename Item>
bool selects(uint32_t mask, Item item) {
  // A mask may select several items at once; only the bit of this item is looked at.
  return (mask & exacct_item_bit(item)) != 0;
}

// The remainder is taken before it is scaled, so the nanoseconds stay below one second. With hz at
// 100 and 10,000,000 ns to a tick, 250 ticks give 2 seconds and 500,000,000 ns.
void split_ticks(uint64_t ticks, uint64_t& seconds, uint64_t& nanoseconds) {
  seconds = ticks / hz;
  nanoseconds = ticks % hz * nsec_per_tick;
}

void store_time(const timespec& ts, uint64_t& seconds, uint64_t& nanoseconds) {
  seconds = ts.tv_sec;
  nanoseconds = ts.tv_nsec;
}

// Adds to what the record already holds, so the caller must hand in counters that start at zero.
void add_counters(proc_usage_t* usage, const lrusage& counts) {
  for (const Counter& counter : COUNTERS) usage->*counter.process += counts.*counter.lwp;
}

// Of the LWPs that it still has.
void exacct_calculate_proc_mstate(proc_t* p, proc_usage_t* usage) {
  for (const kthread_t& t : threads_of(p)) add_counters(usage, t.t_lwp->lwp_ru);
}

// Of those that have exited, which in the end is all.
void exacct_copy_proc_mstate(const proc_t* p, proc_usage_t* usage) { add_counters(usage, p->p_ru); }

void add_process(task_usage_t* usage, const proc_t* p) {
  usage->tu_utime += p->p_utime;
  usage->tu_stime += p->p_stime;
  for (const Counter& counter : COUNTERS) usage->*counter.task += p->p_ru.*counter.lwp;
}

// Each total is lowered by at most its own value, since an unsigned result below zero would wrap
// to a huge number. If a total was 500 and is now 450, min(450, 500) is taken off and the interval
// shows 0, not a wrapped -50.
void subtract(task_usage_t* usage, const task_usage_t& earlier) {
  // A process that leaves for another task takes its usage along, so a total can fall.
  const auto reduce = [&](uint64_t task_usage_t::*total) { usage->*total -= min(usage->*total, earlier.*total); };
  reduce(&task_usage_t::tu_utime);
  reduce(&task_usage_t::tu_stime);
  for (const Counter& counter : COUNTERS) reduce(counter.task);
}

// The start is worked out backwards: the present wall-clock time less the age by the
// high-resolution clock. A process seen at 1000 s that is 40 s old gets 960 s, whatever the wall
// clock showed when it began.
void record_lifetime(const proc_t* p, proc_usage_t* usage, RecordKind kind) {
  timespec now, age;
  gethrestime(&now);
  hrt2ts(gethrtime() - p->p_mstart, &age);
  // Must come before timespecsub, which turns `now` into the start time. A record that is not
  // final leaves the finish fields untouched.
  if (kind == RecordKind::final) store_time(now, usage->pu_finishsec, usage->pu_finishnsec);
  timespecsub(&now, &age);
  store_time(now, usage->pu_startsec, usage->pu_startnsec);
}

void record_identity(proc_t* p, proc_usage_t* usage) {
  usage->pu_pid = pid_of(p);
  usage->pu_ancpid = p->p_ancpid;
  usage->pu_acflag = raw(p->p_user.u_acflag);
  usage->pu_taskid = p->p_task->tk_tkid;
  usage->pu_projid = p->p_task->tk_proj->kpj_id;
  usage->pu_major = getmajor(p->p_sessp->s_dev);
  usage->pu_minor = getminor(p->p_sessp->s_dev);
  strcpy(usage->pu_command, p->p_user.u_comm);
  // The credentials have a lock of their own, held here so that both ids come from the same
  // p_cred.
  MutexGuard guard{p->p_crlock};
  usage->pu_ruid = p->p_cred->cr_ruid;
  usage->pu_rgid = p->p_cred->cr_rgid;
}

// With pidlock and tk_usage_lock held.
void exacct_snapshot_task_usage(const task_t* tk, task_usage_t* usage) {
  *usage = *tk->tk_usage;
  for (const proc_t& p : ring<&proc_t::p_tasknext>(tk->tk_memb_list)) add_process(usage, &p);
}

// The first reports the totals, as if those had been zero before.
void exacct_get_interval_task_usage(task_t* tk, task_usage_t* usage) {
  // Allocated before the mutexes are taken, as the allocation may sleep. If an earlier interval
  // already left a tk_prevusage, the buffer is not released to the task and is freed on return,
  // after both locks are dropped.
  auto spare = KmemBuffer<task_usage_t>::zeroed(1);
  MutexGuard processes{pidlock};
  MutexGuard guard{tk->tk_usage_lock};
  exacct_snapshot_task_usage(tk, usage);
  if (tk->tk_prevusage == nullptr) tk->tk_prevusage = spare.release();
  // The exchange stores the new totals as the base for the next interval and yields the old ones,
  // before subtract changes *usage. Doing it after the subtraction would save a difference as the
  // base.
  subtract(usage, std::exchange(*tk->tk_prevusage, *usage));
}

}  // namespace

void exacct_calculate_proc_usage(proc_t* p, proc_usage_t* usage, uint32_t mask, RecordKind kind, int wait_status) {
  ASSERT(mutex_owned(&p_lock(p)));
  if (selects(mask, ProcItem::cpu_time)) {
    split_ticks(p->p_utime, usage->pu_utimesec, usage->pu_utimensec);
    split_ticks(p->p_stime, usage->pu_stimesec, usage->pu_stimensec);
  }
  if (selects(mask, ProcItem::times)) record_lifetime(p, usage, kind);
  record_identity(p, usage);
  usage->pu_wstat = wait_status;

  if (kind == RecordKind::final) return exacct_copy_proc_mstate(p, usage);
  exacct_calculate_proc_mstate(p, usage);
}

void exacct_calculate_task_usage(task_t* tk, task_usage_t* usage, uint32_t mask, RecordKind kind) {
  if (kind == RecordKind::interval) {
    exacct_get_interval_task_usage(tk, usage);
  } else if (kind == RecordKind::partial) {
    MutexGuard processes{pidlock};
    MutexGuard guard{tk->tk_usage_lock};
    exacct_snapshot_task_usage(tk, usage);
  } else {
    timespec now;
    gethrestime(&now);
    MutexGuard guard{tk->tk_usage_lock};
    // Written to the task's own record, not just to the copy, so later reads of tk_usage see the
    // finish time too.
    if (selects(mask, TaskItem::times)) store_time(now, tk->tk_usage->tu_finishsec, tk->tk_usage->tu_finishnsec);
    *usage = *tk->tk_usage;
  }
  // The tick totals are filled in by all three kinds above; only their split into seconds and
  // nanoseconds depends on the mask.
  if (!selects(mask, TaskItem::cpu_time)) return;
  split_ticks(usage->tu_utime, usage->tu_utimesec, usage->tu_utimensec);
  split_ticks(usage->tu_stime, usage->tu_stimesec, usage->tu_stimensec);
}

// Folds p into its task's own record. A snapshot adds the listed members to that record, so a
// process that stayed on the member list after this would be counted twice.
void exacct_update_task_mstate(proc_t* p) {
  MutexGuard guard{p->p_task->tk_usage_lock};
  add_process(p->p_task->tk_usage, p);
}
