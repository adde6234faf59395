// The answers of a system that is no member of a cluster.
#include <kplt/absent/cluster.h>

void clboot_modload(modctl*) {}
void cluster() {}
int cladmin(int, int, uintptr_t) { return -1; }
int clconf_get_nodeid() { return 0; }
void clboot_mountroot() {}
int clconf_maximum_nodeid() { return -1; }
void cl_flk_state_transition_notify(lock_descriptor*, LockStatus, LockStatus) {}
