// A run queue: the runnable threads of one processor, or those that any processor of a partition may take.
#pragma once

#include <kplt/level.h>
#include <os/lib/bitmap.h>

// Global priorities: time-sharing, then the kernel's own threads, then real-time classes, then interrupt threads.
constexpr pri_t IDLE_PRIORITY = -1;
constexpr pri_t LOWEST_SYSTEM_PRIORITY = 60;
constexpr pri_t HIGHEST_SYSTEM_PRIORITY = 99;
constexpr pri_t HIGHEST_CLASS_PRIORITY = 159;
constexpr pri_t interrupt_priority(int level) { return static_cast<pri_t>(HIGHEST_CLASS_PRIORITY + level); }
constexpr int PRIORITY_COUNT = interrupt_priority(LOCK_LEVEL) + 1;

struct disp {
  disp_lock_t disp_lock;  // guards the rest, and is the thread lock of every thread in the queue
  pri_t disp_maxrunpri;   // IDLE_PRIORITY when it is empty
  int disp_nrunnable;
  struct cpu* disp_cpu;                                  // null for a partition's
  uint32_t disp_occupied[bitmap_words(PRIORITY_COUNT)];  // a bit for each priority that has threads
  kthread_t* disp_last[PRIORITY_COUNT];                  // each priority's threads are a ring through t_link
};
using disp_t = disp;
