// The directory cache: every name of a large directory with a handle of the file system's choosing, and every free
// slot with its size. Once complete, it can say that a name is absent without the directory being read.
//
// An anchor's dca_lock guards the cache behind it. dch_lock guards the list of all caches and comes first, so whatever
// finds under dca_lock that the cache must go lets go of that lock before it purges.
#include <fs/dnlc.h>
#include <os/guards.h>
#include <os/lib/list.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <os/time/clock.h>

#include "dnlc_stats.h"

extern "C" {
int dnlc_dir_enable = 1;
uint32_t dnlc_dir_min_size = 40;
uint32_t dnlc_dir_max_size = UINT32_MAX;  // names and free slots
uint32_t dnlc_dir_hash_size_shift = 3;    // a table that has just been resized has about 8 elements a bucket,
uint32_t dnlc_dir_hash_resize_shift = 2;  // and changes by a factor of 4
uint32_t dnlc_dir_min_reclaim = 350000;   // names given up each time memory is short
}

namespace {

kmem_cache_t* space_cache;

// The name follows, without a NUL.
struct dcentry_t {
  uint64_t de_handle;
  dcentry_t* de_next;
  uint32_t de_hash;
  uint8_t de_namelen;

  char* de_name() { return reinterpret_cast<char*>(this + 1); }
  uint32_t hash() const { return de_hash; }
  void destroy() { kmem_free(this, sizeof(dcentry_t) + de_namelen); }
};

struct dcfree_t {
  uint64_t df_handle;
  dcfree_t* df_next;
  uint32_t df_len;

  static uint32_t hash_of(uint64_t handle) { return static_cast<uint32_t>(handle >> 2); }
  uint32_t hash() const { return hash_of(df_handle); }
  void destroy() { kmem_cache_free(space_cache, this); }
};

// A chained hash table with a power of two of buckets, which follows the number of its elements when memory allows.
template <typename Element, Element* Element::*Next>
class Table {
 public:
  bool create() {
    buckets_ = kmem_new_array<Element*>(1, AllocFlags::no_sleep);
    return buckets_ != nullptr;
  }

  void destroy() {
    if (buckets_ == nullptr) return;
    drain([](Element& element) { element.destroy(); });
  }

  uint32_t size() const { return size_; }
  uint32_t bucket_count() const { return mask_ + 1; }

  void add(Element* element) {
    const uint32_t crowded = dnlc_dir_hash_size_shift + dnlc_dir_hash_resize_shift;
    if (++size_ >= uint64_t{bucket_count()} << crowded) resize(bucket_count() << dnlc_dir_hash_resize_shift);
    link(element);
  }

  template <typename Match>
  Element* find(uint32_t hash, Match matches) const {
    for (Element& element : chain<Next>(buckets_[hash & mask_])) {
      if (matches(element)) return &element;
    }
    return nullptr;
  }

  void shrink_if_sparse() {
    const uint64_t sparse = (uint64_t{bucket_count()} << dnlc_dir_hash_size_shift) >> dnlc_dir_hash_resize_shift;
    if (mask_ != 0 && size_ <= sparse) resize(max(bucket_count() >> dnlc_dir_hash_resize_shift, 1));
  }

  void erase(Element* element) {
    unlink_from_chain<Next>(buckets_[element->hash() & mask_], element);
    size_--;
    element->destroy();
    count(ncs.ncs_dir_num_ents, -1);
  }

 private:
  void link(Element* element) {
    Element*& head = buckets_[element->hash() & mask_];
    element->*Next = head;
    head = element;
  }

  // Hands every element to `take`, and frees the buckets.
  template <typename Take>
  void drain(Take take) const {
    for (uint32_t i = 0; i <= mask_; i++) {
      for (Element& element : chain_removable<Next>(buckets_[i])) take(element);
    }
    kmem_delete_array(buckets_, bucket_count());
  }

  void resize(uint32_t wanted) {
    Element** const fresh = kmem_new_array<Element*>(wanted, AllocFlags::no_sleep);
    if (fresh == nullptr) return;
    const Table old = *this;
    buckets_ = fresh;
    mask_ = wanted - 1;
    old.drain([this](Element& element) { link(&element); });
  }

  Element** buckets_;
  uint32_t mask_;
  uint32_t size_;
};

}  // namespace

struct dircache {
  list_node_t dc_link;
  int64_t dc_actime;  // the tick of its last use
  Table<dcentry_t, &dcentry_t::de_next> dc_namehash;
  Table<dcfree_t, &dcfree_t::df_next> dc_freehash;
  dcanchor_t* dc_anchor;
  bool dc_complete;

  uint32_t element_count() const { return dc_namehash.size() + dc_freehash.size(); }
};
using dircache_t = dircache;

namespace {

list_t dc_head;
kmutex_t dch_lock;

// In an anchor whose cache was dropped for lack of memory, until the file system has been told.
dircache_t* low_memory_marker() { return reinterpret_cast<dircache_t*>(1); }

dircache_t* cache_of(const dcanchor_t* anchor) {
  dircache_t* const cache = read_once(anchor->dca_dircache);
  return cache != low_memory_marker() ? cache : nullptr;
}

void free_cache(dircache_t* cache) {
  cache->dc_namehash.destroy();
  cache->dc_freehash.destroy();
  kmem_delete(cache);
}

void dnlc_dir_abort(dircache_t* cache) {
  count(ncs.ncs_dir_num_ents, -int64_t{cache->element_count()});
  count(ncs.ncs_cur_dirs, -1);
  free_cache(cache);
}

// Takes the anchor's cache, if it has one, off it and off the list. dch_lock is held.
dircache_t* detach(dcanchor_t* anchor, dircache_t* leave_behind) {
  MutexGuard guard{anchor->dca_lock};
  dircache_t* const cache = cache_of(anchor);
  if (cache == nullptr) return nullptr;
  anchor->dca_dircache = leave_behind;
  list_remove(&dc_head, cache);
  return cache;
}

bool drop_cache(dcanchor_t* anchor, dircache_t* leave_behind) {
  MutexGuard guard{dch_lock};
  dircache_t* const cache = detach(anchor, leave_behind);
  guard.unlock();
  if (cache != nullptr) dnlc_dir_abort(cache);
  return cache != nullptr;
}

// Drops the caches that have gone unused for longest.
void dnlc_dir_reclaim(void*) {
  MutexGuard guard{dch_lock};
  for (uint32_t released = 0; released < dnlc_dir_min_reclaim && !list_is_empty(&dc_head);) {
    auto* oldest = static_cast<dircache_t*>(list_head(&dc_head));
    const bool only_one = list_next(&dc_head, oldest) == nullptr;
    for (dircache_t& cache : list_of<dircache_t>(&dc_head)) {
      if (cache.dc_actime < oldest->dc_actime) oldest = &cache;
    }
    detach(oldest->dc_anchor, only_one ? low_memory_marker() : nullptr);
    count(only_one ? ncs.ncs_dir_rec_last : ncs.ncs_dir_recl_any);
    released += oldest->dc_namehash.size();
    dnlc_dir_abort(oldest);
  }
}

// A cache that misses one element is worse than none, so it goes when memory cannot be found.
template <typename Allocate>
auto* allocate_or_drop(dcanchor_t* anchor, Allocate allocate) {
  auto* element = allocate();
  if (element != nullptr) return element;
  count(ncs.ncs_dir_add_nm);
  dnlc_dir_reclaim(nullptr);
  element = allocate();
  if (element == nullptr && drop_cache(anchor, low_memory_marker())) count(ncs.ncs_dir_addabort);
  return element;
}

template <typename Element, typename Hash>
dcret_t add(dcanchor_t* anchor, Hash dircache_t::*table, Element* element) {
  MutexGuard guard{anchor->dca_lock};
  dircache_t* const cache = cache_of(anchor);
  if (cache != nullptr && cache->element_count() <= dnlc_dir_max_size) {
    (cache->*table).add(element);
    cache->dc_actime = lbolt64_now();
    count(ncs.ncs_dir_num_ents);
    return DOK;
  }
  if (cache != nullptr) cache->dc_complete = false;  // it lacks this element from now until the purge
  guard.unlock();

  element->destroy();
  if (cache == nullptr) return DNOCACHE;
  dnlc_dir_purge(anchor);
  count(ncs.ncs_dir_add_max);
  return DTOOBIG;
}

// Runs `search` on the anchor's cache, locked. Not finding something means something only in a complete cache.
template <typename Search>
dcret_t consult(dcanchor_t* anchor, kstat_named_t* failures, Search search) {
  if (!dnlc_dir_enable) return DNOCACHE;
  MutexGuard guard{anchor->dca_lock};
  dircache_t* const cache = cache_of(anchor);
  if (cache == nullptr) return DNOCACHE;
  cache->dc_actime = lbolt64_now();
  if (search(*cache)) return DFOUND;
  if (!cache->dc_complete) return DNOCACHE;
  if (failures != nullptr) count(*failures);
  return DNOENT;
}

dcentry_t* find_name(const dircache_t& cache, const char* text) {
  const HashedName name{text, 0};
  return cache.dc_namehash.find(name.hash, [&](dcentry_t& entry) {
    return entry.de_hash == name.hash && entry.de_namelen == name.length &&
           memcmp(entry.de_name(), text, name.length) == 0;
  });
}

}  // namespace

void dnlc_dir_init() {
  list_create(&dc_head, sizeof(dircache_t), offsetof(dircache_t, dc_link));
  space_cache = kmem_cache_create("dnlc_space_cache", sizeof(dcfree_t), 0, nullptr, nullptr, dnlc_dir_reclaim);
}

dcret_t dnlc_dir_start(dcanchor_t* anchor, uint32_t expected_entries) {
  if (!dnlc_dir_enable || expected_entries < dnlc_dir_min_size) return DNOCACHE;
  if (expected_entries > dnlc_dir_max_size) return DTOOBIG;

  MutexGuard list_guard{dch_lock};
  MutexGuard guard{anchor->dca_lock};
  if (anchor->dca_dircache == low_memory_marker()) {
    anchor->dca_dircache = nullptr;
    return DNOMEM;
  }
  if (anchor->dca_dircache != nullptr) return DNOCACHE;

  auto* const cache = kmem_new<dircache_t>(AllocFlags::no_sleep);
  if (cache == nullptr || !cache->dc_namehash.create() || !cache->dc_freehash.create()) {
    if (cache != nullptr) free_cache(cache);
    count(ncs.ncs_dir_start_nm);
    return DNOCACHE;
  }
  cache->dc_anchor = anchor;
  cache->dc_actime = lbolt64_now();
  anchor->dca_dircache = cache;
  list_insert_head(&dc_head, cache);
  count(ncs.ncs_cur_dirs);
  count(ncs.ncs_dirs_cached);
  return DOK;
}

dcret_t dnlc_dir_add_entry(dcanchor_t* anchor, const char* text, uint64_t handle) {
  if (cache_of(anchor) == nullptr) return DNOCACHE;
  const HashedName name{text, 0};
  if (!name.cacheable()) {
    dnlc_dir_purge(anchor);
    return DNOCACHE;
  }
  dcentry_t* const entry = allocate_or_drop(anchor, [&] {
    return static_cast<dcentry_t*>(kmem_alloc(sizeof(dcentry_t) + name.length, AllocFlags::no_sleep));
  });
  if (entry == nullptr) return DNOCACHE;
  *entry = {handle, nullptr, name.hash, static_cast<uint8_t>(name.length)};
  memcpy(entry->de_name(), text, name.length);
  return add(anchor, &dircache_t::dc_namehash, entry);
}

dcret_t dnlc_dir_add_space(dcanchor_t* anchor, uint32_t length, uint64_t handle) {
  if (cache_of(anchor) == nullptr) return DNOCACHE;
  dcfree_t* const slot =
      allocate_or_drop(anchor, [] { return kmem_cache_new<dcfree_t>(space_cache, AllocFlags::no_sleep); });
  if (slot == nullptr) return DNOCACHE;
  *slot = {handle, nullptr, length};
  return add(anchor, &dircache_t::dc_freehash, slot);
}

void dnlc_dir_complete(dcanchor_t* anchor) {
  MutexGuard guard{anchor->dca_lock};
  if (dircache_t* cache = cache_of(anchor)) cache->dc_complete = true;
}

dcret_t dnlc_dir_lookup(dcanchor_t* anchor, const char* name, uint64_t* handle) {
  if (cache_of(anchor) == nullptr) {
    count(ncs.ncs_dir_misses);
    return DNOCACHE;
  }
  return consult(anchor, nullptr, [&](dircache_t& cache) {
    const dcentry_t* const entry = find_name(cache, name);
    if (entry == nullptr) return false;
    *handle = entry->de_handle;
    count(ncs.ncs_dir_hits);
    return true;
  });
}

dcret_t dnlc_dir_update(dcanchor_t* anchor, const char* name, uint64_t handle) {
  return consult(anchor, &ncs.ncs_dir_upd_fail, [&](dircache_t& cache) {
    dcentry_t* const entry = find_name(cache, name);
    if (entry != nullptr) entry->de_handle = handle;
    return entry != nullptr;
  });
}

dcret_t dnlc_dir_rem_entry(dcanchor_t* anchor, const char* name, uint64_t* handle) {
  bool too_small = false;
  const dcret_t result = consult(anchor, &ncs.ncs_dir_reme_fai, [&](dircache_t& cache) {
    cache.dc_namehash.shrink_if_sparse();
    dcentry_t* const entry = find_name(cache, name);
    if (entry == nullptr) return false;
    if (handle != nullptr) *handle = entry->de_handle;
    cache.dc_namehash.erase(entry);
    too_small = cache.dc_namehash.size() < dnlc_dir_min_size / 2;
    return true;
  });
  if (too_small) dnlc_dir_purge(anchor);
  return result;
}

dcret_t dnlc_dir_rem_space_by_len(dcanchor_t* anchor, uint32_t length, uint64_t* handle) {
  return consult(anchor, nullptr, [&](dircache_t& cache) {
    cache.dc_freehash.shrink_if_sparse();
    for (uint32_t bucket = 0; bucket < cache.dc_freehash.bucket_count(); bucket++) {
      dcfree_t* const slot = cache.dc_freehash.find(bucket, [&](dcfree_t& free) { return free.df_len >= length; });
      if (slot == nullptr) continue;
      *handle = slot->df_handle;
      cache.dc_freehash.erase(slot);
      return true;
    }
    return false;
  });
}

dcret_t dnlc_dir_rem_space_by_handle(dcanchor_t* anchor, uint64_t handle) {
  return consult(anchor, &ncs.ncs_dir_rems_fai, [&](dircache_t& cache) {
    cache.dc_freehash.shrink_if_sparse();
    dcfree_t* const slot =
        cache.dc_freehash.find(dcfree_t::hash_of(handle), [&](dcfree_t& free) { return free.df_handle == handle; });
    if (slot != nullptr) cache.dc_freehash.erase(slot);
    return slot != nullptr;
  });
}

void dnlc_dir_purge(dcanchor_t* anchor) { drop_cache(anchor, nullptr); }

void dnlc_dir_fini(dcanchor_t* anchor) {
  if (drop_cache(anchor, nullptr)) count(ncs.ncs_dir_finipurg);
  anchor->dca_dircache = nullptr;
  mutex_destroy(&anchor->dca_lock);
}
