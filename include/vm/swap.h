// Swap: the file system that gives anonymous pages their names, and the areas on disk that hold their copies.
#pragma once

#include <abi/swap.h>
#include <vm/types.h>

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

// For the anon layer.
constexpr size_t SWAPFS_VNODES = 2048;
extern pgcnt_t swap_maxcontig;  // pages taken from one area before allocation moves on to the next
extern vnode** swap_vnodes;     // made as they are first asked for, and never freed
vnode* swapfs_makevp(size_t number);
void swap_phys_free(vnode* vp, u_offset_t offset, size_t len);

// Gets one page as swapfs's getpage does, but if it is not in memory puts it in `frame`, an exclusively locked part of
// a large page, which stays so. *placed counts the frames filled. ANON_TRY_SMALLER or ANON_TRY_LARGER if the page is in
// memory at another size.
int swap_getconpage(vnode* vp, u_offset_t offset, page** result, page* frame, spgcnt_t* placed, seg* sp, caddr_t addr,
                    seg_rw rw, cred* cr);
}

// Inline, since every new slot is named after one.
inline vnode* swapfs_getvp(size_t number) {
  vnode* vp = read_once(swap_vnodes[number]);
  return vp != nullptr ? vp : swapfs_makevp(number);
}
