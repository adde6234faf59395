// The pages that hold the records which LWPs share with the kernel.
#pragma once

#include <os/sched/schedctl.h>

struct proc;

void schedctl_shared_init();

// Gives `record` a slot in a page of its tag's pool, mapped in the calling process. Returns 0 or ENOMEM.
int schedctl_shared_alloc(sc_data* record);
void schedctl_shared_free(const sc_data* record);

// Takes the pages that the calling process has mapped out of its new child's address space.
void schedctl_shared_disown(proc* child);
