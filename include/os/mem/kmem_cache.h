// The inside of an object cache: for the allocator, and for whoever debugs or tests it.
//
// An object is looked for in three layers:
//
//   the processor's two magazines   cc_lock            constructed objects
//   the depot of magazines          cache_depot_lock   constructed objects
//   the slabs                       cache_lock         raw chunks, cut from the cache's arena
//
// Lock order: `kmem_cache_lock`, `cache_lock`, `cc_lock`, `cache_depot_lock`. None of the last three is held across a
// constructor, a destructor or a call to the arena.
#pragma once

#include <kplt/kstat.h>
#include <os/mem/kmem.h>

struct taskq;
enum class TaskFlags : uint32_t;

// `kmem_flags`, and what a cache makes of it. The debugging flags may also be or-ed into a cache's creation flags.
enum class KmemFlags : uint32_t {
  none = 0,
  audit = 0x1,         // record who allocates and frees
  free_pattern = 0x2,  // fill free buffers, and check them when they are used again
  redzone = 0x4,
  contents = 0x8,  // log the first bytes of freed buffers
  sticky = 0x10,   // the configuration file may not change kmem_flags
  no_magazines = 0x20,
  firewall = 0x40,  // end each buffer at an unmapped page
  lite = 0x100,     // cheap checks only
  hashed = 0x200,   // slab records and buffer controls lie outside the slab
  cycle = 0x400,    // give each new cache the next combination

  tagged = free_pattern | redzone,
  debugging = audit | tagged | contents | no_magazines | firewall | lite,
};
KIVRA_FLAG_SET(KmemFlags);

constexpr size_t KMEM_ALIGN = 8;
constexpr size_t KMEM_NAME_SIZE = 32;
constexpr int KMEM_STACK_DEPTH = 15;

struct kmem_slab_t;

// Stands for one chunk. In a cache that is not hashed only the link exists, and lies in the free chunk itself.
struct kmem_bufctl_t {
  kmem_bufctl_t* bc_next;  // the slab's free list, or a hash chain
  void* bc_addr;
  kmem_slab_t* bc_slab;
};

struct kmem_bufctl_audit_t : kmem_bufctl_t {
  kmem_cache_t* bc_cache;
  hrtime_t bc_timestamp;
  kthread_t* bc_thread;
  void* bc_lastlog;   // this record's previous copy in the transaction log
  void* bc_contents;  // the buffer's bytes in the content log
  int bc_depth;
  pc_t bc_stack[KMEM_STACK_DEPTH];
};

// Follows each buffer of a tagged cache.
struct kmem_buftag_t {
  uint64_t bt_redzone;
  kmem_bufctl_t* bt_bufctl;
  uintptr_t bt_bxstat;  // bt_bufctl, exclusive-or a word that says whether the buffer is allocated
};

struct kmem_buftag_lite_t : kmem_buftag_t {
  caddr_t bt_history[];  // the last kmem_lite_count callers, newest first
};

struct kmem_slab_t {
  kmem_cache_t* slab_cache;
  char* slab_base;  // the first chunk
  kmem_slab_t* slab_next;
  kmem_slab_t* slab_prev;
  kmem_bufctl_t* slab_head;  // the free chunks
  int slab_refcnt;           // the allocated ones
  int slab_chunks;
};

struct kmem_magazine_t {
  kmem_magazine_t* mag_next;
  void* mag_round[];
};

struct kmem_magtype_t {
  int mt_magsize;
  size_t mt_align;
  size_t mt_minbuf;  // caches of larger chunks start with this type
  size_t mt_maxbuf;  // caches of smaller chunks may grow out of it
  kmem_cache_t* mt_cache;
};

struct kmem_maglist_t {
  kmem_magazine_t* ml_list;
  int ml_total;
  int ml_min;        // the fewest since the last update
  int ml_reaplimit;  // the fewest in the interval before that
  uint64_t ml_alloc;
};

struct alignas(KMEM_CPU_CACHE_SIZE) kmem_cpu_cache_t {
  kmutex_t cc_lock;
  uint64_t cc_alloc;
  uint64_t cc_free;
  kmem_magazine_t* cc_loaded;
  kmem_magazine_t* cc_ploaded;  // the previous one: always full or empty
  int cc_rounds;                // -1 without a magazine
  int cc_prounds;
  int cc_magsize;  // 0 turns the layer off
  KmemFlags cc_flags;
};
static_assert(sizeof(kmem_cpu_cache_t) == KMEM_CPU_CACHE_SIZE);

struct kmem_cache {
  uint64_t cache_slab_create;
  uint64_t cache_slab_destroy;
  uint64_t cache_slab_alloc;
  uint64_t cache_slab_free;
  uint64_t cache_alloc_fail;
  uint64_t cache_buftotal;
  uint64_t cache_bufmax;
  uint64_t cache_rescale;
  uint64_t cache_lookup_depth;
  uint64_t cache_depot_contention;
  uint64_t cache_depot_contention_prev;

  char cache_name[KMEM_NAME_SIZE];
  size_t cache_bufsize;
  size_t cache_align;
  kmem_constructor_t cache_constructor;
  kmem_destructor_t cache_destructor;
  kmem_reclaim_t cache_reclaim;
  void* cache_private;
  vmem_t* cache_arena;
  CacheFlags cache_cflags;
  KmemFlags cache_flags;
  uint32_t cache_mtbf;  // tagged caches: fail one no-sleep request in so many
  kstat_t* cache_kstat;
  kmem_cache_t* cache_next;
  kmem_cache_t* cache_prev;

  kmutex_t cache_lock;
  size_t cache_chunksize;
  size_t cache_slabsize;
  size_t cache_bufctl;    // offset of the free-list link in a chunk
  size_t cache_buftag;    // offset of the tag
  size_t cache_verify;    // bytes that get the free pattern
  size_t cache_contents;  // bytes that go to the content log
  size_t cache_color;     // offset of the first chunk in the last slab made
  size_t cache_mincolor;
  size_t cache_maxcolor;
  int cache_hash_shift;
  size_t cache_hash_mask;
  kmem_slab_t* cache_freelist;  // the slabs before this one in the ring are full
  kmem_slab_t cache_nullslab;
  kmem_cache_t* cache_bufctl_cache;
  kmem_bufctl_t** cache_hash_table;

  kmutex_t cache_depot_lock;
  kmem_magtype_t* cache_magtype;
  kmem_maglist_t cache_full;
  kmem_maglist_t cache_empty;

  kmem_cpu_cache_t cache_cpu[NCPU];
};

enum class KmemError : int {
  modified_after_free,
  redzone_violation,
  duplicate_free,
  bad_address,
  bad_tag,
  bad_control,
  wrong_cache,
  wrong_size,
  bad_base,
};

// The last fault found, for a debugger or a dump.
struct KmemPanicInfo {
  hrtime_t kmp_timestamp;
  KmemError kmp_error;
  void* kmp_buffer;  // as the caller gave it
  void* kmp_realbuf;
  kmem_cache_t* kmp_cache;
  kmem_cache_t* kmp_realcache;
  kmem_slab_t* kmp_slab;
  kmem_bufctl_t* kmp_bufctl;
};

extern "C" {

extern KmemFlags kmem_flags;
extern size_t kmem_content_maxsave;
extern size_t kmem_lite_minsize;
extern size_t kmem_lite_maxalign;
extern int kmem_lite_pcs;
extern int kmem_lite_count;
extern size_t kmem_maxverify;
extern size_t kmem_minfirewall;
extern clock_t kmem_reap_interval;
extern int kmem_depot_contention;  // waits for the depot in one interval, above which magazines grow
extern uint32_t kmem_mtbf;
extern int kmem_logging;
extern int kmem_panic;  // on a fault: above 0 panic, 0 enter the debugger, below 0 go on
extern size_t kmem_transaction_log_size;
extern size_t kmem_content_log_size;
extern size_t kmem_failure_log_size;
extern size_t kmem_slab_log_size;

extern KmemPanicInfo kmem_panic_info;
extern taskq* kmem_taskq;

// Calls func for every cache, through `tq` unless that is null.
void kmem_cache_applyall(void (*func)(void* cp), taskq* tq, TaskFlags flags);

// Maintenance. Each takes a cache, and runs on kmem_taskq so that no two overlap.
void kmem_cache_reap(void* cache);
void kmem_cache_update(void* cache);
void kmem_cache_magazine_purge(void* cache);
void kmem_cache_magazine_enable(void* cache);

}  // extern "C"
