// A run queue: the runnable threads of one processor, or those that any processor of a partition may take.
#pragma once

#include <kplt/spin.h>
#include <os/types.h>

struct _kthread;

// Global priorities: time-sharing, then the kernel's own threads, then real-time classes, then interrupt threads.
constexpr pri_t IDLE_PRIORITY = -1;
constexpr pri_t LOWEST_SYSTEM_PRIORITY = 60;
constexpr pri_t HIGHEST_SYSTEM_PRIORITY = 99;
constexpr pri_t HIGHEST_CLASS_PRIORITY = 159;
constexpr pri_t interrupt_priority(int level) { return static_cast<pri_t>(HIGHEST_CLASS_PRIORITY + level); }
constexpr int PRIORITY_COUNT = interrupt_priority(10) + 1;

struct disp_t {
  lock_t disp_lock;              // guards the rest, and is the thread lock of every thread in the queue
  volatile pri_t disp_maxrunpri;  // IDLE_PRIORITY when it is empty
  volatile int disp_nrunnable;
  uint32_t disp_occupied[(PRIORITY_COUNT + 31) / 32];  // a bit for each priority that has threads
  _kthread* disp_last[PRIORITY_COUNT];                 // each priority's threads are a ring through t_link
};
