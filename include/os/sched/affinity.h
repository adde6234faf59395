// A thread's affinities for locality groups: null, or one for each possible group. Guarded by the thread's lock.
#pragma once

#include <kplt/lgrp.h>

extern "C" {

void lgrp_affinity_init(int** affinities);
void lgrp_affinity_free(int** affinities);

// The home that t likes best in the partition, looking from group `start` on; null if it likes none.
lpl_t* lgrp_affinity_best(_kthread* t, cpupart_t* part, lgrp_id_t start);

}  // extern "C"
