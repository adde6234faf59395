// The hooks of a cluster framework. Kivra never boots as a member of a cluster.
#pragma once

#include <os/types.h>

struct lock_descriptor;
struct modctl;
enum class LockStatus : int;

extern "C" {

void clboot_modload(modctl* mp);
void cluster();                                              // the body of the cluster process
int cladmin(int facility, int command, uintptr_t argument);  // an error number; negative if there is no such call
int clconf_get_nodeid();
void clboot_mountroot();
int clconf_maximum_nodeid();  // -1 when there is no configuration

// A lock request of the cluster's proxy file system is about to change its state.
void cl_flk_state_transition_notify(lock_descriptor* lock, LockStatus from, LockStatus to);
}
