// Processors and locality groups, as user programs see them.
#pragma once

#include <abi/procset.h>
#include <abi/types.h>

// What processor_bind takes in place of a processor's id.
constexpr processorid_t BIND_NONE = -1;
constexpr processorid_t BIND_QUERY = -2;

enum class ProcessorState : int {
  offline = 1,
  online = 2,
  query = 3,  // a request to p_online only
  powered_off = 5,
  no_interrupts = 6,  // runs threads, but takes no device interrupts
};

struct processor_info_t {
  ProcessorState pi_state;
  char pi_processor_type[16];
  char pi_fputypes[32];
  int pi_clock;  // MHz
};
static_assert(sizeof(processor_info_t) == 56);

enum class LgrpCall : int {
  meminfo = 0,
  generation = 1,
  version = 2,
  snapshot = 3,
  get_affinity = 4,
  set_affinity = 5,
  latency = 6,
  home = 7,
};

constexpr int LGRP_VERSION = 1;

// The hierarchy as the caller may use it, or as the system has it.
enum class LgrpView : int { caller = 0, system = 1 };

// How strongly a thread is drawn to a group; a larger number is a stronger pull.
enum class LgrpAffinity : int { none = 0, weak = 0x10, strong = 0x100 };

using lgrp_id_t = int;

struct lgrp_affinity_args {
  idtype_t idtype;
  id_t id;
  lgrp_id_t lgrp;
  LgrpAffinity aff;
};
static_assert(sizeof(lgrp_affinity_args) == 16);

// A snapshot is this header and then the five arrays it points to, in the order of the pointers.
struct lgrp_snapshot_header_t {
  int ss_version;
  int ss_levels;
  int ss_nlgrps;
  int ss_nlgrps_os;
  int ss_nlgrps_max;
  lgrp_id_t ss_root;
  int ss_ncpus;
  LgrpView ss_view;
  int ss_pset;
  uint32_t ss_gen;
  size_t ss_size;
  uintptr_t ss_magic;  // the snapshot's own address
  uintptr_t ss_info;   // lgrp_info_t, one a group
  uintptr_t ss_cpuids;
  uintptr_t ss_lgrpset;  // bitmap of the groups that the caller can run in
  uintptr_t ss_parents;  // one bitmap a group
  uintptr_t ss_children;
};
static_assert(sizeof(lgrp_snapshot_header_t) == 68);

struct lgrp_info_t {
  uintptr_t info_parents;
  uintptr_t info_children;
  uint32_t info_mem_free;  // pages
  uint32_t info_mem_install;
  uintptr_t info_cpuids;
  int info_ncpus;
  lgrp_id_t info_lgrpid;
};
static_assert(sizeof(lgrp_info_t) == 28);
