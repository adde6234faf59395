// Allocating, sharing and freeing message blocks.
//
// A cached data block keeps its message block and its buffer, so that allocb is one table look-up and one cache
// allocation. When blocks share data, whichever is freed last takes the place of the one it was cached with.

#include <kplt/atomic.h>
#include <os/lib/format.h>
#include <streams/framework.h>
#include <streams/multidata.h>

#include "blocks.h"

namespace {

constexpr size_t MBLK_ALIGN = 32;
constexpr size_t CLASS_GRAIN = 8;
constexpr size_t LARGEST_CLASS = 73728;
constexpr size_t OVERSIZE_GRAIN = 64;

}  // namespace

extern "C" {

CacheFlags mblk_kmem_flags = CacheFlags::none;
CacheFlags dblk_kmem_flags = CacheFlags::none;
uint32_t allocb_tryhard_fails;

// With its data block, each size that is not a multiple of the page size fills a whole number of cache lines.
size_t dblk_sizes[] = {56,    120,   312,   568,   1080,  1528,  1976,  2616,          3960,
                       8192,  12152, 16384, 20344, 24576, 28536, 32768, 36728,         40960,
                       44920, 49152, 53112, 57344, 61304, 65536, 69496, LARGEST_CLASS, 0};

void frnop_func(void*) {}
frtn_t frnop{frnop_func, nullptr};

}  // extern "C"

namespace {

kmem_cache_t* mblk_cache;
kmem_cache_t* dblk_esb_cache;  // data blocks without a buffer
kmem_cache_t* dblk_cache[LARGEST_CLASS / CLASS_GRAIN];

// The cache of the smallest class that holds `size` bytes, or null when none does.
kmem_cache_t* class_cache(size_t size) {
  const size_t index = (size - 1) / CLASS_GRAIN;
  if (index < count_of(dblk_cache)) [[likely]]
    return dblk_cache[index];
  return size == 0 ? dblk_cache[0] : nullptr;
}

// Whole pages are allocated apart from their data block, which would otherwise spill into one more.
bool has_separate_buffer(size_t class_size) { return class_size != 0 && is_aligned(class_size, PAGESIZE); }

void free_to_cache(dblk_t* dbp) { kmem_cache_free(static_cast<kmem_cache_t*>(dbp->db_cache), dbp); }

[[gnu::noinline]] void dblk_lastfree_traced(dblk_t* dbp) {
  take_back(dbp);
  free_to_cache(dbp);
}

// Calls nothing but the cache's free, as its last step, unless the block's flow is traced: so the free of a message
// takes no register window of its own.
void dblk_lastfree(mblk_t*, dblk_t* dbp) {
  if (dbp->db_fthdr != nullptr) [[unlikely]]
    return dblk_lastfree_traced(dbp);
  take_back(dbp);
  free_to_cache(dbp);
}

void dblk_lastfree_oversize(mblk_t* mp, dblk_t* dbp) {
  kmem_free(dbp->db_base, dbp->capacity());
  dblk_lastfree(mp, dbp);
}

// The free routine of a block that has been shared.
void dblk_decref(mblk_t* mp, dblk_t* dbp) {
  // Once the count is lowered the block may be another thread's to free, so nothing of it is read afterwards.
  const uint8_t unreferenced = has(dbp->db_flags, DBF_REFMIN) ? 1 : 0;
  if (read_once(dbp->db_ref) != 1 && atomic_add(&dbp->db_ref, -1) != unreferenced) {
    return kmem_cache_free(mblk_cache, mp);
  }
  dbp->db_mblk = mp;
  dbp->db_free = dbp->db_lastfree;
  dbp->db_lastfree(mp, dbp);
}

bool dblk_incref(dblk_t* dbp) {
  if (dbp->db_free != dblk_decref) {
    // The first duplicate: the caller has the only reference.
    dbp->db_free = dblk_decref;
    dbp->db_ref++;
    return true;
  }
  return atomically(&dbp->db_ref, [dbp] {
    if (dbp->db_ref == UINT8_MAX) return false;
    dbp->db_ref++;
    return true;
  });
}

int dblk_constructor(void* buf, void* class_size, AllocFlags kmflags) {
  auto* dbp = static_cast<dblk_t*>(buf);
  const auto size = reinterpret_cast<size_t>(class_size);
  if (!construct_data_block(dbp, class_cache(size), dblk_lastfree, kmflags)) return -1;

  void* buffer = has_separate_buffer(size) ? kmem_alloc(size, kmflags) : dbp + 1;
  if (buffer == nullptr) {
    destruct_data_block(dbp);
    return -1;
  }
  dbp->db_base = static_cast<uint8_t*>(buffer);
  dbp->db_lim = dbp->db_base + size;
  return 0;
}

int dblk_esb_constructor(void* buf, void*, AllocFlags kmflags) {
  return construct_data_block(static_cast<dblk_t*>(buf), dblk_esb_cache, dblk_lastfree, kmflags) ? 0 : -1;
}

void dblk_destructor(void* buf, void* class_size) {
  auto* dbp = static_cast<dblk_t*>(buf);
  const auto size = reinterpret_cast<size_t>(class_size);
  if (has_separate_buffer(size)) kmem_free(dbp->db_base, size);
  destruct_data_block(dbp);
}

kmem_cache_t* create_class_cache(size_t size) {
  char name[32];
  snprintf(name, sizeof name, "streams_dblk_%ld", size);
  return kmem_cache_create(name, sizeof(dblk_t) + (has_separate_buffer(size) ? 0 : size), DBLK_ALIGN, dblk_constructor,
                           dblk_destructor, nullptr, reinterpret_cast<void*>(size), nullptr, dblk_kmem_flags);
}

[[gnu::always_inline]] inline mblk_t* allocate(size_t size, BlockPriority pri, AllocFlags kmflags, FlowEvent event,
                                               const void* caller) {
  kmem_cache_t* cache = class_cache(size);
  if (cache == nullptr) [[unlikely]]
    return allocb_oversize(size, kmflags, flow_wanted(pri));

  auto* dbp = kmem_cache_new<dblk_t>(cache, kmflags);
  if (dbp == nullptr) return nullptr;
  if (flow_wanted(pri)) [[unlikely]]
    str_ftstart(dbp, caller, event, size);
  return hand_out(dbp);
}

// A message around a buffer that is not its data block's own.
mblk_t* gesballoc(uint8_t* base, size_t size, DataFlags flags, frtn_t* frp, dblk_free_t lastfree, AllocFlags kmflags) {
  auto* dbp = kmem_cache_new<dblk_t>(dblk_esb_cache, kmflags);
  if (dbp == nullptr) return nullptr;
  dbp->db_base = base;
  dbp->db_lim = base + size;
  dbp->db_free = dbp->db_lastfree = lastfree;
  dbp->db_frtnp = frp;

  mblk_t* mp = hand_out(dbp);
  dbp->db_flags = flags;
  if (has(flags, DBF_REFMIN)) dbp->db_ref++;
  return trace_call("gesballoc(): mp=0x%lx", mp);
}

template <DataFlags Flags, dblk_free_t LastFree, FlowEvent Event>
mblk_t* wrap_buffer(uint8_t* base, size_t size, BlockPriority pri, frtn_t* frp, const void* caller) {
  mblk_t* mp = gesballoc(base, size, Flags, frp, LastFree, AllocFlags::no_sleep);
  if (mp != nullptr && flow_wanted(pri)) str_ftstart(mp->b_datap, caller, Event, size);
  return mp;
}

[[gnu::always_inline]] inline void release_block(mblk_t* mp, const void* caller) {
  dblk_t* dbp = mp->b_datap;
  ASSERT(dbp->db_ref > 0);
  trace_block(mp, caller, FlowEvent::free, dbp->db_ref);
  dbp->db_free(mp, dbp);
}

}  // namespace

bool construct_data_block(dblk_t* dbp, void* cache, dblk_free_t lastfree, AllocFlags kmflags) {
  auto* mp = kmem_cache_new<mblk_t>(mblk_cache, kmflags);
  if (mp == nullptr) return false;
  mp->b_datap = dbp;
  *dbp = {};
  dbp->db_mblk = mp;
  dbp->db_cache = cache;
  dbp->db_free = dbp->db_lastfree = lastfree;
  take_back(dbp);
  return true;
}

void destruct_data_block(dblk_t* dbp) { kmem_cache_free(mblk_cache, dbp->db_mblk); }

void streams_msg_init() {
  mblk_cache = kmem_cache_create("streams_mblk", sizeof(mblk_t), MBLK_ALIGN, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, mblk_kmem_flags);
  size_t filled = 0;
  for (const size_t* size = dblk_sizes; *size != 0; size++) {
    kmem_cache_t* cache = create_class_cache(*size);
    while (filled < *size / CLASS_GRAIN) dblk_cache[filled++] = cache;
  }
  dblk_esb_cache = kmem_cache_create("streams_dblk_esb", sizeof(dblk_t), DBLK_ALIGN, dblk_esb_constructor,
                                     dblk_destructor, nullptr, nullptr, nullptr, dblk_kmem_flags);
  str_ftinit();
  mmd_init();
}

mblk_t* allocb(size_t size, BlockPriority pri) {
  return trace_call("allocb(): mp=0x%p", allocate(size, pri, AllocFlags::no_sleep, FlowEvent::allocb, CALLER()));
}

mblk_t* allocb_wait(size_t size, BlockPriority pri, SignalMode signals, int* error) {
  if (signals == SignalMode::uninterruptible) {
    return trace_call("allocb_wait (NOSIG): mp=0x%lx",
                      allocate(size, pri, AllocFlags::sleep, FlowEvent::allocb_wait, CALLER()));
  }
  for (;;) {
    if (mblk_t* mp = allocb(size, pri)) return mp;
    *error = strwaitbuf(size, BlockPriority::high);
    if (*error != 0) return nullptr;
  }
}

mblk_t* allocb_tryhard(size_t size) {
  constexpr size_t STEP = 64;
  constexpr size_t REACH = 512;
  for (size_t extra = 0; extra < REACH && extra <= SIZE_MAX - size; extra += STEP) {
    if (mblk_t* mp = allocb(size + extra, BlockPriority::high | BlockPriority::traced)) return mp;
  }
  allocb_tryhard_fails++;
  return nullptr;
}

mblk_t* allocb_oversize(size_t size, AllocFlags kmflags, bool trace) {
  if (size > SIZE_MAX - OVERSIZE_GRAIN) return nullptr;
  KmemBuffer<uint8_t> buffer{round_up(size, OVERSIZE_GRAIN), kmflags};
  if (!buffer) return nullptr;

  mblk_t* mp = gesballoc(buffer.get(), buffer.bytes(), DataFlags{}, &frnop, dblk_lastfree_oversize, kmflags);
  if (mp == nullptr) return nullptr;
  if (trace) str_ftstart(mp->b_datap, CALLER(), FlowEvent::allocb_oversize, buffer.bytes());
  buffer.release();
  return mp;
}

bool testb(size_t size, BlockPriority) {
  return size <= SIZE_MAX - sizeof(dblk_t) && kmem_avail() >= size + sizeof(dblk_t);
}

mblk_t* esballoc(uint8_t* base, size_t size, BlockPriority pri, frtn_t* frp) {
  return wrap_buffer<DataFlags{}, freebs_enqueue, FlowEvent::esballoc>(base, size, pri, frp, CALLER());
}

mblk_t* desballoc(uint8_t* base, size_t size, BlockPriority pri, frtn_t* frp) {
  return wrap_buffer<DataFlags{}, dblk_lastfree_desb, FlowEvent::desballoc>(base, size, pri, frp, CALLER());
}

mblk_t* esballoca(uint8_t* base, size_t size, BlockPriority pri, frtn_t* frp) {
  return wrap_buffer<DBF_REFMIN, freebs_enqueue, FlowEvent::esballoca>(base, size, pri, frp, CALLER());
}

mblk_t* desballoca(uint8_t* base, size_t size, BlockPriority pri, frtn_t* frp) {
  return wrap_buffer<DBF_REFMIN, dblk_lastfree_desb, FlowEvent::desballoca>(base, size, pri, frp, CALLER());
}

void dblk_lastfree_desb(mblk_t* mp, dblk_t* dbp) {
  dbp->db_frtnp->free_func(dbp->db_frtnp->free_arg);
  dblk_lastfree(mp, dbp);
}

void freeb(mblk_t* mp) { release_block(trace_call("freeb(): mp=0x%lx", mp), CALLER()); }

void freemsg(mblk_t* mp) {
  trace_call("freemsg(): mp=0x%lx", mp);
  while (mp != nullptr) release_block(std::exchange(mp, mp->b_cont), CALLER());
}

mblk_t* dupb(mblk_t* mp) {
  auto* twin = kmem_cache_new<mblk_t>(mblk_cache, AllocFlags::no_sleep);
  if (twin == nullptr) return nullptr;
  *twin = *mp;
  twin->b_next = twin->b_prev = twin->b_cont = nullptr;

  trace_block(mp, CALLER(), FlowEvent::dupb, mp->b_datap->db_ref);
  if (!dblk_incref(mp->b_datap)) {
    kmem_cache_free(mblk_cache, twin);
    return nullptr;
  }
  return trace_call("dupb(): new_mp=0x%lx", twin);
}
