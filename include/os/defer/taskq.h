// Task queues: run functions on kernel threads.
//
// A static queue starts its tasks in order on a fixed set of threads. A dynamic one makes threads as they are needed,
// up to its limit, and promises no order.
#pragma once

#include <os/types.h>

struct _kthread;
struct taskq;
using taskq_t = taskq;
using taskqid_t = uintptr_t;  // 0: the task was not queued

enum class TaskqFlags : uint32_t {
  none = 0,
  prepopulate = 0x1,
  checkpoint_safe = 0x2,  // the threads need not be stopped for a checkpoint
  dynamic = 0x4,
  // The queue's own state.
  active = 0x10000,
  suspended = 0x20000,
};
KIVRA_FLAG_SET(TaskqFlags);

enum class TaskFlags : uint32_t {
  none = 0,
  sleep = 0,
  no_sleep = 0x1,
  no_queue = 0x2,  // dynamic queues: fail unless a thread can take the task at once
};
KIVRA_FLAG_SET(TaskFlags);

extern "C" {

using task_func_t = void (*)(void* arg);

extern taskq_t* system_taskq;

void taskq_init();
void system_taskq_init();  // from init_tbl: its threads need callouts

taskq_t* taskq_create(const char* name, int nthreads, pri_t pri, int minalloc, int maxalloc, TaskqFlags flags);
void taskq_destroy(taskq_t* tq);
taskqid_t taskq_dispatch(taskq_t* tq, task_func_t func, void* arg, TaskFlags flags);
void taskq_wait(taskq_t* tq);
void taskq_suspend(taskq_t* tq);  // the same thread must resume it
void taskq_resume(taskq_t* tq);
bool taskq_suspended(const taskq_t* tq);
bool taskq_member(const taskq_t* tq, const _kthread* t);

}  // extern "C"
