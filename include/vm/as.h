// An address space: a tree of segments that never overlap, and the one way in for whatever acts on a range of
// addresses. Each request is cut at segment boundaries and handed, piece by piece, to the segments' drivers.
//
// a_lock guards the tree: faults and queries read, changes of layout write. a_contents guards a_flags and a_callbacks,
// nests inside a_lock and is never held across a call into a driver.
#pragma once

#include <kplt/mutex.h>
#include <kplt/rwlock.h>
#include <os/lib/avl.h>
#include <os/mem/kmem.h>
#include <os/sync/condvar.h>
#include <vm/seg.h>

struct as_callback;
struct hrmstat;
struct k_siginfo;
struct watched_page;

enum class AsFlags : uint8_t {
  none = 0,
  unmap_wait = 0x20,    // a thread waits for a driver to let go of pages
  range_locked = 0x40,  // see as_rangelock
  lock_future = 0x80,   // every new mapping is locked in memory
};
KIVRA_FLAG_SET(AsFlags);

// What a callback can ask to be told of.
enum class AsEvents : uint32_t {
  none = 0,
  teardown = 0x1,
  setprot = 0x2,
  unmap = 0x4,
  all = 0x7,
  running = 0x80000000u,  // internal: the callback is being executed
};
KIVRA_FLAG_SET(AsEvents);

enum class CallbackDeletion : uint32_t {
  deleted = 0,
  not_found = 1,
  deferred = 2,  // it is running now; it finishes and is not called again
};

enum class GapFlags : uint32_t {
  upward = 0,
  downward = 0x1,
  contain = 0x2,  // the hole must hold the given address
};
KIVRA_FLAG_SET(GapFlags);

constexpr size_t AS_WHOLE_SPACE = ~size_t{0};  // as a callback's size, with address 0

extern "C" {

struct as {
  kmutex_t a_contents;
  AsFlags a_flags;
  uint8_t a_vbits;  // ids of the active reference and modify samplers
  kcondvar_t a_cv;  // the range lock, the unmap wait and callback completion
  hat* a_hat;
  hrmstat* a_hrm;
  caddr_t a_userlimit;  // one past the highest user address
  seg* a_seglast;       // hint, also written by readers: the last segment looked up
  krwlock_t a_lock;
  size_t a_size;   // bytes mapped
  seg* a_lastgap;  // hint: the segment above the hole that the last downward search found
  avl_tree_t a_segtree;
  watched_page* a_wpage;  // ring in address order, or null
  int a_nwpage;
  bool a_updatedir;     // the layout changed since a_objectdir was built
  vnode** a_objectdir;  // the process file system's table of mapped objects
  size_t a_sizedir;
  as_callback* a_callbacks;
};
using as_t = as;

using callback_func_t = void (*)(as* space, void* arg, AsEvents events);
using seg_create_t = int (*)(seg* sp, void* args);

extern clock_t deadlk_wait;  // ticks to stand back when a driver reports a passing deadlock

// Life. as_init needs the kernel allocator; the platform calls as_avlinit itself for `kas`.
void as_init();
void as_avlinit(as* space);
as* as_alloc();
void as_free(as* space);
int as_dup(as* parent, as** child);  // 0, an error number, or -1
int as_exec(as* from, caddr_t old_stack, size_t size, as* to, caddr_t new_stack, uint_t hat_flag);

// The tree. The caller holds a_lock, as writer to add or remove.
seg* as_segat(as* space, caddr_t addr);
seg* as_findseg(as* space, caddr_t addr, bool tail);  // at or above `addr`; failing that, with `tail`, the last
int as_addseg(as* space, seg* sp);
seg* as_removeseg(as* space, seg* sp);
seg* as_first_seg(as* space);
seg* as_next_seg(seg* sp);
seg* as_prev_seg(seg* sp);

// Takes the segment out of its space, lets its driver free what it holds and gives the record back; the caller holds
// a_lock as writer. Inline, so that the driver's free runs in the frame that unmapped the segment: it is the deepest
// chain of an unmap and of a space's teardown, and one register window nearer the trap.
extern kmem_cache_t* seg_cache;
inline void seg_free(seg* sp) {
  as_removeseg(sp->s_as, sp);
  if (sp->s_data != nullptr) sp->s_ops->free(sp);
  kmem_cache_free(seg_cache, sp);
}

// Faults.
faultcode_t as_fault(hat* hatp, as* space, caddr_t addr, size_t size, fault_type type, seg_rw rw);
faultcode_t as_faulta(as* space, caddr_t addr, size_t size);
faultcode_t as_xmmu_fault(as* space, caddr_t addr, seg_rw rw);
int f_decode(faultcode_t code);  // the error number for a fault code

// Layout and protection. Whoever picks an address and then maps it holds the range lock across both.
void as_rangelock(as* space);
void as_rangeunlock(as* space);
int as_gap(as* space, size_t min_len, caddr_t* base, size_t* len, GapFlags flags, caddr_t addr);  // 0 or -1
int as_map(as* space, caddr_t addr, size_t size, seg_create_t create, void* args);
// What a vop_map does: picks an address in the current process, or clears a fixed one, and maps there.
int as_place_and_map(as* space, caddr_t* addr, size_t len, offset_t offset, MapFlags flags, seg_create_t create,
                     void* args);
int as_unmap(as* space, caddr_t addr, size_t size);  // 0 or -1
int as_setprot(as* space, caddr_t addr, size_t size, Prot prot);
int as_checkprot(as* space, caddr_t addr, size_t size, Prot prot);
int as_setpagesize(as* space, caddr_t addr, size_t size, uint_t szc);

// Queries and control. as_ctl's `arg` is a MemSync, a LockScope or an Advice, as `command` requires.
int as_memory(as* space, caddr_t* base, size_t* len);
int as_incore(as* space, caddr_t addr, size_t size, Residency* vec, size_t* examined);
int as_getmemid(as* space, caddr_t addr, memid_t* id);
int as_ctl(as* space, caddr_t addr, size_t size, MemCommand command, MemFilter filter, uintptr_t arg);
size_t as_swapout(as* space);
void as_signal_proc(as* space, k_siginfo* info);

// Locking pages for I/O. The list that as_pagelock gives, null included, goes back to as_pageunlock.
int as_pagelock(as* space, page*** list, caddr_t addr, size_t size, seg_rw rw);
void as_pageunlock(as* space, page** list, caddr_t addr, size_t size, seg_rw rw);
void as_pagereclaim(as* space, page** list, caddr_t addr, size_t size, seg_rw rw);  // the caller holds a_lock
faultcode_t as_pageflip(as* space, caddr_t user, caddr_t kernel, size_t* len);

// A driver calls this when the last page that it held in a segment is let go.
void as_wake_unmapper(as* space);

// A callback runs, with no lock of the space held, when locked pages in its range stand in the way of one of its
// events. It must see to their release and delete itself.
int as_add_callback(as* space, callback_func_t func, void* arg, AsEvents events, caddr_t addr, size_t size,
                    AllocFlags alloc_flags);
CallbackDeletion as_delete_callback(as* space, void* arg);

// Apply and lift the protections of watched pages. The caller holds a_lock, as writer if any page is watched.
void as_setwatch(as* space);
void as_clearwatch(as* space);
bool as_protect_page(as* space, caddr_t addr, Prot prot);  // false if nothing is mapped there

// Usage: virtual size in bytes (the caller holds a_lock), resident pages, and share of all memory (0x8000 is all of
// it).
size_t rm_assize(as* space);
pgcnt_t rm_asrss(as* space);
uint16_t rm_pctmemory(as* space);
}

// Holds a space's range lock for a scope.
class [[nodiscard]] RangeLockGuard : Immovable {
 public:
  explicit RangeLockGuard(as* space) : space_{space} { as_rangelock(space); }
  ~RangeLockGuard() { as_rangeunlock(space_); }

 private:
  as* space_;
};

// for (seg* sp : segments_of(space)), in address order, with a_lock held. The body must not remove `sp`.
class segments_of {
 public:
  struct Iterator {
    seg* at;
    seg* operator*() const { return at; }
    void operator++() { at = as_next_seg(at); }
    bool operator==(const Iterator&) const = default;
  };
  explicit segments_of(as* space) : space_{space} {}
  Iterator begin() const { return {as_first_seg(space_)}; }
  Iterator end() const { return {nullptr}; }

 private:
  as* space_;
};
