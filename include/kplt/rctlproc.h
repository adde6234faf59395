// The controls that every process has, and how the numbered resource limits map onto them. They keep p_stk_ctl,
// p_fsz_ctl, p_vmem_ctl and p_fno_ctl equal to the enforced values.
#pragma once

#include <os/resource/rctl.h>

extern "C" {

// Indexed by RLIMIT_*: the control, and the actions and signal that a new limit gets.
extern rctl_hndl_t rctlproc_legacy[RLIMIT_COUNT];
extern const RctlLocalFlags rctlproc_flags[RLIMIT_COUNT];
extern const int rctlproc_signals[RLIMIT_COUNT];
// The largest finite limit: what "unlimited" comes to.
extern const uint64_t rlim_infinity_map[RLIMIT_COUNT];

void rctlproc_init();
// Gives a process its default limits. Its lock held; spare from rctl_rlimit_set_prealloc(RLIMIT_COUNT).
void rctlproc_default_init(proc* p, rctl_alloc_gp_t* spare);

// The enforced value of one of p's limits; and firing its actions, once the caller has found it exceeded. Both take
// p's lock.
rctl_qty_t rctlproc_limit(proc* p, int resource);
void rctlproc_exceeded(proc* p, int resource, RctlMode mode);

}  // extern "C"
