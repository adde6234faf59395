// Shared memory whose translations are shared too.
#pragma once

#include <vm/seg.h>

extern "C" {

extern const seg_ops segspt_shmops;  // of an attachment
extern pgcnt_t segspt_minfree;       // locking shared memory leaves this much of availrmem

// How much of an attachment, from its base, has memory behind it.
size_t segspt_real_size(seg* attachment);
}
