// What the allocator's files share.
#pragma once

#include <os/mem/kmem_cache.h>
#include <os/ranges.h>

// Declares what passes between the slab layer, the magazine layer, maintenance, logging and the
// debugging checks. Objects come from kmem_slab_alloc and go back through kmem_slab_free, with
// magazines in front of it to keep them for reuse, while tagged buffers also go through the debug
// entry points. The arenas, the ring headed by kmem_null_cache and the record caches are shared
// globals, so they have to exist before the layers that draw on them run.
constexpr uint64_t KMEM_FREE_PATTERN = 0xdeadbeefdeadbeef;
constexpr uint64_t KMEM_UNINITIALIZED_PATTERN = 0xbaddcafebaddcafe;
constexpr uint64_t KMEM_REDZONE_PATTERN = 0xfeedfacefeedface;

constexpr size_t KMEM_MAXBUF = 16384;  // the largest size class
constexpr size_t KMEM_HASH_INITIAL = 64;

struct kmem_log_header_t;

// What the checks on a tagged buffer made of an allocation.
enum class Verdict {
  good,
  corrupt,  // reported, and the buffer withheld: another may do
  failed,   // the constructor failed, or a failure was injected
};

extern "C" {

// Entry i is the smallest size class that holds (i + 1) * KMEM_ALIGN bytes, so a request of n > 0
// bytes belongs to entry (n - 1) / KMEM_ALIGN. If KMEM_ALIGN is 8, a request of 72 bytes gives
// entry 8, the 80-byte class.
extern kmem_cache_t* kmem_alloc_table[KMEM_MAXBUF / KMEM_ALIGN];
extern kmem_magtype_t kmem_magtype[9];
extern kmem_cache_t* kmem_slab_cache;
extern kmem_cache_t* kmem_bufctl_cache;
extern kmem_cache_t* kmem_bufctl_audit_cache;

extern vmem_t* kmem_internal_arena;
extern vmem_t* kmem_cache_arena;
extern vmem_t* kmem_hash_arena;
extern vmem_t* kmem_log_arena;
extern vmem_t* kmem_firewall_arena;
extern vmem_t* kmem_oversize_arena;
extern vmem_t* kmem_default_arena;

extern kmem_cache_t kmem_null_cache;  // heads the ring of caches, oldest first
extern kmutex_t kmem_cache_lock;      // guards it

extern kmem_log_header_t* kmem_transaction_log;
extern kmem_log_header_t* kmem_content_log;
extern kmem_log_header_t* kmem_failure_log;
extern kmem_log_header_t* kmem_slab_log;

// The slab layer.
void* kmem_slab_alloc(kmem_cache_t* cp, AllocFlags flags);
void kmem_slab_free(kmem_cache_t* cp, void* buf);
kmem_slab_t* kmem_findslab(kmem_cache_t* cp, const void* buf);
kmem_bufctl_t* kmem_find_control(kmem_cache_t* cp, const void* buf);
void kmem_hash_rescale(void* cache);

// The magazine layer.
kmem_magazine_t* kmem_depot_alloc(kmem_cache_t* cp, kmem_maglist_t* list);
void kmem_magazine_destroy(kmem_cache_t* cp, kmem_magazine_t* mp, int nrounds);

// Maintenance and statistics.
void kmem_update(void* arg);
void kmem_cache_kstat_create(kmem_cache_t* cp);

// Debugging.
void copy_pattern(uint64_t pattern, void* buf, size_t size);
void* verify_pattern(uint64_t pattern, void* buf, size_t size);
void kmem_tag_init(kmem_cache_t* cp, void* buf, kmem_bufctl_t* bcp);
Verdict kmem_cache_alloc_debug(kmem_cache_t* cp, void* buf, AllocFlags flags, bool construct, caddr_t caller);
bool kmem_cache_free_debug(kmem_cache_t* cp, void* buf, caddr_t caller);
void kmem_mark_size(kmem_cache_t* cp, void* buf, size_t size, caddr_t caller);
bool kmem_check_size(kmem_cache_t* cp, void* buf, size_t size, caddr_t caller);
void kmem_audit(kmem_bufctl_t* bcp);
void kmem_audit_free(kmem_cache_t* cp, kmem_bufctl_t* bcp);
void kmem_error(KmemError error, kmem_cache_t* cp, void* buf);

kmem_log_header_t* kmem_log_init(size_t size);
void* kmem_log_enter(kmem_log_header_t* lhp, const void* data, size_t size);
void kmem_log_event(kmem_log_header_t* lhp, kmem_cache_t* cp, kmem_slab_t* sp, void* addr);

}  // extern "C"

inline kmem_buftag_t* tag_of(const kmem_cache_t* cp, void* buf) {
  return reinterpret_cast<kmem_buftag_t*>(static_cast<char*>(buf) + cp->cache_buftag);
}

// The unsigned difference tests both ends at once, since an address below slab_base wraps to a
// huge value. With a slab size of 8192, base + 100 passes, while base - 1 becomes the largest
// uintptr_t and fails.
inline bool slab_contains(const kmem_cache_t* cp, const kmem_slab_t* sp, const void* buf) {
  return reinterpret_cast<uintptr_t>(buf) - reinterpret_cast<uintptr_t>(sp->slab_base) < cp->cache_slabsize;
}
