// Swap: the file system that gives anonymous pages their names, and the areas on disk that hold their copies.
#pragma once

#include <abi/swap.h>
#include <vm/types.h>

struct anon;
struct vfssw;

extern "C" {

// Floors on memory that is reserved as swap, in pages. A value set before start-up replaces the default.
extern pgcnt_t swapfs_minfree;  // never reserved
extern pgcnt_t swapfs_desfree;  // what swapfs_minfree is raised to once there are swap areas
extern pgcnt_t swapfs_reserve;  // only the super-user may reserve these

// The initialiser of the file-system type "swapfs".
int swapinit(struct vfssw* entry, int type);

// The swap control call; `arg` is a user address.
int swapctl(SwapCommand command, void* arg, int* result);

// Does the range overlap a swap area of `vp`?
bool swap_in_range(vnode* vp, u_offset_t offset, size_t len);

extern int nswapfiles;
}
