// Partitions of the processors. There is one, cp_default, to which every processor and thread belongs.
#pragma once

#include <kplt/run_queue.h>

constexpr int NO_PARTITION = -1;  // in t_bind_pset

extern "C" {

struct cpupart {
  cpupart* cp_next;        // a ring
  struct cpu* cp_cpulist;  // its on-line processors, a ring through cpu_next_part; cpu_lock
  uint32_t cp_gen;         // changes with its processors
  uint64_t cp_lgrpset;     // the locality groups that it has processors in
  lpl* cp_lgrploads;       // indexed by group

  // Statistics, written by the clock alone.
  uint32_t cp_nrunning;
  uint32_t cp_nrunnable;
  uint64_t cp_updates;
  uint64_t cp_nrunnable_cum;
  uint64_t cp_nwaiting_cum;
  int cp_hp_avenrun[3];

  disp_t cp_kp_queue;  // unbound threads of kpreemptpri and above
};
using cpupart_t = cpupart;

extern cpupart_t cp_default;
extern cpupart_t* cp_list_head;

}  // extern "C"
