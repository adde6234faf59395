// The kernel's windows onto files: see <vm/seg_map.h>.
//
// A hash finds the window that shows a block already. A window that nobody uses keeps showing its block while it waits
// on a free list to be reused, least recently released first. It takes no hold on the file: the vnode is only a key.
//
// The free lists are spread so that processors seldom meet, and each has two queues, so that releasing does not contend
// with allocating: they change roles when the allocation queue runs dry. A window's mutex comes before a bucket's and a
// queue's; whoever has a queue only tries the mutexes of windows and of the other queue.
#include <fs/specfs.h>
#include <kplt/kstat.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/debug/dump.h>
#include <os/guards.h>
#include <os/lib/bitmap.h>
#include <os/log/cmn_err.h>
#include <os/ranges.h>
#include <vm/as.h>
#include <vm/bad_op.h>
#include <vm/pvn.h>
#include <vm/range.h>
#include <vm/seg_map.h>

namespace {

constexpr uint_t MAX_COLOURS = 2;
constexpr uint_t MAX_LISTS_PER_CPU = 4;

struct sm_freeq;

// One window.
struct smap {
  kmutex_t sm_mtx;  // guards all but the links
  vnode_t* sm_vp;
  smap* sm_hash;
  smap* sm_next;  // a ring, while on a queue
  smap* sm_prev;
  u_offset_t sm_off;
  sm_freeq* sm_queue;  // the one it is on, or null
  uint16_t sm_bitmap;  // pages that segmap_pagecreate made and that are still locked
  uint16_t sm_refcnt;
  uint16_t sm_free_ndx;
};

struct alignas(CACHE_LINE) sm_freeq {
  smap* smq_free;  // the oldest
  kmutex_t smq_mtx;

  void append(smap* smp) {
    if (smq_free == nullptr) smq_free = smp->sm_prev = smp;
    smp->sm_next = smq_free;
    smp->sm_prev = std::exchange(smq_free->sm_prev, smp);
    smp->sm_prev->sm_next = smp;
    smp->sm_queue = this;
  }

  void remove(smap* smp) {
    if (smq_free == smp) smq_free = smp->sm_next == smp ? nullptr : smp->sm_next;
    smp->sm_prev->sm_next = smp->sm_next;
    smp->sm_next->sm_prev = smp->sm_prev;
    smp->sm_queue = nullptr;
  }

  // The oldest window whose mutex is free, with that mutex held.
  smap* take() {
    for (smap& smp : ring<&smap::sm_next>(smq_free)) {
      if (!mutex_tryenter(&smp.sm_mtx)) continue;
      remove(&smp);
      return &smp;
    }
    return nullptr;
  }
};

struct smfree {
  sm_freeq sm_queues[2];
  sm_freeq* sm_allocq;  // these two change with both queues held
  sm_freeq* sm_releq;
  kcondvar_t sm_free_cv;  // with the mutex of queue 0
  uint16_t sm_want;
};

struct smaphash {
  kmutex_t sh_mtx;
  smap* sh_hash_list;
};

// Changed without a lock: a lost count or a repeated choice of list does no harm.
struct alignas(CACHE_LINE) segmap_cpu {
  uint32_t scpu_free_ndx[MAX_COLOURS];
  smap* scpu_last_smap;
  uint32_t scpu_getmap, scpu_release, scpu_get_reclaim, scpu_fault, scpu_pagecreate, scpu_get_reuse;
};

struct segmap_data {
  smap* smd_sm;
  size_t smd_npages;  // windows
  Prot smd_prot;
};

// There is one such segment.
segmap_data smd;
smfree* smd_free;
uint_t smd_nfree;  // a power of two; list n holds windows of colour n % smd_ncolor
uint_t smd_ncolor;
smaphash* smd_hash;
size_t smd_hashmsk;
segmap_cpu smd_cpu[NCPU];

constinit struct {
  kstat_named_t smp_fault{"fault"}, smp_faulta{"faulta"}, smp_getmap{"getmap"}, smp_get_use{"get_use"},
      smp_get_reclaim{"get_reclaim"}, smp_get_reuse{"get_reuse"}, smp_get_unused{"get_unused"},
      smp_get_nofree{"get_nofree"}, smp_rel_async{"rel_async"}, smp_rel_write{"rel_write"}, smp_rel_free{"rel_free"},
      smp_rel_abort{"rel_abort"}, smp_rel_dontneed{"rel_dontneed"}, smp_release{"release"},
      smp_pagecreate{"pagecreate"}, smp_free_notfree{"free_notfree"}, smp_free_dirty{"free_dirty"}, smp_free{"free"},
      smp_stolen{"stolen"}, smp_get_nomtx{"get_nomtx"};
} segmapcnt;

void count(kstat_named_t& counter) { counter.value.ui64++; }
segmap_cpu& my_cpu() { return smd_cpu[curcpu()->cpu_seqid]; }

int segmap_kstat_update(kstat_t*, KstatAccess access) {
  if (access == KstatAccess::write) return EACCES;
  const auto sum = [](kstat_named_t& total, uint32_t segmap_cpu::*counter) {
    total.value.ui64 = 0;
    for (const segmap_cpu& scpu : smd_cpu) total.value.ui64 += scpu.*counter;
  };
  sum(segmapcnt.smp_fault, &segmap_cpu::scpu_fault);
  sum(segmapcnt.smp_getmap, &segmap_cpu::scpu_getmap);
  sum(segmapcnt.smp_get_reclaim, &segmap_cpu::scpu_get_reclaim);
  sum(segmapcnt.smp_release, &segmap_cpu::scpu_release);
  sum(segmapcnt.smp_pagecreate, &segmap_cpu::scpu_pagecreate);
  sum(segmapcnt.smp_get_reuse, &segmap_cpu::scpu_get_reuse);
  return 0;
}

smap* window_at(const seg* sp, caddr_t addr) { return &smd.smd_sm[size_t(addr - sp->s_base) >> MAXBSHIFT]; }
caddr_t address_of(const seg* sp, const smap* smp) { return sp->s_base + (size_t(smp - smd.smd_sm) << MAXBSHIFT); }
size_t window_offset(caddr_t addr) { return uintptr_t(addr) & MAXBOFFSET; }
uint16_t page_bit(caddr_t addr) { return 1 << btop(window_offset(addr)); }

u_offset_t segmap_getoffset(seg* sp, caddr_t addr) { return window_at(sp, addr)->sm_off + window_offset(addr); }

// ---- The hash

smaphash& bucket_of(const vnode_t* vp, u_offset_t offset) {
  return smd_hash[((uintptr_t(vp) >> 3) + (uintptr_t(vp) >> 6) + size_t(offset >> MAXBSHIFT)) & smd_hashmsk];
}

bool shows(const smap& smp, const vnode_t* vp, u_offset_t offset) { return smp.sm_vp == vp && smp.sm_off == offset; }

smap* search(const smaphash& bucket, const vnode_t* vp, u_offset_t offset) {
  for (smap& smp : chain<&smap::sm_hash>(bucket.sh_hash_list)) {
    if (shows(smp, vp, offset)) return &smp;
  }
  return nullptr;
}

// False if another window has come to show the block meanwhile.
bool segmap_hashin(smap* smp, vnode_t* vp, u_offset_t offset) {
  smaphash& bucket = bucket_of(vp, offset);
  MutexGuard guard{bucket.sh_mtx};
  if (search(bucket, vp, offset) != nullptr) return false;
  smp->sm_vp = vp;
  smp->sm_off = offset;
  smp->sm_hash = std::exchange(bucket.sh_hash_list, smp);
  return true;
}

// The window shows nothing any more.
void segmap_hashout(const seg* sp, smap* smp) {
  {
    smaphash& bucket = bucket_of(smp->sm_vp, smp->sm_off);
    MutexGuard guard{bucket.sh_mtx};
    if (!unlink_from_chain<&smap::sm_hash>(bucket.sh_hash_list, smp)) panic("segmap_hashout");
    smp->sm_vp = nullptr;
    smp->sm_off = 0;
  }
  hat_unload(kas.a_hat, address_of(sp, smp), MAXBSIZE, HatUnload::none);
}

// ---- The free lists

// The caller holds the window's mutex.
void segmap_smapadd(smap* smp) {
  if (smp->sm_refcnt != 0) panic("segmap_smapadd");
  smfree& list = smd_free[smp->sm_free_ndx];
  sm_freeq* queue = read_once(list.sm_releq);
  MutexGuard guard{queue->smq_mtx};
  queue->append(smp);
  if (list.sm_want == 0) return;
  guard.unlock();
  MutexGuard sleepers{list.sm_queues[0].smq_mtx};
  cv_broadcast(&list.sm_free_cv);
}

void segmap_pagefree(vnode_t* vp, u_offset_t offset) {
  for (size_t at = 0; at < MAXBSIZE; at += PAGESIZE) {
    page_t* pp = page_lookup_nowait(vp, offset + at, SE_EXCL);
    if (pp == nullptr) continue;
    switch (page_release(pp, true)) {
      case PageRelease::kept: count(segmapcnt.smp_free_notfree); break;
      case PageRelease::freed: count(segmapcnt.smp_free); break;
      case PageRelease::dirty: count(segmapcnt.smp_free_dirty); break;
    }
  }
}

void grab_smp(const seg* sp, smap* smp) {
  vnode_t* vp = smp->sm_vp;
  const u_offset_t offset = smp->sm_off;
  if (vp == nullptr) return;
  my_cpu().scpu_get_reuse++;
  segmap_hashout(sp, smp);
  segmap_pagefree(vp, offset);
}

// The caller holds both queues, and afterwards neither.
void await_release(smfree& list) {
  count(segmapcnt.smp_get_nofree);
  list.sm_want++;
  mutex_exit(&list.sm_queues[1].smq_mtx);
  cv_wait(&list.sm_free_cv, &list.sm_queues[0].smq_mtx);
  list.sm_want--;
  mutex_exit(&list.sm_queues[0].smq_mtx);
}

// A window with its mutex held. Null if the list has none to give, after one release to it if `wait`.
smap* take_from(smfree& list, bool wait) {
  for (;;) {
    sm_freeq* allocq = read_once(list.sm_allocq);
    MutexGuard allocation{allocq->smq_mtx};
    if (smap* smp = allocq->take()) return smp;
    if (allocq != list.sm_allocq) continue;

    sm_freeq* releq = list.sm_releq;
    if (!mutex_tryenter(&releq->smq_mtx)) {
      allocation.unlock();
      MutexGuard let_holder_finish{releq->smq_mtx};
      continue;
    }
    MutexGuard release{releq->smq_mtx, already_held};
    if (releq->smq_free != nullptr && allocq->smq_free == nullptr) {
      std::swap(list.sm_allocq, list.sm_releq);
      continue;
    }
    if (smap* smp = releq->take()) return smp;
    if (wait && allocq->smq_free == nullptr) {
      allocation.hand_over();
      release.hand_over();
      await_release(list);
    }
    return nullptr;
  }
}

// A window that shows nothing, with its mutex held. Tries every list of the colour before it waits.
smap* get_free_smp(const seg* sp, uint_t start) {
  for (uint_t step = 0;; step = step == smd_nfree ? 0 : step + smd_ncolor) {
    if (smap* smp = take_from(smd_free[(start + step) & (smd_nfree - 1)], step == smd_nfree)) {
      grab_smp(sp, smp);
      return smp;
    }
  }
}

// ---- Getting a window

smap* reuse_window(const vnode_t* vp, u_offset_t offset) {
  smaphash& bucket = bucket_of(vp, offset);
  for (;;) {
    MutexGuard chain_guard{bucket.sh_mtx};
    smap* smp = search(bucket, vp, offset);
    chain_guard.unlock();
    if (smp == nullptr) return nullptr;

    MutexGuard guard{smp->sm_mtx};
    if (!shows(*smp, vp, offset)) {
      count(segmapcnt.smp_stolen);
      continue;
    }
    if (smp->sm_refcnt++ != 0) {
      count(segmapcnt.smp_get_use);
    } else {
      my_cpu().scpu_get_reclaim++;
      MutexGuard queue{smp->sm_queue->smq_mtx};
      smp->sm_queue->remove(smp);
    }
    return smp;
  }
}

smap* open_window(const seg* sp, vnode_t* vp, u_offset_t offset) {
  const uint_t colour = size_t(offset >> MAXBSHIFT) & (smd_ncolor - 1);
  smap* smp = get_free_smp(sp, my_cpu().scpu_free_ndx[colour] += smd_ncolor);
  MutexGuard guard{smp->sm_mtx, already_held};
  if (!segmap_hashin(smp, vp, offset)) {
    segmap_smapadd(smp);
    return nullptr;
  }
  smp->sm_refcnt = 1;
  return smp;
}

BufFlags write_back_flags(SegmapFlags flags, bool last_user) {
  BufFlags io = BufFlags::none;
  const auto translate = [&](SegmapFlags flag, kstat_named_t& counter, BufFlags meaning) {
    if (!has(flags, flag)) return;
    count(counter);
    io |= meaning;
  };
  translate(SegmapFlags::write, segmapcnt.smp_rel_write, BufFlags::none);
  translate(SegmapFlags::async, segmapcnt.smp_rel_async, BufFlags::async);
  translate(SegmapFlags::invalidate, segmapcnt.smp_rel_abort, BufFlags::invalidate);
  if (last_user) {
    translate(SegmapFlags::free, segmapcnt.smp_rel_free, BufFlags::free);
    translate(SegmapFlags::dont_need, segmapcnt.smp_rel_dontneed, BufFlags::dont_need);
  }
  return io;
}

// ---- Pages

// Maps a locked page, and keeps it so if `lock`.
void map_page(hat* hatp, caddr_t addr, page_t* pp, Prot prot, seg_rw rw, bool lock) {
  if (pvn_sorts_pages(pp->p_vnode)) prot = catch_first_write(pp, prot, rw);
  hat_memload(hatp, addr, pp, prot, lock ? HatLoad::lock : HatLoad::none);
  if (!lock) page_unlock(pp);
}

// Returns whether segmap_pagecreate had made the page.
bool clear_created(smap* smp, caddr_t addr) {
  MutexGuard guard{smp->sm_mtx};
  return (std::exchange(smp->sm_bitmap, smp->sm_bitmap & ~page_bit(addr)) & page_bit(addr)) != 0;
}

void unlock_page(hat* hatp, const smap* smp, caddr_t addr, seg_rw rw, const char* if_missing) {
  hat_unlock(hatp, addr, PAGESIZE);
  page_t* pp = page_find(smp->sm_vp, smp->sm_off + window_offset(addr));
  if (pp == nullptr) panic("%s", if_missing);
  hat_page_setattr(pp, attributes_of(rw));
  page_unlock(pp);
}

void segmap_unlock(hat* hatp, smap* smp, PageRange range, seg_rw rw) {
  for (caddr_t addr = range.base; addr < range.end(); addr += PAGESIZE) {
    clear_created(smp, addr);
    unlock_page(hatp, smp, addr, rw, "segmap_unlock");
  }
}

// Returns whether it had to be made.
bool find_or_create_page(seg* sp, smap* smp, caddr_t addr, bool softlock) {
  const u_offset_t offset = smp->sm_off + window_offset(addr);
  const seg_rw rw = has(smd.smd_prot, Prot::write) ? S_WRITE : S_OTHER;
  for (;;) {
    if (page_t* pp = page_lookup(smp->sm_vp, offset, SE_SHARED)) {
      map_page(kas.a_hat, addr, pp, smd.smd_prot, rw, softlock);
      return false;
    }
    // A page that somebody else made just now holds data, and must not be reported as new.
    if (page_t* pp = page_create_va(smp->sm_vp, offset, PAGESIZE, PageCreate::exclusive | PageCreate::wait, sp, addr)) {
      page_io_unlock(pp);
      map_page(kas.a_hat, addr, pp, smd.smd_prot, rw, true);
      MutexGuard guard{smp->sm_mtx};
      smp->sm_bitmap |= page_bit(addr);
      return true;
    }
  }
}

faultcode_t segmap_faulta(seg* sp, caddr_t addr) {
  count(segmapcnt.smp_faulta);
  vnode_t* vp = window_at(sp, addr)->sm_vp;
  if (vp == nullptr) {
    cmn_err(Severity::warning, "segmap_faulta - no vp");
    return object_fault(EIO);
  }
  return object_fault(vp->v_op->vop_getpage(vp, segmap_getoffset(sp, addr), PAGESIZE, nullptr, nullptr, 0, sp, addr,
                                            S_READ, curcred()));
}

int segmap_checkprot(seg*, caddr_t, size_t, Prot prot) { return has_all(smd.smd_prot, prot) ? 0 : EACCES; }

int segmap_getprot(seg* sp, caddr_t addr, size_t len, Prot* protv) {
  for (pgcnt_t i = seg_page(sp, addr); i <= seg_page(sp, addr + len); i++) *protv++ = smd.smd_prot;
  return 0;
}

int segmap_getvp(seg* sp, caddr_t addr, vnode** vpp) {
  *vpp = window_at(sp, addr)->sm_vp;
  return 0;
}

int segmap_getmemid(seg* sp, caddr_t addr, memid_t* id) {
  *id = {uintptr_t(window_at(sp, addr)->sm_vp), segmap_getoffset(sp, addr)};
  return 0;
}

void segmap_dump(seg* sp) {
  for (caddr_t addr = sp->s_base; addr != seg_end(sp); addr += PAGESIZE) {
    const smap* smp = window_at(sp, addr);
    if (smp->sm_refcnt != 0) seg_dump_page(sp, addr, smp->sm_vp, segmap_getoffset(sp, addr));
    dump_timeleft = dump_timeout;
  }
}

void segmap_free(seg*) {}
int segmap_kluster(seg*, caddr_t, ssize_t) { return 0; }
MapFlags segmap_gettype(seg*, caddr_t) { return MapFlags::shared; }
int segmap_pagelock(seg*, caddr_t, size_t, page***, lock_type, seg_rw) { return ENOTSUP; }
lgrp_mem_policy_info* segmap_getpolicy(seg*, caddr_t) { return nullptr; }

[[noreturn]] void segmap_badop() { panic("segmap_badop"); }

void create_free_lists(const segmap_crargs& args) {
  uint_t lists = args.nfreelist != 0 ? args.nfreelist : max_ncpus;
  if (lists > MAX_LISTS_PER_CPU * max_ncpus) {
    cmn_err(Severity::warning, "segmap_create: nfreelist out of range %d, using %d", lists, max_ncpus);
    lists = max_ncpus;
  }
  smd_ncolor = max(args.shmsize / MAXBSIZE, 1);
  VERIFY(smd_ncolor <= MAX_COLOURS);
  smd_nfree = (1 << highbit(lists - 1)) * smd_ncolor;

  // Whole pages come aligned to a page, and so to a cache line.
  smd_free = static_cast<smfree*>(kmem_zalloc(round_up(smd_nfree * sizeof(smfree), PAGESIZE), AllocFlags::sleep));
  for (uint_t i = 0; i < smd_nfree; i++) {
    smd_free[i].sm_allocq = &smd_free[i].sm_queues[0];
    smd_free[i].sm_releq = &smd_free[i].sm_queues[1];
  }
  for (segmap_cpu& scpu : smd_cpu) {
    for (uint_t colour = 0; colour < smd_ncolor; colour++) scpu.scpu_free_ndx[colour] = colour;
  }
}

void publish_statistics() {
  kstat_t* ksp = kstat_create("kplt", 0, "segmap", "vm", KstatType::named, sizeof(segmapcnt) / sizeof(kstat_named_t),
                              KstatFlags::own_data);
  if (ksp == nullptr) return;
  ksp->ks_data = &segmapcnt;
  ksp->ks_update = segmap_kstat_update;
  kstat_install(ksp);
}

}  // namespace

const seg_ops segmap_ops = {
    .dup = bad_op<segmap_badop>,
    .unmap = bad_op<segmap_badop>,
    .free = segmap_free,
    .fault = segmap_fault,
    .faulta = segmap_faulta,
    .setprot = bad_op<segmap_badop>,
    .checkprot = segmap_checkprot,
    .kluster = segmap_kluster,
    .swapout = bad_op<segmap_badop>,
    .sync = bad_op<segmap_badop>,
    .incore = bad_op<segmap_badop>,
    .lockop = bad_op<segmap_badop>,
    .getprot = segmap_getprot,
    .getoffset = segmap_getoffset,
    .gettype = segmap_gettype,
    .getvp = segmap_getvp,
    .advise = bad_op<segmap_badop>,
    .dump = segmap_dump,
    .pagelock = segmap_pagelock,
    .setpagesize = bad_op<segmap_badop>,
    .getmemid = segmap_getmemid,
    .getpolicy = segmap_getpolicy,
};

int segmap_create(seg* sp, void* argsp) {
  const auto& args = *static_cast<const segmap_crargs*>(argsp);
  if (!is_aligned(uintptr_t(sp->s_base) | sp->s_size, MAXBSIZE)) panic("segkmap not MAXBSIZE aligned");
  create_free_lists(args);

  const size_t windows = sp->s_size >> MAXBSHIFT;
  smd = {kmem_new_array<smap>(windows), windows, args.prot};
  const size_t buckets = size_t{1} << (highbit(max(windows / 4, 1)) - 1);
  smd_hash = kmem_new_array<smaphash>(buckets);
  smd_hashmsk = buckets - 1;
  for (size_t i = windows; i-- > 0;) {
    smd.smd_sm[i].sm_free_ndx = i & (smd_nfree - 1);
    segmap_smapadd(&smd.smd_sm[i]);
  }

  sp->s_ops = &segmap_ops;
  sp->s_data = &smd;
  publish_statistics();
  return 0;
}

caddr_t segmap_getmap(seg* sp, vnode* vp, u_offset_t offset) {
  return segmap_getmapflt(sp, vp, offset, MAXBSIZE, false, S_OTHER);
}

caddr_t segmap_getmapflt(seg* sp, vnode* vp, u_offset_t offset, size_t len, bool force_fault, seg_rw rw) {
  const size_t lead = offset & MAXBOFFSET;
  if (len > MAXBSIZE - lead) panic("segmap_getmap bad len");
  if (vp->v_type == VBLK) vp = common_specvp(vp);
  my_cpu().scpu_getmap++;

  smap* smp = nullptr;
  bool reused = false;
  while (smp == nullptr) {
    smp = reuse_window(vp, offset - lead);
    reused = smp != nullptr;
    if (!reused) smp = open_window(sp, vp, offset - lead);
  }
  my_cpu().scpu_last_smap = smp;

  // Only saves the caller a trap: a failure shows when it touches the window.
  const caddr_t window = address_of(sp, smp);
  if (force_fault && !(reused && hat_probe(kas.a_hat, window + lead))) {
    const PageRange range{window + lead, len};
    segmap_fault(kas.a_hat, sp, range.base, range.len, F_INVAL, rw);
  }
  return window;
}

int segmap_release(seg* sp, caddr_t window, SegmapFlags flags) {
  if (!seg_contains(sp, window) || window_offset(window) != 0) panic("segmap_release addr");
  smap* smp = window_at(sp, window);
  MutexGuard guard{smp->sm_mtx};
  const bool last_user = --smp->sm_refcnt == 0;
  if (!has(flags, ~SegmapFlags::dont_need)) {
    my_cpu().scpu_release++;
    if (last_user) segmap_smapadd(smp);
    return 0;
  }

  // The window may show something else as soon as it is unlocked.
  vnode_t* vp = smp->sm_vp;
  const u_offset_t offset = smp->sm_off;
  if (last_user) {
    if (has(flags, SegmapFlags::invalidate)) segmap_hashout(sp, smp);
    segmap_smapadd(smp);
  }
  guard.unlock();
  return vp->v_op->vop_putpage(vp, offset, MAXBSIZE, write_back_flags(flags, last_user), curcred());
}

faultcode_t segmap_fault(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw) {
  my_cpu().scpu_fault++;
  smap* smp = window_at(sp, addr);
  vnode_t* vp = smp->sm_vp;
  if (vp == nullptr) return object_fault(EIO);
  if (len > MAXBSIZE - window_offset(addr)) panic("segmap_fault length");
  const PageRange range{addr, len};
  if (type == F_SOFTUNLOCK) {
    segmap_unlock(hatp, smp, range, rw);
    return Fault::none;
  }

  Prot prot = Prot::all;
  page_t* list[btop(MAXBSIZE) + 1] = {};
  if (int error = vp->v_op->vop_getpage(vp, segmap_getoffset(sp, range.base), range.len, &prot, list, MAXBSIZE, sp,
                                        range.base, rw, curcred())) {
    return object_fault(error);
  }
  for (page_t** entry = list; page_t* pp = *entry; entry++) {
    if (pp->p_offset - smp->sm_off >= MAXBSIZE) {
      page_release(pp, true);
      continue;
    }
    const caddr_t at = address_of(sp, smp) + size_t(pp->p_offset - smp->sm_off);
    if (range.contains(at)) hat_page_setattr(pp, PageAttr::referenced);
    map_page(hatp, at, pp, prot & smd.smd_prot, rw, type == F_SOFTLOCK && range.contains(at));
  }
  return Fault::none;
}

bool segmap_pagecreate(seg* sp, caddr_t addr, size_t len, bool softlock) {
  my_cpu().scpu_pagecreate++;
  const PageRange range{addr, len};
  bool created = false;
  for (caddr_t at = range.base; at < range.end(); at += PAGESIZE) {
    created |= find_or_create_page(sp, window_at(sp, addr), at, softlock);
  }
  return created;
}

void segmap_pageunlock(seg* sp, caddr_t addr, size_t len, seg_rw rw) {
  smap* smp = window_at(sp, addr);
  const PageRange range{addr, len};
  for (caddr_t at = range.base; at < range.end(); at += PAGESIZE) {
    if (clear_created(smp, at)) unlock_page(kas.a_hat, smp, at, rw, "segmap_pageunlock");
  }
}
