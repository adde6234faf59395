// Tasks: groups of processes started together, within one project. Every process is in exactly one.
//
// The ring of members and p_task change under pidlock and the process's lock. task_hash_lock guards the table and the
// fall of tk_hold_count to zero; tk_usage_lock the usage records and tk_nlwps.
#pragma once

#include <os/resource/project.h>

struct task_usage;

extern "C" {

struct task {
  taskid_t tk_tkid;
  TaskOptions tk_flags;
  kproject_t* tk_proj;     // held
  uint32_t tk_hold_count;  // one for each member, and passing holds
  proc* tk_memb_list;      // a ring through p_tasknext
  kmutex_t tk_usage_lock;
  task_usage* tk_usage;      // of the members that have exited
  task_usage* tk_prevusage;  // the totals at the last interval record
  rctl_set_t* tk_rctls;
  rctl_qty_t tk_nlwps;
  rctl_qty_t tk_cpu_time;  // ticks; written by the clock alone
};
using task_t = task;

extern task_t* task0p;
extern rctl_hndl_t rc_task_lwps;
extern rctl_hndl_t rc_task_cpu_time;

void task_init();  // from thread_init, after project_init

// A task without members. The creator's hold on it passes to the first member, in task_begin or task_change.
task_t* task_create(projid_t project);
void task_hold(task_t* tk);
task_t* task_hold_by_id(taskid_t id);
void task_rele(task_t* tk);  // may sleep
void task_end(task_t* tk);   // once its last accounting record is written

// With pidlock and p's lock held. A member holds its task; the caller of task_detach or task_change releases the old
// one afterwards.
void task_attach(task_t* tk, proc* p);
void task_begin(task_t* tk, proc* p);
void task_detach(proc* p);
void task_change(task_t* tk, proc* p);

void nulltask();

}  // extern "C"
