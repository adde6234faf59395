// The sub-commands of lgrpsys that concern threads. Each returns the call's result, having set the error if any.
#pragma once

#include <os/sched/affinity.h>
#include <os/user_ptr.h>

int lgrp_affinity_get(UserPtr<lgrp_affinity_args> address);
int lgrp_affinity_set(UserPtr<lgrp_affinity_args> address);
int lgrp_home_get(idtype_t type, id_t id);

inline int check_group(lgrp_id_t id) { return id < 0 ? EINVAL : id >= nlgrps ? ESRCH : 0; }

inline bool in_partition(const cpupart_t* part, lgrp_id_t id) { return (part->cp_lgrpset >> id & 1) != 0; }
