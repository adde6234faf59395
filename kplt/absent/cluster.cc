// The answers of a system that is no member of a cluster.
#include <kplt/absent/cluster.h>
#include <kplt/stubs.h>

// clang-format off
asm(STUB_TABLE(misc, clconf)
    STUB(clconf_get_nodeid, nomod_zero, STUB_WEAK)
    STUB_TABLE_END);
// clang-format on

void clboot_modload(modctl*) {}
void cluster() {}
int cladmin(int, int, uintptr_t) { return -1; }
void clboot_mountroot() {}
int clconf_maximum_nodeid() { return -1; }
void cl_flk_state_transition_notify(lock_descriptor*, LockStatus, LockStatus) {}
