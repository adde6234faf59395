// Anonymous memory: pages with no file behind them.
//
// Each is named by a slot (`anon`), whose name is a swapfs vnode and an offset under which the page lives in the page
// cache. Slots are counted, so that fork can share them. A segment keeps its slots in an array indexed by page, wrapped
// in an `anon_map` that several segments may share.
//
// Lock order: the map's a_rwlock, a slot lock (anon_array_enter), a large-page lock, a hash lock, swapinfo_lock,
// anoninfo_lock, freemem_lock.
#pragma once

#include <kplt/kstat.h>
#include <kplt/mutex.h>
#include <kplt/rwlock.h>
#include <os/sync/condvar.h>
#include <vm/types.h>

struct vpage;

using anoff_t = uint32_t;  // names use all 32 bits

enum class AnonFlags : uint32_t {
  sleep = 0,
  no_sleep = 0x1,
  flat = 0x2,  // one level, however large
};
KIVRA_FLAG_SET(AnonFlags);

// How anon_private makes its copy.
enum class PageCopyFlags : uint32_t {
  none = 0,
  steal = 0x1,        // rename the old page, which is held exclusively, instead of copying it
  keep_locked = 0x2,  // the old page is locked in memory for this mapping: move the lock
};
KIVRA_FLAG_SET(PageCopyFlags);

// Which page sizes may stand in when the one asked for cannot be had.
enum class SizeFallback : int {
  base_only = -1,  // do not even try for a large page
  exact = 0,
  any = 1,
};

// Answers of the large-page routines, besides 0 and error numbers.
constexpr int ANON_TRY_SMALLER = -1;
constexpr int ANON_TRY_LARGER = -2;
constexpr uint_t ANON_NO_SIZE = ~0u;  // no page-size code was reported

extern "C" {

struct anon {
  vnode* an_vp;   // the page's name...
  vnode* an_pvp;  // the swap area that holds a copy, or null
  anoff_t an_off;
  anoff_t an_poff;
  anon* an_hash;
  int an_refcnt;  // arrays that hold the slot; like an_pvp and an_poff, guarded by the slot's hash lock
};

// An array of slot words: flat while it fits a page, else a table of page-sized chunks that are made on demand.
struct anon_hdr {
  kmutex_t serial_lock;  // serialises the making of chunks
  pgcnt_t size;
  void** array_chunk;
  AnonFlags flags;
};

struct anon_map {
  krwlock_t a_rwlock;  // reader to use slots; writer to change refcnt or to replace the array
  size_t size;
  anon_hdr* ahp;
  size_t swresv;  // swap reserved for a shared map, in bytes
  uint_t refcnt;
  void* locality;
  uint16_t a_szc;
};

// The receipt for one slot lock.
struct anon_sync_obj {
  kmutex_t* sync_mutex;
  kcondvar_t* sync_cv;
  uintptr_t* sync_data;
};
using anon_sync_obj_t = anon_sync_obj;

// A slot word is a slot's pointer with two flag bits below it; the lowest is the slot's lock.
constexpr uintptr_t ANON_SLOT_LOCKED = 0x1;
constexpr uintptr_t ANON_SLOT_FLAGS = 0x3;

inline anon* anon_word_slot(const uintptr_t& word) {
  return reinterpret_cast<anon*>(read_once(word) & ~ANON_SLOT_FLAGS);
}
inline void anon_word_store(uintptr_t* word, anon* ap) { write_once(*word, (*word & ANON_SLOT_FLAGS) | uintptr_t(ap)); }

// Swap accounting, in pages, under anoninfo_lock. Always ani_phys_resv <= ani_max and ani_locked_swap <= ani_mem_resv.
struct k_anoninfo {
  pgcnt_t ani_max;          // physical swap
  pgcnt_t ani_free;         // free slots, as of the last set_anoninfo
  pgcnt_t ani_phys_resv;    // physical swap reserved
  pgcnt_t ani_mem_resv;     // memory reserved as swap, already taken from availrmem
  pgcnt_t ani_locked_swap;  // the part of that which shared memory has locked
};
extern struct k_anoninfo k_anoninfo;
extern kmutex_t anoninfo_lock;

// What came of the advice that pages may be thrown away.
struct FreeAdviceCounts {
  kstat_named_t hit;
  kstat_named_t miss;
};
extern FreeAdviceCounts segadvstat;

// Needs the kernel allocator and `physmem`. No slot can be made before swapinit has run too.
void anon_init();

// Reservation. Without `take` the answer is only whether it would succeed.
bool anon_resvmem(size_t size, bool take);
void anon_unresv(size_t size);
int anon_swap_adjust(pgcnt_t pages);  // back `pages` of a reservation with memory: 0 or ENOMEM
void anon_swap_restore(pgcnt_t pages);
void set_anoninfo();
void anon_count_free(spgcnt_t slots);  // adds to this processor's share of ani_free

// Arrays.
anon_hdr* anon_create(pgcnt_t pages, AnonFlags flags);
void anon_release(anon_hdr* array);
pgcnt_t anon_grow(anon_hdr* array, pgcnt_t pages, AnonFlags flags);  // the size now, or 0 for want of memory
anon* anon_get_ptr(const anon_hdr* array, pgcnt_t index);
anon* anon_get_next_ptr(const anon_hdr* array, pgcnt_t* index);  // the first slot at or after *index
int anon_set_ptr(anon_hdr* array, pgcnt_t index, anon* ap, AnonFlags flags);
int anon_copy_ptr(const anon_hdr* from, pgcnt_t from_index, anon_hdr* to, pgcnt_t to_index, pgcnt_t pages,
                  AnonFlags flags);
uintptr_t* anon_get_slot(anon_hdr* array, pgcnt_t index);
bool anon_share(const anon_hdr* array, pgcnt_t index, pgcnt_t pages);  // is any slot of the range shared?
pgcnt_t anon_pages(const anon_hdr* array, pgcnt_t index, pgcnt_t pages);
// Narrows a file range to the stretch from its first empty slot to its last; false if no slot is empty.
bool non_anon(const anon_hdr* array, pgcnt_t index, u_offset_t* offset, size_t* len);

// Slot locks serialise faults on one page, or one large page, of a map whose a_rwlock the caller holds.
void anon_array_enter(anon_map* amp, pgcnt_t index, anon_sync_obj_t* cookie);
int anon_array_try_enter(anon_map* amp, pgcnt_t index, anon_sync_obj_t* cookie);  // 0 or EAGAIN
void anon_array_exit(anon_sync_obj_t* cookie);

// Maps.
anon_map* anonmap_alloc(size_t size, size_t swresv);
void anonmap_free(anon_map* amp);

// Slots.
anon* anon_alloc(vnode* vp, anoff_t offset);
void anon_decref(anon* ap);
void anon_dup(const anon_hdr* from, pgcnt_t from_index, anon_hdr* to, pgcnt_t to_index, size_t size);
void anon_dup_fill_holes(anon_hdr* from, pgcnt_t from_index, anon_hdr* to, pgcnt_t to_index, size_t size, uint_t szc);
void anon_free(anon_hdr* array, pgcnt_t index, size_t size);
void anon_free_pages(anon_hdr* array, pgcnt_t index, size_t size, uint_t szc);
void anon_disclaim(anon_map* amp, pgcnt_t index, size_t size);

// Pages; all come back share-locked. anon_private consumes the lock on `old_page`, also when it fails.
int anon_getpage(anon** app, Prot* protp, page** pl, size_t plsz, seg* sp, caddr_t addr, seg_rw rw, cred* cr);
page* anon_zero(seg* sp, caddr_t addr, anon** app, cred* cr);
page* anon_private(anon** app, seg* sp, caddr_t addr, Prot prot, page* old_page, PageCopyFlags flags, cred* cr);

// Large pages. The caller holds the slot lock of the group that starts at `index`.
int anon_map_getpages(anon_map* amp, pgcnt_t index, uint_t szc, seg* sp, caddr_t addr, Prot prot, Prot* protp,
                      page** pages, uint_t* found_szc, vpage* vpages, seg_rw rw, bool break_cow, SizeFallback fallback,
                      cred* cr);
int anon_map_privatepages(anon_map* amp, pgcnt_t index, uint_t szc, seg* sp, caddr_t addr, Prot prot, page** pages,
                          vpage* vpages, SizeFallback fallback, cred* cr);
int anon_map_demotepages(anon_map* amp, pgcnt_t index, seg* sp, caddr_t addr, Prot prot, vpage* vpages, cred* cr);
int anon_map_pagesetup(seg* sp, caddr_t addr, page** pages, uint_t szc, SizeFallback fallback);
// Takes a_rwlock itself.
int anon_map_createpages(anon_map* amp, pgcnt_t index, size_t len, page** pages, seg* sp, caddr_t addr, seg_rw rw,
                         cred* cr);
}

// Holds a slot lock for a scope. A null map has no slots, and nothing is locked.
class [[nodiscard]] AnonSlotGuard : Immovable {
 public:
  AnonSlotGuard(anon_map* amp, pgcnt_t index) {
    cookie_.sync_data = nullptr;
    if (amp != nullptr) anon_array_enter(amp, index, &cookie_);
  }
  ~AnonSlotGuard() {
    if (cookie_.sync_data != nullptr) anon_array_exit(&cookie_);
  }

  // The locked slot `index` of `amp`, as anon_get_ptr and anon_set_ptr give and fill it. When each page has a lock of
  // its own (a map of base pages), the lock was taken on the slot's own word, so these use that word and do not search
  // the array again; a large page's lock is on its first slot, and the others are searched as before.
  anon* slot(const anon_map* amp, pgcnt_t index) const {
    if (amp == nullptr) return nullptr;
    return amp->a_szc == 0 ? anon_word_slot(*cookie_.sync_data) : anon_get_ptr(amp->ahp, index);
  }
  void set_slot(anon_map* amp, pgcnt_t index, anon* ap) {
    if (amp->a_szc == 0) {
      anon_word_store(cookie_.sync_data, ap);
    } else {
      anon_set_ptr(amp->ahp, index, ap, AnonFlags::sleep);
    }
  }

 private:
  anon_sync_obj_t cookie_;
};

// Steps through a range of a map in the largest pages that can be had. After ANON_TRY_SMALLER or ANON_TRY_LARGER, this
// is the code to try next; `found_szc` is what anon_map_getpages reported and `max_szc` the segment's own code.
constexpr uint_t anon_next_size(int answer, uint_t szc, uint_t found_szc, uint_t max_szc, SizeFallback fallback) {
  const bool larger = answer == ANON_TRY_LARGER;
  if (fallback == SizeFallback::any) return larger ? szc + 1 : szc - 1;
  if (found_szc != ANON_NO_SIZE) return found_szc;
  return larger ? max_szc : 0;
}
