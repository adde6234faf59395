// Locality groups: processors and the memory that is close to them. This machine is one group, which is also the root.
// Every thread has a home, which is the load record of a group in the thread's partition.
#pragma once

#include <abi/processor.h>
#include <kplt/partition.h>

struct _kthread;

enum class LgrpMemory : int { free = 1, installed = 3 };

extern "C" {

struct lgrp_t {
  lgrp_id_t lgrp_id;
  struct cpu* lgrp_cpu;  // its on-line processors, a ring through cpu_next_lgrp; cpu_lock
  uintptr_t lgrp_plathand;
};

struct lpl {
  int lpl_loadavg;  // threads, scaled by 2^16
  int lpl_ncpu;
  lgrp_id_t lpl_lgrpid;
};
using lpl_t = lpl;

extern int nlgrps;
extern int nlgrpsmax;
extern lgrp_t* lgrp_table[];
extern lgrp_t* lgrp_root;
extern uint32_t lgrp_gen;  // changes, under cpu_lock, with the hierarchy

void lgrp_root_init();  // once all processors are up

// With preemption off, or the thread's lock held. A null home takes the thread out of its group.
lpl_t* lgrp_choose(_kthread* t, cpupart_t* part);
void lgrp_move_thread(_kthread* t, lpl_t* home, bool update_load);
lgrp_id_t lgrp_home_id(const _kthread* t);

void lgrp_loadavg(lpl_t* lpl, int threads, bool age);  // from the clock, ten times a second for each processor
pgcnt_t lgrp_mem_size(lgrp_id_t group, LgrpMemory which);
int lgrp_plat_latency(uintptr_t from, uintptr_t to);

}  // extern "C"
