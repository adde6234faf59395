// Raw I/O: moving data straight between a device and a process's pages.
#pragma once

#include <vm/types.h>

struct anon;
struct buf;
struct uio;
enum class BufFlags : uint32_t;

extern "C" {

void physio_bufs_init();

// Locks the memory of `uiop` a piece at a time, as trimmed by `mincnt`, and has `strategy` transfer it. Stops at the
// first error or short transfer. Drivers call it as physio() (<os/copy.h>).
int default_physio(int (*strategy)(buf*), buf* bp, dev_t dev, BufFlags rw, void (*mincnt)(buf*), uio* uiop);
void minphys(buf* bp);

// 0 if the current process may read the range (`access` is the read flag) or write it (anything else).
int useracc(void* addr, size_t count, BufFlags access);

// Locks the user pages of a range and maps them read-only at `kaddr` (unless that is COW_NO_MAPPING). With `cow` they
// become copy-on-write and `slots` receives a reference to each one's slot, or null. *lenp returns the bytes done.
// That takes a private vnode segment of base pages, none of them held for I/O: ENOTSUP otherwise.
int cow_mapin(as* space, caddr_t uaddr, caddr_t kaddr, page** cached, anon** slots, size_t* lenp, bool cow);
}

#define COW_NO_MAPPING (reinterpret_cast<caddr_t>(-1))
