// The answers of a system that is no member of a cluster.
#include <kplt/absent/cluster.h>

void clboot_modload(modctl*) {}
void clboot_mountroot() {}
int clconf_maximum_nodeid() { return -1; }
void cl_flk_state_transition_notify(lock_descriptor*, LockStatus, LockStatus) {}
