// The swap file system: the vnodes under which anonymous pages live in the page cache. It is never mounted.
//
// A page gets a place on a swap area only when it is written, and a new one each time, so that pages which leave
// together lie together. To give them the chance, the page daemon's pushes wait on a short list until there are enough
// for a cluster. swapfs_lock guards that list and the making of vnodes.
#include <fs/vfs.h>
#include <kplt/atomic.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <vm/pageout.h>
#include <vm/pvn.h>
#include <vm/seg_spt.h>
#include <vm/swap_page.h>

#include "internal.h"

// Tunables.
pgcnt_t swapfs_minfree;
pgcnt_t swapfs_desfree;
pgcnt_t swapfs_reserve;
int swap_nopage;  // non-zero: never write an anonymous page

// How clusters end: each `pages` counter adds up their sizes, each `fail` counter counts them.
uint_t swap_getiopages, swap_getiofail;  // nothing else was waiting
uint_t swap_otherpages, swap_otherfail;  // the next page could not be had
uint_t swap_klustpages, swap_klustfail;  // its new place was not adjacent
uint_t swap_pagespushed, swap_putpagecnt;
uint_t swapfs_vpcount;
vnode_t** swap_vnodes;

namespace {

constexpr size_t MEGABYTE = 1024 * 1024;

kmutex_t swapfs_lock;
vfs_t swap_vfs;

async_reqs* sw_freelist;
async_reqs* sw_pendlist;  // newest first; each holds its vnode
size_t sw_pending_size;

// ---- The floors on memory that is reserved as swap

pgcnt_t initial_swapfs_desfree;
pgcnt_t initial_swapfs_minfree;
pgcnt_t initial_swapfs_reserve;
pgcnt_t swapfs_pending_delete;  // memory on its way out of the machine

bool swapfs_recalc(pgcnt_t memory) {
  pgcnt_t floor = set_or(initial_swapfs_minfree, max(btopr(2 * MEGABYTE), memory / 8));
  if (floor > memory) return false;
  if (availrmem < floor) {
    if (segspt_minfree == 0 || segspt_minfree >= availrmem) return false;
    floor = segspt_minfree;
  }
  swapfs_minfree = floor;
  swapfs_desfree = set_or(initial_swapfs_desfree, btopr(7 * MEGABYTE / 2));
  swapfs_reserve = set_or(initial_swapfs_reserve, clamp(memory / 128, btopr(4 * MEGABYTE), btopr(128 * MEGABYTE)));
  return true;
}

bool recalc_with_pending(spgcnt_t change) {
  return swapfs_recalc(physmem - atomic_add(&swapfs_pending_delete, change));
}

const kphysm_setup_vector_t swap_mem_config_vec = {
    .version = KPHYSM_SETUP_VECTOR_VERSION,
    .post_add = [](void*, pgcnt_t) { recalc_with_pending(0); },
    .pre_del = [](void*, pgcnt_t count) { return recalc_with_pending(count) ? 0 : EBUSY; },
    .post_del = [](void*, pgcnt_t count, bool) { recalc_with_pending(-count); },
};

// ---- Pushes that wait for company

async_reqs* pop(async_reqs*& list) { return list == nullptr ? nullptr : std::exchange(list, list->a_next); }

// Null also when a cluster's worth is waiting already.
async_reqs* sw_getfree() {
  MutexGuard guard{swapfs_lock};
  return sw_pending_size < klustsize ? pop(sw_freelist) : nullptr;
}

void sw_putfree(async_reqs* request) {
  vn_rele(request->a_vp);
  MutexGuard guard{swapfs_lock};
  request->a_next = std::exchange(sw_freelist, request);
}

async_reqs* sw_getreq() {
  MutexGuard guard{swapfs_lock};
  if (sw_pendlist != nullptr) sw_pending_size -= PAGESIZE;
  return pop(sw_pendlist);
}

void sw_putbackreq(async_reqs* request) {
  MutexGuard guard{swapfs_lock};
  request->a_next = std::exchange(sw_pendlist, request);
  sw_pending_size += PAGESIZE;
}

void sw_putreq(async_reqs* request, vnode_t* vp, u_offset_t offset) {
  vn_hold(vp);
  *request = push_request(vp, offset);
  sw_putbackreq(request);
  pageout_uncount_push();
}

// ---- Reading

int read_place(SwapPlace place, page_t* pp, BufFlags flags, cred* cr) {
  return place.vp->v_op->vop_pageio(place.vp, pp, place.offset, PAGESIZE, BufFlags::read | flags, cr);
}

// Fills a page that has just been created. Unless the caller waits for it, its locks go when that is done.
int fill_page(vnode_t* vp, page_t* pp, bool wait, cred* cr) {
  SwapPlace place;
  int error = swap_getphysname(vp, pp->p_offset, &place);
  if (error == 0 && place.vp != nullptr) {
    if (!wait) return read_place(place, pp, BufFlags::async, cr);
    error = read_place(place, pp, BufFlags::none, cr);
  } else if (error == 0) {
    pagezero(pp, 0, PAGESIZE);
  }

  if (error != 0) {
    pvn_read_done(pp, BufFlags::error);
  } else if (!wait) {
    pvn_io_done(pp);
  }
  return error;
}

// A stack must lie where memory is never taken out of the machine.
bool is_outside_cage(const page_t* pp, const seg* sp) {
  return kcage_on && sp == segkp && !has(pp->p_state, PageState::no_reloc);
}

// Inline in swap_getpage, which every new anonymous page comes through, so that the page's creation runs a window
// nearer the fault.
[[gnu::always_inline]] inline int swap_getapage(vnode_t* vp, u_offset_t offset, size_t /*len*/, Prot* protp, page** pl,
                                                size_t plsz, seg* sp, caddr_t addr, seg_rw rw, cred* cr) {
  if (protp != nullptr) *protp = Prot::all;
  const PageCreate how = swap_create_flags(sp);

  page_t* pp = nullptr;
  while (pp == nullptr) {
    // A page that is to be created is hardly ever there already, so it is not looked for first.
    if (rw == S_CREATE && (pp = page_create_va(vp, offset, PAGESIZE, how, sp, addr)) != nullptr) break;

    page_t* found = page_lookup(vp, offset, rw == S_CREATE ? SE_EXCL : SE_SHARED);
    if (found == nullptr) {
      pp = page_create_va(vp, offset, PAGESIZE, how, sp, addr);
    } else if (is_outside_cage(found, sp)) {
      page_unlock(found);
      vp->v_op->vop_putpage(vp, offset, PAGESIZE, BufFlags::invalidate, kcred);
    } else if (pl == nullptr) {
      page_unlock(found);
      return 0;
    } else {
      pl[0] = found;
      pl[1] = nullptr;
      return 0;
    }
  }

  if (rw != S_CREATE || pl == nullptr) {
    if (int error = fill_page(vp, pp, pl != nullptr, cr)) return error;
  }
  if (pl != nullptr) pvn_plist_init(pp, pl, plsz, offset, PAGESIZE, rw);
  return 0;
}

int swap_getpage(vnode_t* vp, u_offset_t offset, size_t len, Prot* protp, page** pl, size_t plsz, seg* sp, caddr_t addr,
                 seg_rw rw, cred* cr) {
  if (len <= PAGESIZE) return swap_getapage(vp, offset, len, protp, pl, plsz, sp, addr, rw, cr);
  return pvn_getpages(swap_getapage, vp, offset, len, protp, pl, plsz, sp, addr, rw, cr);
}

// ---- Writing

// Undoes pvn_getdirty.
void leave_dirty(page_t* pp) {
  hat_page_setattr(pp, PageAttr::modified);
  page_io_unlock(pp);
  page_unlock(pp);
}

bool find_place(const page_t* pp, SwapPlace* place) {
  u_offset_t cluster = pp->p_offset;
  size_t len = PAGESIZE;
  return swap_newphysname(pp->p_vnode, pp->p_offset, &cluster, &len, place) == SwapNaming::done;
}

// Pages with adjacent places, in the order of those.
struct Cluster {
  page_t* list;
  SwapPlace start;
  size_t len = PAGESIZE;

  bool join(page_t* pp, SwapPlace place) {
    if (place.vp != start.vp) return false;
    if (place.offset == start.offset + len) {
      page_append(&list, pp);
    } else if (place.offset + PAGESIZE == start.offset) {
      page_add(&list, pp);
      start = place;
    } else {
      return false;
    }
    len += PAGESIZE;
    return true;
  }

  void count_end(uint_t* total_pages_counter, uint_t* events) const {
    *total_pages_counter += btop(len);
    ++*events;
  }

  // Adds waiting pages until one does not fit. Never waits for a page.
  void gather() {
    while (len < klustsize) {
      async_reqs* request = sw_getreq();
      if (request == nullptr) return count_end(&swap_getiopages, &swap_getiofail);

      page_t* pp = page_lookup_nowait(request->a_vp, request->a_off, SE_EXCL);
      if (pp != nullptr && pvn_getdirty(pp, PUSH_AND_FREE | BufFlags::delayed_write)) {
        SwapPlace place;
        const bool placed = find_place(pp, &place);
        if (!placed || !join(pp, place)) {
          leave_dirty(pp);
          sw_putbackreq(request);
          return placed ? count_end(&swap_klustpages, &swap_klustfail) : count_end(&swap_otherpages, &swap_otherfail);
        }
      }
      sw_putfree(request);
      if (pp == nullptr) return count_end(&swap_otherpages, &swap_otherfail);
    }
  }

  int write(BufFlags flags, cred* cr) const {
    flags |= BufFlags::write;
    const int error = start.vp->v_op->vop_pageio(start.vp, list, start.offset, len, flags, cr);
    if (!has(flags, BufFlags::async)) pvn_write_done(list, error != 0 ? flags | BufFlags::error : flags);
    if (error == 0) count_end(&swap_pagespushed, &swap_putpagecnt);
    return error;
  }
};

int swap_putapage(vnode_t* vp, page_t* pp, u_offset_t* /*offp*/, size_t* lenp, BufFlags flags, cred* cr) {
  if (lenp != nullptr) *lenp = PAGESIZE;
  const bool from_daemon = flags == PUSH_AND_FREE;
  if (async_reqs* request = from_daemon ? sw_getfree() : nullptr) {
    const u_offset_t offset = pp->p_offset;
    leave_dirty(pp);
    sw_putreq(request, vp, offset);
    return 0;
  }

  Cluster cluster{pp, {}};
  if (!find_place(pp, &cluster.start)) {
    leave_dirty(pp);
    return from_daemon ? ENOMEM : 0;
  }
  if (from_daemon) cluster.gather();
  const int error = cluster.write(flags, cr);
  if (error != 0 && error != ENOMEM) cmn_err(Severity::warning, "swapfs_putapage: err %d\n", error);
  return error;
}

int put_one_page(vnode_t* vp, u_offset_t offset, BufFlags flags, cred* cr) {
  if (async_reqs* request = flags == PUSH_AND_FREE ? sw_getfree() : nullptr) {
    sw_putreq(request, vp, offset);
    return 0;
  }
  const bool frees = has(flags, BufFlags::free);
  const bool must_have_it = has(flags, BufFlags::invalidate) || (frees && !has(flags, BufFlags::async));
  page_t* pp =
      must_have_it ? page_lookup_to_free(vp, offset) : page_lookup_nowait(vp, offset, frees ? SE_EXCL : SE_SHARED);
  return pp != nullptr && pvn_getdirty(pp, flags) ? swap_putapage(vp, pp, nullptr, nullptr, flags, cr) : 0;
}

int swap_putpage(vnode_t* vp, u_offset_t offset, size_t len, BufFlags flags, cred* cr) {
  if (swap_nopage) return 0;
  if (has(vp->v_flag, VnodeFlags::no_map)) return ENOSYS;
  if (vp->v_pages == nullptr) return 0;

  if (len == 0) {
    if (curproc() == proc_pageout) panic("swapfs: pageout can't block");
    const int error = pvn_vplist_dirty(vp, offset, swap_putapage, flags, cr);
    if (error == 0 && offset == 0 && has(flags, BufFlags::invalidate) && vp->v_pages != nullptr) {
      cmn_err(Severity::warning, "swap_putpage: B_INVAL, pages not gone");
    }
    return error;
  }
  for (const u_offset_t end = offset + len; offset < end; offset += PAGESIZE) {
    if (int error = put_one_page(vp, offset, flags, cr)) return error;
  }
  return 0;
}

// True if the page's slot has a copy on a swap device, whose file system then disposes of the page.
[[gnu::noinline]] bool dispose_with_copy(vnode_t* vp, page_t* pp, BufFlags flags, bool dont_need, cred* cr) {
  SwapPlace place;
  if (swap_getphysname(vp, pp->p_offset, &place) != 0 || place.vp == nullptr) return false;
  place.vp->v_op->vop_dispose(place.vp, pp, flags, dont_need, cr);
  return true;
}

// The place stays out of this frame, so that the common way out is a jump that reuses it.
void swap_dispose(vnode_t* vp, page_t* pp, BufFlags flags, bool dont_need, cred* cr) {
  // Only the anon layer may end a large page, and it ends all of it.
  if (pp->p_szc != 0) return page_unlock(pp);
  if (nswapfiles != 0 && dispose_with_copy(vp, pp, flags, dont_need, cr)) return;
  fs_dispose(vp, pp, flags, dont_need, cr);
}

void swap_inactive(vnode_t*, cred*) {}

int swap_sync(vfs_t*, SyncFlags flags, cred*) {
  if (!has(flags, SyncFlags::swap)) return 1;
  for (size_t i = 0; i < SWAPFS_VNODES; i++) {
    if (vnode_t* vp = swap_vnodes[i]) swap_putpage(vp, 0, 0, PUSH_AND_FREE, kcred);
  }
  return 0;
}

const vnodeops swap_vnodeops = {
    .vop_inactive = swap_inactive,
    .vop_getpage = swap_getpage,
    .vop_putpage = swap_putpage,
    .vop_poll = fs_nosys_poll,
    .vop_dispose = swap_dispose,
};

const vfsops swap_vfsops = {.vfs_sync = swap_sync};

}  // namespace

vnode_t* swapfs_makevp(size_t number) {
  KmemBuffer<vnode_t> vp = KmemBuffer<vnode_t>::zeroed(1);
  vp->v_op = &swap_vnodeops;
  vp->v_vfsp = &swap_vfs;
  vp->v_count = 1;  // for ever
  vp->v_type = VREG;
  vp->v_flag = VnodeFlags::swap | VnodeFlags::swapfs;

  MutexGuard guard{swapfs_lock};
  if (swap_vnodes[number] == nullptr) {
    write_once(swap_vnodes[number], vp.release());
    swapfs_vpcount++;
  }
  return swap_vnodes[number];
}

int swapinit(struct vfssw* entry, int type) {
  swap_vnodes = kmem_new_array<vnode_t*>(SWAPFS_VNODES);
  swap_vfs.vfs_op = &swap_vfsops;
  swap_vfs.vfs_fstype = type;
  swap_vfs.vfs_bsize = PAGESIZE;

  initial_swapfs_desfree = swapfs_desfree;
  initial_swapfs_minfree = swapfs_minfree;
  initial_swapfs_reserve = swapfs_reserve;
  if (!swapfs_recalc(physmem)) panic("swapfs_minfree(%lu) > physmem(%lu)", ulong_t{swapfs_minfree}, ulong_t{physmem});
  kphysm_setup_func_register(&swap_mem_config_vec, nullptr);

  const size_t requests = 2 * btop(klustsize);
  async_reqs* const sw_ar = kmem_new_array<async_reqs>(requests);
  for (size_t i = 0; i < requests; i++) sw_ar[i].a_next = std::exchange(sw_freelist, &sw_ar[i]);

  entry->vsw_vfsops = &swap_vfsops;
  return 0;
}

int swap_getconpage(vnode* vp, u_offset_t offset, page** result, page* frame, spgcnt_t* placed, seg* sp, caddr_t addr,
                    seg_rw rw, cred* cr) {
  *placed = 1;
  if (frame == nullptr) {
    page_t* list[2] = {};
    const int error = swap_getapage(vp, offset, PAGESIZE, nullptr, list, PAGESIZE, sp, addr, rw, cr);
    *result = list[0];
    return error;
  }

  spgcnt_t moved = 0;
  page_t* pp = *result = page_lookup_create(vp, offset, rw == S_CREATE ? SE_EXCL : SE_SHARED, frame, &moved);
  if (pp != frame) {
    if (pp->p_szc != frame->p_szc) {
      const int answer = pp->p_szc < frame->p_szc ? ANON_TRY_SMALLER : ANON_TRY_LARGER;
      page_unlock(pp);
      return answer;
    }
    if (!is_aligned(page_pptonum(pp), page_get_pagecnt(pp->p_szc))) panic("swap_getconpage: no root");
    return 0;
  }
  if (moved != 0) {
    *placed = moved;
    return 0;
  }

  int error = 0;
  if (rw != S_CREATE) {
    SwapPlace place;
    if (swap_getphysname(vp, offset, &place) != 0) panic("swap_getconpage: swap_getphysname failed!");
    if (place.vp == nullptr) {
      pagezero(pp, 0, PAGESIZE);
    } else {
      error = read_place(place, pp, BufFlags::none, cr);
    }
  }
  page_io_unlock(pp);
  if (error != 0) page_hashout(pp);
  return error;
}
