// The page-lock cache: lists of locked pages that outlive the raw I/O they were built for, in case it is repeated.
//
// A list is hashed by its segment. A bucket's mutex guards its chain and the use counts on it; seg_pmem guards the two
// page counts. Neither is held while a driver reclaims a list. The switches and counts are read without a lock wherever
// a stale answer only costs a miss.
#include <kplt/atomic.h>
#include <kplt/memory.h>
#include <os/defer/callb.h>
#include <os/defer/callout.h>
#include <os/log/cmn_err.h>
#include <os/ranges.h>
#include <os/sync/semaphore.h>
#include <os/time/clock.h>

#include "internal.h"

// Tunables.
int seg_plazy = 1;     // 0 turns the cache off
uint_t p_hashsize;     // buckets, a power of two; 0 to size it by memory
pgcnt_t seg_pwindow;   // the most pages that lists which are not wired may hold; 0 to size it by memory
int seg_pmaxqlen = 5;  // a bucket longer than this takes only wired lists
int seg_ppcount = 5;   // a periodic reap stops when it has taken more than this
int seg_preap_time = 20;
clock_t seg_preap_interval;  // seconds if set before the reaper starts, ticks afterwards
int seg_pupdate_active = 1;  // 0 stops the periodic reap
pgcnt_t seg_preapahead;

pgcnt_t seg_plocked;
pgcnt_t seg_plocked_window;  // of which not wired
uint_t seg_pdisable;         // removals of memory in progress

namespace {

struct seg_pcache {
  seg_pcache* p_hnext;
  int p_active;  // users
  bool p_ref;    // used since the reaper last came by
  size_t p_len;
  caddr_t p_addr;
  seg* p_seg;
  page** p_pp;
  seg_rw p_rw;
  PcacheFlags p_flags;
  seg_reclaim_t p_callback;

  bool is_for(const seg* sp, caddr_t addr, size_t len, seg_rw rw) const {
    return p_seg == sp && p_addr == addr && p_len == len && p_rw == rw;
  }
};

struct seg_phash {
  seg_pcache* p_hnext;
  int p_qlen;
  kmutex_t p_hmutex;

  auto entries() const { return chain_removable<&seg_pcache::p_hnext>(p_hnext); }

  void move_to(seg_pcache*& list, seg_pcache& entry) {
    unlink_from_chain<&seg_pcache::p_hnext>(p_hnext, &entry);
    p_qlen--;
    entry.p_hnext = std::exchange(list, &entry);
  }
};

constexpr int MAX_PURGE_STALLS = 100;

seg_phash* p_hashtab;
kmutex_t seg_pmem;
ksema_t seg_psaync_sem;  // wakes the reaper

seg_phash& bucket_of(const seg* sp) { return p_hashtab[(uintptr_t(sp) >> 6) & (p_hashsize - 1)]; }

bool is_open() { return seg_plazy != 0 && read_once(seg_pdisable) == 0; }

// Hands every list on `taken` to `reclaim`, and forgets it.
template <typename Reclaim>
void release(seg_pcache* taken, Reclaim reclaim) {
  for (seg_pcache& entry : chain_removable<&seg_pcache::p_hnext>(taken)) {
    reclaim(entry);
    {
      MutexGuard counts{seg_pmem};
      seg_plocked -= btop(entry.p_len);
      if (!has(entry.p_flags, PcacheFlags::wired)) seg_plocked_window -= btop(entry.p_len);
    }
    kmem_delete(&entry);
  }
}

void call_driver(const seg_pcache& entry) {
  entry.p_callback(entry.p_seg, entry.p_addr, entry.p_len, entry.p_pp, entry.p_rw);
}

// Without `force`, only reapable lists go, and only those not used since the last pass.
void seg_ppurge_all(bool force) {
  if (seg_plazy == 0 || seg_plocked == 0) return;

  seg_pcache* taken = nullptr;
  int count = 0;
  const auto wants_more = [&] { return force || count <= seg_ppcount; };
  for (uint_t i = 0; i < p_hashsize && wants_more(); i++) {
    seg_phash& bucket = p_hashtab[i];
    MutexGuard guard{bucket.p_hmutex};
    for (seg_pcache& entry : bucket.entries()) {
      const bool recent = std::exchange(entry.p_ref, false);
      if (!force && (recent || !has(entry.p_flags, PcacheFlags::reapable))) continue;
      // The address space stays locked until its list has been reclaimed.
      if (entry.p_active != 0 || !rw_tryenter(&entry.p_seg->s_as->a_lock, RwMode::reader)) continue;
      bucket.move_to(taken, entry);
      count++;
      if (!wants_more()) break;
    }
  }
  release(taken, [](const seg_pcache& entry) {
    as* space = entry.p_seg->s_as;
    as_pagereclaim(space, entry.p_pp, entry.p_addr, entry.p_len, entry.p_rw);
    rw_exit(&space->a_lock);
  });
}

void seg_pupdate(void*) {
  sema_v(&seg_psaync_sem);
  if (seg_plazy != 0 && seg_pupdate_active != 0) timeout(seg_pupdate, nullptr, seg_preap_interval);
}

int drain_before_delete(void*, pgcnt_t) {
  atomic_add(&seg_pdisable, 1);
  int stalls = 0;
  while (const pgcnt_t before = read_once(seg_plocked)) {
    seg_ppurge_all(true);
    if (seg_plocked != before) {
      stalls = 0;
    } else if (stalls++ > MAX_PURGE_STALLS) {
      cmn_err(Severity::notice, "!Pre-delete couldn't purge pagelock cache - continuing\n");
      break;
    }
    if (seg_plocked != 0) delay(hz / 4);
  }
  return 0;
}

const kphysm_setup_vector_t seg_p_mem_config_vec = {
    .version = KPHYSM_SETUP_VECTOR_VERSION,
    .post_add = [](void*, pgcnt_t) {},
    .pre_del = drain_before_delete,
    .post_del = [](void*, pgcnt_t, bool) { atomic_add(&seg_pdisable, -1); },
};

}  // namespace

void seg_pinit() {
  sema_init(&seg_psaync_sem, 0);
  const size_t megabytes = physmem / btop(1024 * 1024);
  if (p_hashsize == 0) p_hashsize = megabytes < 64 ? 64 : megabytes < 1024 ? 1024 : 8192;
  p_hashtab = kmem_new_array<seg_phash>(p_hashsize);
  if (seg_pwindow == 0) {
    if (megabytes < 24) {
      seg_plazy = 0;
    } else {
      seg_pwindow = physmem / (megabytes < 64 ? 32 : 8);
    }
  }
  kphysm_setup_func_register(&seg_p_mem_config_vec, nullptr);
}

page** seg_plookup(seg* sp, caddr_t addr, size_t len, seg_rw rw) {
  if (!is_open()) return nullptr;
  seg_phash& bucket = bucket_of(sp);
  MutexGuard guard{bucket.p_hmutex};
  for (seg_pcache& entry : bucket.entries()) {
    if (!entry.is_for(sp, addr, len, rw)) continue;
    entry.p_active++;
    return entry.p_pp;
  }
  return nullptr;
}

bool seg_pinsert_check(seg* sp, size_t len, PcacheFlags flags) {
  if (!is_open()) return false;
  if (has(flags, PcacheFlags::wired)) return true;
  return bucket_of(sp).p_qlen <= seg_pmaxqlen && seg_plocked_window + btop(len) <= seg_pwindow;
}

bool seg_pinsert(seg* sp, caddr_t addr, size_t len, page** list, seg_rw rw, PcacheFlags flags, seg_reclaim_t reclaim) {
  {
    MutexGuard counts{seg_pmem};
    if (!seg_pinsert_check(sp, len, flags)) return false;
    seg_plocked += btop(len);
    if (!has(flags, PcacheFlags::wired)) seg_plocked_window += btop(len);
  }
  auto* entry = kmem_new<seg_pcache>();
  seg_phash& bucket = bucket_of(sp);
  MutexGuard guard{bucket.p_hmutex};
  *entry = {bucket.p_hnext, 1, false, len, addr, sp, list, rw, flags, reclaim};
  bucket.p_hnext = entry;
  bucket.p_qlen++;
  return true;
}

void seg_pinactive(seg* sp, caddr_t addr, size_t len, page** list, seg_rw rw, seg_reclaim_t reclaim) {
  if (seg_plazy != 0) {
    seg_phash& bucket = bucket_of(sp);
    MutexGuard guard{bucket.p_hmutex};
    for (seg_pcache& entry : bucket.entries()) {
      if (!entry.is_for(sp, addr, len, rw) || entry.p_pp != list) continue;
      entry.p_ref = true;
      seg_pcache* taken = nullptr;
      if (--entry.p_active == 0 && !is_open()) bucket.move_to(taken, entry);
      guard.unlock();
      release(taken, call_driver);
      return;
    }
  }
  reclaim(sp, addr, len, list, rw);
}

void seg_ppurge(seg* sp) {
  if (seg_plazy == 0) return;
  seg_pcache* taken = nullptr;
  {
    seg_phash& bucket = bucket_of(sp);
    MutexGuard guard{bucket.p_hmutex};
    for (seg_pcache& entry : bucket.entries()) {
      if (entry.p_seg != sp) continue;
      if (entry.p_active != 0) break;  // the caller has to wait anyway
      bucket.move_to(taken, entry);
    }
  }
  release(taken, call_driver);
}

void seg_preap() {
  if (seg_plocked != 0 && seg_plazy != 0) sema_v(&seg_psaync_sem);
}

void seg_pasync_thread() {
  kmutex_t checkpoint_lock{};
  callb_cpr_t checkpoint;
  callb_cpr_init(&checkpoint, &checkpoint_lock, "seg_pasync");

  seg_preap_interval = (seg_preap_interval != 0 ? seg_preap_interval : seg_preap_time) * hz;
  if (seg_plazy != 0 && seg_pupdate_active != 0) timeout(seg_pupdate, nullptr, seg_preap_interval);

  for (;;) {
    {
      MutexGuard guard{checkpoint_lock};
      callb_cpr_safe_begin(&checkpoint);
      {
        Unlocked unlocked{checkpoint_lock};
        sema_p(&seg_psaync_sem);
      }
      callb_cpr_safe_end(&checkpoint);
    }
    seg_ppurge_all(false);
  }
}
