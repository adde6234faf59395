// What swapfs and the swap areas share.
#pragma once

#include <fs/vnode.h>
#include <kplt/hat.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/proc/cred.h>
#include <os/ranges.h>
#include <vm/anon_hash.h>
#include <vm/swap.h>

// A place on a swap area.
struct SwapPlace {
  vnode_t* vp = nullptr;
  u_offset_t offset = 0;
};

enum class SwapNaming { done, no_space, no_slot };

// One swap area: a run of page-sized slots on a device or in a file. Guarded by swapinfo_lock.
struct swapinfo {
  size_t si_soff;  // its first byte on the vnode
  size_t si_eoff;  // and one past its last
  vnode_t* si_vp;  // held; of a device, the common vnode
  struct swapinfo* si_next;
  pgcnt_t si_allocs;  // pages handed out since allocation last moved here
  SwapAreaFlags si_flags;
  pgcnt_t si_npgs;
  pgcnt_t si_nfpgs;
  size_t si_pnamelen;  // with the terminator
  char* si_pname;
  size_t si_mapsize;
  uint32_t* si_swapslots;  // a bit for each slot in use; those past the last are set
  pgcnt_t si_hint;         // where the next search starts
  size_t si_checkcnt;      // words and bits examined
  size_t si_alloccnt;      // searches

  bool holds(const vnode_t* vp, u_offset_t offset) const {
    return vp == si_vp && offset >= si_soff && offset < si_eoff;
  }
};
using swapinfo_t = struct swapinfo;

extern "C" {

extern swapinfo_t* swapinfo;  // in order of addition
extern swapinfo_t* silast;    // where allocation starts
extern kmutex_t swapinfo_lock;

// Takes a run of up to *len bytes. With `elsewhere`, not from the area that holds *place.
bool swap_phys_alloc(SwapPlace* place, size_t* len, bool elsewhere);

// Where the copy of an anonymous page is; a null vnode if it has none. EIDRM if no slot has that name.
int swap_getphysname(vnode_t* vp, u_offset_t offset, SwapPlace* place);

// Finds a new home for the page at `offset` and for as much as possible of the cluster around it, which is narrowed to
// what was housed. When swap is full, the page alone may still go to where it was before.
SwapNaming swap_newphysname(vnode_t* vp, u_offset_t offset, u_offset_t* cluster, size_t* len, SwapPlace* place);
}

inline auto swap_areas() { return chain<&swapinfo_t::si_next>(swapinfo); }
