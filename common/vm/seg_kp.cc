// Pageable kernel memory: see <vm/seg_kp.h>.
//
// The pages of a locked allocation stay share-locked, with their translations locked, and are charged to availrmem.
// segkp_lock guards the hash and the caches and is never held over work on pages; kp_lock serialises the faults on one
// allocation.
#include <fs/vnode.h>
#include <kplt/atomic.h>
#include <kplt/hat.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/debug/dump.h>
#include <os/guards.h>
#include <os/ranges.h>
#include <os/time/clock.h>
#include <vm/anon.h>
#include <vm/as.h>
#include <vm/bad_op.h>
#include <vm/pageout.h>
#include <vm/seg_kp.h>

int segkp_thread;
int segkp_lwp;
pgcnt_t anon_segkp_pages_locked;  // under freemem_lock

size_t red_minavail = 5000;  // a thread with less stack than this left is lent its guard page

// How near stacks have come to overflowing.
uint32_t red_closest = UINT32_MAX;
uint32_t red_nmapped;
uint32_t red_ndoubles;
clock_t red_deep_lbolt;
kthread_t* red_deep_thread;

namespace {

constexpr size_t HASH_BUCKETS = 256;
constexpr int CACHES = 4;
constexpr size_t RED_DEEP_BYTES = 2000;
constexpr size_t LARGEST_CACHED_QUANTUM = 5 * PAGESIZE;

// One allocation.
struct segkp_data {
  // Held by segkp_fault while it loads, locks or unloads pages, so two threads that touch the same
  // missing page do not both work on the allocation. It also covers changes to the locked bit in
  // kp_flags.
  kmutex_t kp_lock;
  caddr_t kp_base;  // these two include the guard page
  size_t kp_len;
  // Only the locked bit changes after creation: F_SOFTLOCK sets it and F_SOFTUNLOCK clears it. It
  // must match the real state of the pages, since release uses it to decide whether to drop page
  // locks and refund the charge.
  SegkpFlags kp_flags;
  int kp_cookie;        // the cache that it belongs to
  pgcnt_t kp_anon_idx;  // the slot of the first usable page
  anon_hdr* kp_anon;    // null without swap behind it
  // One link is enough, because segkp_release takes an allocation out of the hash before it puts
  // it in a cache, and segkp_cache_get does the reverse.
  segkp_data* kp_next;  // in the hash, or in its cache

  bool is(SegkpFlags flag) const { return has(kp_flags, flag); }
  size_t guard_size() const { return is(SegkpFlags::red_zone) ? PAGESIZE : 0; }
  caddr_t start() const { return kp_base + guard_size(); }
  size_t size() const { return kp_len - guard_size(); }
  bool is_exactly(caddr_t addr, size_t len) const { return addr == start() && len == size(); }
  // Slots are counted from the first usable page, not from the guard page. With kp_anon_idx 7, the
  // address two pages above start() has slot 9.
  pgcnt_t slot_index(caddr_t addr) const { return kp_anon_idx + btop(addr - start()); }
  anon* slot(caddr_t addr) const { return anon_get_ptr(kp_anon, slot_index(addr)); }
};

struct segkp_segdata {
  anon_hdr* kpsd_anon;  // a slot for each page of the segment
  vmem_t* kpsd_arena;
  segkp_data** kpsd_hash;  // by first usable page
};

struct segkp_cache_t {
  int kpf_max;
  int kpf_count;
  bool kpf_inuse;
  SegkpFlags kpf_flags;
  size_t kpf_len;
  seg* kpf_seg;
  segkp_data* kpf_list;
};

kmutex_t segkp_lock;
segkp_cache_t segkp_cache[CACHES];
uint32_t segkp_indel;  // removals of memory in progress, during which nothing is cached

segkp_segdata* data_of(const seg* sp) { return static_cast<segkp_segdata*>(sp->s_data); }
segkp_data*& bucket(const seg* sp, pgcnt_t page_number) { return data_of(sp)->kpsd_hash[page_number % HASH_BUCKETS]; }
segkp_data*& bucket_of(const seg* sp, const segkp_data* kpd) { return bucket(sp, btop(uintptr_t(kpd->start()))); }

// The caller of these three holds segkp_lock.
void segkp_insert(seg* sp, segkp_data* kpd) { kpd->kp_next = std::exchange(bucket_of(sp, kpd), kpd); }

void segkp_delete(seg* sp, segkp_data* kpd) {
  if (!unlink_from_chain<&segkp_data::kp_next>(bucket_of(sp, kpd), kpd)) {
    panic("segkp_delete: unable to find element to delete");
  }
}

// An allocation is filed under its start, which is at or a little below any address in it.
segkp_data* search(const seg* sp, caddr_t addr) {
  // Stepping back over as many pages as there are buckets visits each bucket once, so the result
  // does not depend on the allocation's length. An address in the guard page is found too: it is
  // filed one page higher, and that bucket is the one reached at back = 255. An address that
  // belongs to nothing costs a walk through the whole hash.
  for (size_t back = 0; back < HASH_BUCKETS; back++) {
    for (segkp_data& kpd : chain<&segkp_data::kp_next>(bucket(sp, btop(uintptr_t(addr)) - back))) {
      if (uintptr_t(addr) - uintptr_t(kpd.kp_base) < kpd.kp_len) return &kpd;
    }
  }
  return nullptr;
}

segkp_data* segkp_find(const seg* sp, caddr_t addr) {
  MutexGuard guard{segkp_lock};
  return search(sp, addr);
}

// Takes the whole usable size or nothing, and leaves at least t_minarmem pages. With t_minarmem 25
// and 10 pages wanted, availrmem 34 is refused and 35 goes down to 25. The guard page is not
// counted, as it has no memory of its own. Each success must be matched by one refund.
bool charge(const segkp_data* kpd) {
  const pgcnt_t count = btop(kpd->size());
  MutexGuard guard{freemem_lock};
  if (availrmem < tune.t_minarmem + count) return false;
  availrmem -= count;
  if (!kpd->is(SegkpFlags::no_anon)) anon_segkp_pages_locked += count;
  return true;
}

void refund(const segkp_data* kpd) {
  const pgcnt_t count = btop(kpd->size());
  MutexGuard guard{freemem_lock};
  availrmem += count;
  if (!kpd->is(SegkpFlags::no_anon)) anon_segkp_pages_locked -= count;
}

// Maps a share-locked page, and keeps it so if `lock`.
void map_page(const segkp_data* kpd, caddr_t addr, page_t* pp, bool lock) {
  // The translation must be loaded while the page is still share-locked, as the lock is what keeps
  // the frame from being given to something else. Without `lock` the page may be paged out at any
  // time afterwards, and the next touch comes back as F_INVAL.
  hat_memload(kas.a_hat, addr, pp, Prot::read_write, lock ? HatLoad::lock : HatLoad::none);
  if (!lock) return page_unlock(pp);
  // A process can see such a page too, and must be refused, not kept waiting, if it asks for it to be dropped.
  if (kpd->is(SegkpFlags::callers_map)) page_pp_lock(pp, false, true);
}

// Undoes map_page's lock, but for the translation. The page stays share-locked for the caller.
page_t* find_locked_page(const segkp_data* kpd, caddr_t addr, const char* if_missing) {
  const anon* ap = kpd->kp_anon != nullptr ? kpd->slot(addr) : nullptr;
  // page_find takes no lock, which is enough here because map_page left the page share-locked and
  // so it cannot lose its identity. Pages without a slot are named by their own address in kvp, as
  // create_kernel_page made them.
  page_t* pp = ap != nullptr ? page_find(ap->an_vp, ap->an_off) : page_find(&kvp, uintptr_t(addr));
  if (pp == nullptr) panic("%s", if_missing);
  if (kpd->is(SegkpFlags::callers_map)) page_pp_unlock(pp, false, true);
  return pp;
}

int get_anon_page(const anon* ap, seg* sp, caddr_t addr, seg_rw rw, page_t** result) {
  // The second entry leaves room for the null that ends the list of pages.
  page_t* list[2] = {};
  const int error =
      ap->an_vp->v_op->vop_getpage(ap->an_vp, ap->an_off, PAGESIZE, nullptr, list, PAGESIZE, sp, addr, rw, kcred);
  *result = list[0];
  return error;
}

page_t* create_kernel_page(seg* sp, caddr_t addr, PageCreate how) {
  page_t* pp = page_create_va(&kvp, uintptr_t(addr), PAGESIZE, PageCreate::exclusive | how, sp, addr);
  // The new page comes locked for I/O as well as exclusively. Nothing will be read into it, so the
  // I/O lock is dropped at once and the exclusive lock is left for the caller.
  if (pp != nullptr) page_io_unlock(pp);
  return pp;
}

// Takes a page of the kernel's own that the caller has share-locked.
void destroy_kernel_page(page_t* pp) {
  if (!page_tryupgrade(pp)) {
    // Another holder of the shared lock prevents the upgrade. The offset has to be read before the
    // unlock, since after it `pp` may no longer be this page; the page is then looked up again by
    // name.
    const u_offset_t offset = pp->p_offset;
    page_unlock(pp);
    pp = page_lookup_to_free(&kvp, offset);
  }
  page_destroy(pp, false);
}

// Exclusively locked; null only for memory without swap that may not wait.
page_t* create_page(seg* sp, const segkp_data* kpd, caddr_t addr, anon_map* amp) {
  if (kpd->kp_anon == nullptr) {
    return create_kernel_page(
        sp, addr, PageCreate::no_reloc | (kpd->is(SegkpFlags::no_wait) ? PageCreate::none : PageCreate::wait));
  }
  anon* ap = anon_alloc(nullptr, 0);
  if (amp != nullptr) rw_enter(&amp->a_rwlock, RwMode::writer);
  // The slot array of a caller's map can be used by others at the same time, so a_rwlock is held
  // as writer while the slot is set. The segment's own slots need no such lock, because the
  // address range belongs to this allocation alone.
  anon_set_ptr(kpd->kp_anon, kpd->slot_index(addr), ap, AnonFlags::sleep);
  if (amp != nullptr) rw_exit(&amp->a_rwlock);
  page_t* pp;
  if (get_anon_page(ap, sp, addr, S_CREATE, &pp) != 0) panic("segkp_get: no pages");
  return pp;
}

// Frees an allocation that is in no list, and of which the first `built` bytes have pages.
void segkp_release_internal(seg* sp, segkp_data* kpd, size_t built) {
  const bool locked = kpd->is(SegkpFlags::locked);
  // `built` is smaller than the allocation only when segkp_get_internal gives up halfway. Pages
  // and slots are then released for that part, but the charge, the swap reservation and the
  // addresses were taken in full and go back in full.
  hat_unload(kas.a_hat, kpd->start(), built, locked ? HatUnload::unlock : HatUnload::none);
  for (caddr_t addr = kpd->start(); locked && addr < kpd->start() + built; addr += PAGESIZE) {
    page_t* pp = find_locked_page(kpd, addr, "segkp_release: no page to unlock");
    if (kpd->kp_anon != nullptr) {
      page_unlock(pp);
    } else {
      destroy_kernel_page(pp);
    }
  }
  // Only slots from the segment's own array are freed here. Those of a caller's map stay in it,
  // with their contents, and no swap was reserved for them; memory without swap has a null kp_anon
  // and is skipped as well.
  if (kpd->kp_anon == data_of(sp)->kpsd_anon) {
    anon_free(kpd->kp_anon, kpd->kp_anon_idx, built);
    anon_unresv(kpd->size());
  }
  if (locked) refund(kpd);
  vmem_free(data_of(sp)->kpsd_arena, kpd->kp_base, kpd->kp_len);
  kmem_delete(kpd);
}

// Addresses, memory and swap for an allocation, but no pages yet.
bool reserve(seg* sp, segkp_data* kpd, AllocFlags sleep, anon_map* amp) {
  vmem_t* arena = data_of(sp)->kpsd_arena;
  kpd->kp_base = static_cast<caddr_t>(vmem_alloc(arena, kpd->kp_len, sleep | AllocFlags::best_fit));
  if (kpd->kp_base == nullptr) return false;
  // From here on each failure gives the addresses back by itself. The charge is not covered by
  // this, so a failure after it has to call refund explicitly.
  ScopeExit give_back{[&] { vmem_free(arena, kpd->kp_base, kpd->kp_len); }};

  if (kpd->is(SegkpFlags::locked) && !charge(kpd)) return false;
  if (amp != nullptr) {
    kpd->kp_anon = amp->ahp;
  } else if (!kpd->is(SegkpFlags::no_anon)) {
    if (!anon_resvmem(kpd->size(), true)) {
      if (kpd->is(SegkpFlags::locked)) refund(kpd);
      return false;
    }
    kpd->kp_anon = data_of(sp)->kpsd_anon;
    // The segment's array has a slot for each of its pages, so the address alone determines the
    // index, and owning the addresses means owning the slots. An allocation whose start() is 3
    // pages into the segment uses slots 3, 4 and so on.
    kpd->kp_anon_idx = seg_page(sp, kpd->start());
  }
  give_back.dismiss();
  return true;
}

// Pages without swap behind them have nowhere to go, so they must be locked. segkp_fault relies on
// this: an unlocked allocation has slots to load its pages from.
bool is_valid(SegkpFlags flags) { return !has(flags, SegkpFlags::no_anon) || has(flags, SegkpFlags::locked); }

caddr_t segkp_get_internal(seg* sp, size_t len, SegkpFlags flags, anon_map* amp, int cookie) {
  if (!is_aligned(len, PAGESIZE)) panic("segkp_get: len is not page-aligned");
  const AllocFlags sleep = has(flags, SegkpFlags::no_wait) ? AllocFlags::no_sleep : AllocFlags::sleep;
  auto* kpd = is_valid(flags) ? kmem_new<segkp_data>(sleep) : nullptr;
  if (kpd == nullptr) return nullptr;
  kpd->kp_flags = flags;
  // `len` is what the caller can use, and the guard page comes on top. With 4K pages, 16K with a
  // red zone takes 20K of addresses, and the returned pointer is 4K above kp_base.
  kpd->kp_len = len + kpd->guard_size();
  kpd->kp_cookie = cookie;
  if (!reserve(sp, kpd, sleep, amp)) {
    kmem_delete(kpd);
    return nullptr;
  }

  for (size_t built = 0; built < len; built += PAGESIZE) {
    page_t* pp = create_page(sp, kpd, kpd->start() + built, amp);
    if (pp == nullptr) {
      segkp_release_internal(sp, kpd, built);
      return nullptr;
    }
    if (has(flags, SegkpFlags::zero)) pagezero(pp, 0, PAGESIZE);
    // map_page expects a shared lock. Zeroing comes before this, while the page is exclusively
    // locked and not yet mapped.
    page_downgrade(pp);
    map_page(kpd, kpd->start() + built, pp, has(flags, SegkpFlags::locked));
  }

  // The allocation enters the hash only when all its pages are in place, so segkp_find and
  // segkp_dump do not meet one that is half built.
  MutexGuard guard{segkp_lock};
  segkp_insert(sp, kpd);
  return kpd->start();
}

// Consumes the shared lock.
void push_if_idle(page_t* pp) {
  // The name is saved first, because the page may be reused once it is unlocked, and vop_putpage
  // finds it again by vnode and offset. A page that is still mapped, unmodified or held by someone
  // else is just unlocked.
  vnode_t* vp = pp->p_vnode;
  const u_offset_t offset = pp->p_offset;
  const bool push = hat_page_getshare(pp) == 0 && any(hat_page_getattr(pp, PageAttr::modified)) && page_tryupgrade(pp);
  page_unlock(pp);
  if (push) vp->v_op->vop_putpage(vp, offset, PAGESIZE, PUSH_AND_FREE, kcred);
}

// Unmaps the first `len` bytes, whose pages are held if `locked`.
void segkp_unlock(const segkp_data* kpd, size_t len, bool locked, bool write_dirty) {
  // Translations go before the pages are looked at: push_if_idle writes a page only if no mapping
  // of it is left.
  hat_unload(kas.a_hat, kpd->start(), len, locked ? HatUnload::unlock : HatUnload::none);
  for (caddr_t addr = kpd->start(); addr < kpd->start() + len; addr += PAGESIZE) {
    const anon* ap = kpd->slot(addr);
    page_t* pp = locked ? find_locked_page(kpd, addr, "segkp_softunlock: missing page")
                        : page_lookup(ap->an_vp, ap->an_off, SE_SHARED);
    // Without the lock, a page may have been paged out already, and there is nothing to do for it.
    if (pp == nullptr) continue;
    if (write_dirty) {
      push_if_idle(pp);
    } else {
      page_unlock(pp);
    }
  }
  if (locked) refund(kpd);
}

// Only a whole allocation can be locked.
int segkp_load(seg* sp, const segkp_data* kpd, caddr_t addr, size_t len, bool lock) {
  if (lock && !charge(kpd)) return ENOMEM;
  for (size_t done = 0; done < len; done += PAGESIZE) {
    page_t* pp;
    if (int error = get_anon_page(kpd->slot(addr + done), sp, addr + done, S_READ, &pp)) {
      // Undoes the pages locked so far. segkp_unlock also refunds the full charge, which is right
      // even for `done` = 0, as charge took it before the first page.
      if (lock) segkp_unlock(kpd, done, true, false);
      return error;
    }
    map_page(kpd, addr + done, pp, lock);
  }
  return 0;
}

int segkp_checkprot(seg* sp, caddr_t addr, size_t len, Prot) {
  MutexGuard guard{segkp_lock};
  const segkp_data* kpd = search(sp, addr);
  // An address in the guard page is refused. The length is compared with the distance to the end,
  // so a huge `len` cannot wrap round and pass.
  return kpd != nullptr && addr >= kpd->start() && len <= size_t(kpd->kp_base + kpd->kp_len - addr) ? 0 : EACCES;
}

void segkp_dump(seg* sp) {
  for (size_t i = 0; i < HASH_BUCKETS; i++) {
    for (const segkp_data& kpd : chain<&segkp_data::kp_next>(bucket(sp, i))) {
      // Starts at kp_base, not at start(), so that a guard page lent by segkp_map_red is dumped
      // too. Pages without a translation are passed over.
      for (caddr_t addr = kpd.kp_base; addr < kpd.kp_base + kpd.kp_len; addr += PAGESIZE) {
        if (const pfn_t pfn = hat_getkpfnum(addr); pfn != PFN_INVALID) dump_addpage(sp->s_as, addr, pfn);
        dump_timeleft = dump_timeout;
      }
    }
  }
}

int segkp_kluster(seg*, caddr_t, ssize_t) { return 0; }
int segkp_pagelock(seg*, caddr_t, size_t, page***, lock_type, seg_rw) { return ENOTSUP; }
int segkp_getmemid(seg*, caddr_t, memid_t*) { return ENODEV; }
lgrp_mem_policy_info* segkp_getpolicy(seg*, caddr_t) { return nullptr; }

void segkp_mem_config_post_add(void*, pgcnt_t) {}

// Cached allocations could hold on for ever to frames that are to be removed.
int segkp_mem_config_pre_del(void*, pgcnt_t) {
  // The count must go up before the caches are emptied. A release that still saw zero put its
  // allocation in a cache under segkp_lock, where segkp_cache_free then finds it; a later one sees
  // the count and frees directly. It is a count because removals can overlap.
  atomic_add(&segkp_indel, 1);
  segkp_cache_free();
  return 0;
}

void segkp_mem_config_post_del(void*, pgcnt_t, bool) { atomic_add(&segkp_indel, -1); }

const kphysm_setup_vector_t segkp_mem_config_vec = {
    .version = KPHYSM_SETUP_VECTOR_VERSION,
    .post_add = segkp_mem_config_post_add,
    .pre_del = segkp_mem_config_pre_del,
    .post_del = segkp_mem_config_post_del,
};

[[noreturn]] void segkp_badop() { panic("segkp_badop"); }

// t_stkbase may lie somewhat above the start of its page. With 4K pages, 0x5010 rounds down to
// 0x5000, and the guard page is at 0x4000.
caddr_t guard_page_of(const kthread_t* t) { return round_down(t->t_stkbase, PAGESIZE) - PAGESIZE; }

}  // namespace

const seg_ops segkp_ops = {
    .dup = bad_op<segkp_badop>,
    .unmap = bad_op<segkp_badop>,
    .free = bad_op<segkp_badop>,
    .fault = segkp_fault,
    .faulta = bad_op<segkp_badop>,
    .setprot = bad_op<segkp_badop>,
    .checkprot = segkp_checkprot,
    .kluster = segkp_kluster,
    .swapout = bad_op<segkp_badop>,
    .sync = bad_op<segkp_badop>,
    .incore = bad_op<segkp_badop>,
    .lockop = bad_op<segkp_badop>,
    .getprot = bad_op<segkp_badop>,
    .getoffset = bad_op<segkp_badop>,
    .gettype = bad_op<segkp_badop>,
    .getvp = bad_op<segkp_badop>,
    .advise = bad_op<segkp_badop>,
    .dump = segkp_dump,
    .pagelock = segkp_pagelock,
    .setpagesize = bad_op<segkp_badop>,
    .getmemid = segkp_getmemid,
    .getpolicy = segkp_getpolicy,
};

int segkp_create(seg* sp) {
  if (!is_aligned(sp->s_size, PAGESIZE)) panic("Bad segkp size");
  auto* data = kmem_new<segkp_segdata>();
  data->kpsd_anon = anon_create(seg_pages(sp), AnonFlags::flat);
  data->kpsd_arena = vmem_create("segkp", sp->s_base, sp->s_size, PAGESIZE, nullptr, nullptr, nullptr,
                                 LARGEST_CACHED_QUANTUM, AllocFlags::sleep);
  data->kpsd_hash = kmem_new_array<segkp_data*>(HASH_BUCKETS);
  sp->s_data = data;
  sp->s_ops = &segkp_ops;
  kphysm_setup_func_register(&segkp_mem_config_vec, sp);
  return 0;
}

caddr_t segkp_get(seg* sp, size_t len, SegkpFlags flags) {
  return segkp_get_internal(sp, len, flags, nullptr, SEGKP_NO_CACHE);
}

caddr_t segkp_get_withanonmap(seg* sp, size_t len, SegkpFlags flags, anon_map* amp) {
  return segkp_get_internal(sp, len, flags | SegkpFlags::callers_map, amp, SEGKP_NO_CACHE);
}

// Accepts any address in the allocation. A cached allocation keeps its pages, translations, charge
// and swap, so segkp_cache_get has only to put it back in the hash.
void segkp_release(seg* sp, caddr_t addr) {
  MutexGuard guard{segkp_lock};
  segkp_data* kpd = search(sp, addr);
  if (kpd == nullptr) panic("segkp_release: null kpd");
  segkp_delete(sp, kpd);

  if (kpd->kp_cookie != SEGKP_NO_CACHE && segkp_indel == 0) {
    segkp_cache_t& cache = segkp_cache[kpd->kp_cookie];
    // One that is swapped out is not what the cache's next customer expects.
    if (cache.kpf_count < cache.kpf_max && kpd->kp_flags == cache.kpf_flags) {
      kpd->kp_next = std::exchange(cache.kpf_list, kpd);
      cache.kpf_count++;
      return;
    }
  }
  // Freeing works on pages, so segkp_lock is dropped first. By now the allocation is in no list
  // and nobody else can find it.
  guard.unlock();
  segkp_release_internal(sp, kpd, kpd->size());
}

int segkp_cache_init(seg* sp, int max_kept, size_t len, SegkpFlags flags) {
  if (!is_valid(flags)) return SEGKP_NO_CACHE;
  MutexGuard guard{segkp_lock};
  for (int i = 0; i < CACHES; i++) {
    if (segkp_cache[i].kpf_inuse) continue;
    segkp_cache[i] = {max_kept, 0, true, flags, len, sp, nullptr};
    return i;
  }
  return SEGKP_NO_CACHE;
}

caddr_t segkp_cache_get(int number) {
  if (number < 0 || number >= CACHES) return nullptr;
  segkp_cache_t& cache = segkp_cache[number];
  MutexGuard guard{segkp_lock};
  if (segkp_data* kpd = cache.kpf_list) {
    cache.kpf_list = kpd->kp_next;
    cache.kpf_count--;
    segkp_insert(cache.kpf_seg, kpd);
    return kpd->start();
  }
  guard.unlock();
  return segkp_get_internal(cache.kpf_seg, cache.kpf_len, cache.kpf_flags, nullptr, number);
}

void segkp_cache_free() {
  for (segkp_cache_t& cache : segkp_cache) {
    MutexGuard guard{segkp_lock};
    // The list is detached under the lock and freed without it; releases in the meantime start a
    // new list.
    segkp_data* list = std::exchange(cache.kpf_list, nullptr);
    cache.kpf_count = 0;
    guard.unlock();
    for (segkp_data& kpd : chain_removable<&segkp_data::kp_next>(list)) {
      segkp_release_internal(cache.kpf_seg, &kpd, kpd.size());
    }
  }
}

size_t swapsize(caddr_t addr) {
  MutexGuard guard{segkp_lock};
  const segkp_data* kpd = search(segkp, addr);
  return kpd != nullptr ? kpd->size() : 0;
}

faultcode_t segkp_fault(hat* /*hatp*/, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw) {
  if (type == F_PROT) panic("segkp_fault: unexpected F_PROT fault");
  // segkp_find has dropped segkp_lock by the time kp_lock is taken, so whoever causes the fault
  // must keep the allocation from being released meanwhile.
  segkp_data* kpd = segkp_find(sp, addr);
  if (kpd == nullptr) return Fault::no_mapping;

  MutexGuard guard{kpd->kp_lock};
  const bool locked = kpd->is(SegkpFlags::locked);
  switch (type) {
    case F_INVAL:
      if (addr < kpd->start()) panic("segkp_fault: accessing redzone");
      if (len > size_t(kpd->kp_base + kpd->kp_len - addr)) return Fault::no_mapping;
      return locked ? Fault::none : object_fault(segkp_load(sp, kpd, addr, len, false));
    case F_SOFTLOCK:
      if (!kpd->is_exactly(addr, len)) return object_fault(EFAULT);
      if (int error = locked ? 0 : segkp_load(sp, kpd, addr, len, true)) return object_fault(error);
      // Locks are not counted. A second F_SOFTLOCK succeeds without doing anything, and a single
      // F_SOFTUNLOCK undoes both.
      kpd->kp_flags |= SegkpFlags::locked;
      return Fault::none;
    case F_SOFTUNLOCK:
      if (kpd->kp_anon == nullptr) panic("segkp_fault: bad unlock");
      if (!kpd->is_exactly(addr, len)) panic("segkp_fault: bad range");
      // S_WRITE asks for modified pages to be written out and freed, not just unlocked. This also
      // works on an allocation that is not locked, for which there is no charge to refund.
      segkp_unlock(kpd, len, locked, rw == S_WRITE);
      kpd->kp_flags &= ~SegkpFlags::locked;
      return Fault::none;
    default: panic("segkp_fault: bogus fault type: %d\n", type);
  }
}

// Returns true only if this call mapped the guard page, and that caller must later call
// segkp_unmap_red. A nested call finds t_red_pp set, merely records how deep the stack is, and
// returns false, so the page is not unmapped too early.
bool segkp_map_red() {
  kthread_t* t = curthread;
  const caddr_t red = guard_page_of(t);
  const auto frame = static_cast<caddr_t>(__builtin_frame_address(0));
  if (t->t_red_pp != nullptr) {
    atomic_add(&red_ndoubles, 1);
    if (size_t(frame - red) < RED_DEEP_BYTES) {
      red_deep_lbolt = lbolt;
      red_deep_thread = t;
    }
    return false;
  }
  // The bytes between this frame and the low end of the stack. With red_minavail at 5000, a
  // headroom of 5000 needs no page and 4999 gets one.
  const uint32_t headroom = frame - t->t_stkbase;
  if (headroom >= red_minavail) return false;

  page_t* pp = create_kernel_page(segkp, red, PageCreate::wait);
  hat_memload(kas.a_hat, red, pp, Prot::read_write, HatLoad::lock);
  // The shared lock is kept until segkp_unmap_red, whose destroy_kernel_page expects to receive
  // the page that way.
  page_downgrade(pp);
  t->t_red_pp = pp;
  atomic_add(&red_nmapped, 1);
  atomically(&red_closest, [&] { return red_closest = min(red_closest, headroom); });
  return true;
}

void segkp_unmap_red() {
  // The translation must be gone before its page is destroyed. The thread must have a lent page,
  // as t_red_pp is used without a test; clearing it lets the next segkp_map_red lend one again.
  hat_unload(kas.a_hat, guard_page_of(curthread), PAGESIZE, HatUnload::unlock);
  destroy_kernel_page(std::exchange(curthread->t_red_pp, nullptr));
}
