// Core files. The core decides whether one is written, where and as whom; the program's loader decides what is in it.
#pragma once

#include <abi/core.h>
#include <fs/uio.h>
#include <os/proc/proc.h>

extern "C" {

extern CoreOptions core_options;

// In init's process, whose pattern every other inherits.
void init_core();
// Dumps the calling process, whose other LWPs are held. Returns 0 if a file was written, else 1.
int core(int sig);

// For loaders: write bytes, or the parts of a range of the process that have memory behind them.
int core_write(vnode* vp, uio_seg space, offset_t offset, const void* addr, size_t len, rlim64_t limit, cred* cr);
int core_seg(proc_t* p, vnode* vp, offset_t offset, caddr_t addr, size_t size, rlim64_t limit, cred* cr);
}
