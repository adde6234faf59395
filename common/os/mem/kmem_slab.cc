// The slab layer: runs of memory from a cache's arena, cut into chunks.
//
// A slab of small chunks is one quantum with its record at the end, so a chunk's address leads to its slab. Larger
// chunks, and those that may not be touched, have records of their own and are found through a hash.
//
// `cache_lock` guards the ring of slabs, their free lists and the hash. A slab goes back as soon as it is unused: it is
// the magazines that absorb bursts.
#include <kplt/atomic.h>
#include <os/guards.h>
#include <os/ranges.h>

#include "kmem_impl.h"
#include "vmem_impl.h"

namespace {

// Hands out chunks from slabs and takes them back, growing a cache when no slab has a free chunk.
// The ring of slabs is kept in order: behind the cache_nullslab header come the fully allocated
// ones, then, from cache_freelist on, those with free chunks. Allocation takes from the first of
// these, and freeing moves a full slab back across the border or destroys it once unused. In
// hashed caches a control record is on its slab's list while the chunk is free, and in the hash
// while it is allocated.
bool is_hashed(const kmem_cache_t* cp) { return has(cp->cache_flags, KmemFlags::hashed); }

// Caches without tags have no other place where every allocation can be recorded.
bool audits_here(const kmem_cache_t* cp) {
  return (cp->cache_flags & (KmemFlags::audit | KmemFlags::tagged)) == KmemFlags::audit;
}

// Returns the head by reference, so that insertion and removal can change it in place. The mask
// works because table sizes are powers of two: with a shift of 13 and a mask of 63, address
// 0x30002000 gives 98305, and so bucket 1.
kmem_bufctl_t*& bucket_of(kmem_cache_t* cp, const void* buf) {
  return cp->cache_hash_table[(reinterpret_cast<uintptr_t>(buf) >> cp->cache_hash_shift) & cp->cache_hash_mask];
}

void hash_insert(kmem_cache_t* cp, kmem_bufctl_t* bcp) {
  bcp->bc_next = std::exchange(bucket_of(cp, bcp->bc_addr), bcp);
}

// Following the links rather than the records lets the first entry be removed like any other. Null
// means that the buffer is not currently allocated from this cache, which is how a second free
// shows itself.
kmem_bufctl_t* hash_remove(kmem_cache_t* cp, const void* buf) {
  for (kmem_bufctl_t** link = &bucket_of(cp, buf); *link != nullptr; link = &(*link)->bc_next) {
    if ((*link)->bc_addr == buf) return std::exchange(*link, (*link)->bc_next);
    cp->cache_lookup_depth++;
  }
  return nullptr;
}

kmem_bufctl_t* embedded_control(const kmem_cache_t* cp, void* buf) {
  return reinterpret_cast<kmem_bufctl_t*>(static_cast<char*>(buf) + cp->cache_bufctl);
}

// Relies on slabs being aligned to their size. With 8192-byte slabs, 0x30002100 rounds down to
// 0x30002000, the slab ends at 0x30004000, and the record lies just below that.
kmem_slab_t* embedded_slab(const kmem_cache_t* cp, void* buf) {
  return reinterpret_cast<kmem_slab_t*>(round_down(static_cast<char*>(buf), cp->cache_slabsize) + cp->cache_slabsize) -
         1;
}

void unlink_slab(kmem_slab_t* sp) {
  sp->slab_prev->slab_next = sp->slab_next;
  sp->slab_next->slab_prev = sp->slab_prev;
}

// Makes `sp` the slab that the next allocation uses.
void link_as_first_free(kmem_cache_t* cp, kmem_slab_t* sp) {
  sp->slab_next = cp->cache_freelist;
  sp->slab_prev = cp->cache_freelist->slab_prev;
  sp->slab_prev->slab_next = sp;
  sp->slab_next->slab_prev = sp;
  cp->cache_freelist = sp;
}

// Successive slabs start their chunks at different offsets, to spread them over the processor's cache lines. A race
// here only repeats a colour.
size_t next_color(kmem_cache_t* cp) {
  size_t color = read_once(cp->cache_color) + cp->cache_align;
  if (color > cp->cache_maxcolor) color = cp->cache_mincolor;
  cp->cache_color = color;
  return color;
}

void kmem_slab_destroy(kmem_cache_t* cp, kmem_slab_t* sp) {
  // Rounding down takes the colour off again. It is worked out now because the record may be freed
  // below, before the memory is.
  void* memory = round_down(sp->slab_base, cp->cache_arena->vm_quantum);
  if (is_hashed(cp)) {
    for (auto& control : chain_removable<&kmem_bufctl_t::bc_next>(sp->slab_head)) {
      kmem_cache_free(cp->cache_bufctl_cache, &control);
    }
    kmem_cache_free(kmem_slab_cache, sp);
  }
  vmem_free(cp->cache_arena, memory, cp->cache_slabsize);
}

kmem_bufctl_t* create_control(kmem_cache_t* cp, kmem_slab_t* sp, void* buf, AllocFlags flags) {
  if (!is_hashed(cp)) return embedded_control(cp, buf);
  auto* bcp = kmem_cache_new<kmem_bufctl_t>(cp->cache_bufctl_cache, flags);
  if (bcp == nullptr) return nullptr;
  if (has(cp->cache_flags, KmemFlags::audit)) {
    auto* audit = static_cast<kmem_bufctl_audit_t*>(bcp);
    *audit = {};
    audit->bc_cache = cp;
  }
  bcp->bc_addr = buf;
  bcp->bc_slab = sp;
  return bcp;
}

// Each chunk is pushed on the front of the list, so the one with the highest address is handed out
// first. On failure the controls made so far stay on the list, where kmem_slab_destroy finds them.
bool cut_into_chunks(kmem_cache_t* cp, kmem_slab_t* sp, AllocFlags flags) {
  for (int i = 0; i < sp->slab_chunks; i++) {
    void* buf = sp->slab_base + i * cp->cache_chunksize;
    kmem_bufctl_t* bcp = create_control(cp, sp, buf, flags);
    if (bcp == nullptr) return false;
    if (has(cp->cache_flags, KmemFlags::tagged)) kmem_tag_init(cp, buf, bcp);
    bcp->bc_next = std::exchange(sp->slab_head, bcp);
  }
  return true;
}

// Called without the cache's lock.
kmem_slab_t* kmem_slab_create(kmem_cache_t* cp, AllocFlags flags) {
  const size_t color = next_color(cp);
  auto* memory = static_cast<char*>(vmem_alloc(cp->cache_arena, cp->cache_slabsize, flags & AllocFlags::inherited));
  if (memory == nullptr) return nullptr;
  // Filling comes before any record is written, as embedded records lie inside this memory and
  // would be overwritten.
  if (!has(cp->cache_cflags, CacheFlags::no_touch))
    copy_pattern(KMEM_UNINITIALIZED_PATTERN, memory, cp->cache_slabsize);

  kmem_slab_t* sp = is_hashed(cp) ? kmem_cache_new<kmem_slab_t>(kmem_slab_cache, flags) : embedded_slab(cp, memory);
  if (sp == nullptr) {
    vmem_free(cp->cache_arena, memory, cp->cache_slabsize);
    return nullptr;
  }
  // An embedded record takes its space from the chunks. With 8192-byte slabs, a colour of 32, a
  // 56-byte record and 256-byte chunks, 8104 bytes remain, which makes 31 chunks.
  const size_t room = cp->cache_slabsize - color - (is_hashed(cp) ? 0 : sizeof(kmem_slab_t));
  *sp = {};
  sp->slab_cache = cp;
  sp->slab_base = memory + color;
  sp->slab_chunks = room / cp->cache_chunksize;

  if (!cut_into_chunks(cp, sp, flags)) {
    kmem_slab_destroy(cp, sp);
    return nullptr;
  }
  return sp;
}

// Drops the cache's lock meanwhile.
bool grow(kmem_cache_t* cp, AllocFlags flags) {
  kmem_slab_t* sp;
  {
    // Creating a slab allocates from an arena and perhaps from other caches, and may sleep. Other
    // threads can change the ring meanwhile, so nothing read from it earlier may be used
    // afterwards.
    Unlocked unlocked{cp->cache_lock};
    sp = kmem_slab_create(cp, flags);
    if (sp == nullptr) {
      kmem_log_event(kmem_failure_log, cp, nullptr, nullptr);
      // Atomic because cache_lock is not held here.
      atomic_add_64(&cp->cache_alloc_fail, 1);
      return false;
    }
    kmem_log_event(kmem_slab_log, cp, sp, sp->slab_base);
  }
  cp->cache_slab_create++;
  cp->cache_buftotal += sp->slab_chunks;
  cp->cache_bufmax = max(cp->cache_bufmax, cp->cache_buftotal);
  // Whatever happened while the lock was dropped, the caller now finds a slab with free chunks at
  // cache_freelist.
  link_as_first_free(cp, sp);
  return true;
}

}  // namespace

void* kmem_slab_alloc(kmem_cache_t* cp, AllocFlags flags) {
  MutexGuard guard{cp->cache_lock};
  cp->cache_slab_alloc++;
  // When no slab has a free chunk, cache_freelist is the ring's header, whose list is empty, so
  // one test covers this case too.
  if (cp->cache_freelist->slab_head == nullptr && !grow(cp, flags)) return nullptr;

  kmem_slab_t* sp = cp->cache_freelist;
  kmem_bufctl_t* bcp = std::exchange(sp->slab_head, sp->slab_head->bc_next);
  sp->slab_refcnt++;
  // The slab is now full. Moving the border past it is enough; it need not be relinked.
  if (sp->slab_head == nullptr) cp->cache_freelist = sp->slab_next;
  if (!is_hashed(cp)) return reinterpret_cast<char*>(bcp) - cp->cache_bufctl;

  hash_insert(cp, bcp);
  if (audits_here(cp)) kmem_audit(bcp);
  return bcp->bc_addr;
}

void kmem_slab_free(kmem_cache_t* cp, void* buf) {
  MutexGuard guard{cp->cache_lock};
  cp->cache_slab_free++;

  kmem_bufctl_t* bcp = is_hashed(cp) ? hash_remove(cp, buf) : embedded_control(cp, buf);
  kmem_slab_t* sp = bcp == nullptr ? nullptr : is_hashed(cp) ? bcp->bc_slab : embedded_slab(cp, buf);
  // For an unhashed cache the slab comes from arithmetic on the address alone, so its owner and
  // range are checked before anything is changed.
  if (sp == nullptr || sp->slab_cache != cp || !slab_contains(cp, sp, buf)) {
    guard.unlock();
    return kmem_error(KmemError::bad_address, cp, buf);
  }
  if (audits_here(cp)) kmem_audit_free(cp, bcp);

  // The slab was full and lay before cache_freelist, so it must cross over to be found by
  // allocations.
  if (sp->slab_head == nullptr) {
    unlink_slab(sp);
    link_as_first_free(cp, sp);
  }
  bcp->bc_next = std::exchange(sp->slab_head, bcp);
  if (--sp->slab_refcnt != 0) return;

  // The border must leave this slab before it is unlinked, or it would point at freed memory.
  if (cp->cache_freelist == sp) cp->cache_freelist = sp->slab_next;
  unlink_slab(sp);
  cp->cache_slab_destroy++;
  cp->cache_buftotal -= sp->slab_chunks;
  // Nobody else can reach the slab now, and destroying it calls into other caches and the arena,
  // so the lock is given up.
  guard.unlock();
  kmem_slab_destroy(cp, sp);
}

// These two are slow, and serve reports.
kmem_slab_t* kmem_findslab(kmem_cache_t* cp, const void* buf) {
  MutexGuard guard{cp->cache_lock};
  for (kmem_slab_t& slab : ring_after<&kmem_slab_t::slab_next>(cp->cache_nullslab)) {
    if (slab_contains(cp, &slab, buf)) return &slab;
  }
  return nullptr;
}

// For hashed caches, and finds allocated buffers alone, since a free chunk's control is not in the
// hash.
kmem_bufctl_t* kmem_find_control(kmem_cache_t* cp, const void* buf) {
  MutexGuard guard{cp->cache_lock};
  for (auto& control : chain<&kmem_bufctl_t::bc_next>(bucket_of(cp, buf))) {
    if (control.bc_addr == buf) return &control;
  }
  return nullptr;
}

void kmem_hash_rescale(void* cache) {
  auto* cp = static_cast<kmem_cache_t*>(cache);
  // Read without the lock, which is fine for the mask as rescales run on the one thread of
  // kmem_taskq. A buffer count that is slightly stale merely gives a less fitting size.
  const size_t old_size = cp->cache_hash_mask + 1;
  const size_t new_size = wanted_hash_size(cp->cache_buftotal, old_size, KMEM_HASH_INITIAL);
  if (new_size == 0) return;
  auto* table =
      static_cast<kmem_bufctl_t**>(vmem_alloc(kmem_hash_arena, new_size * sizeof(void*), AllocFlags::no_sleep));
  // The old table still works, just with longer chains, and a later update can try again.
  if (table == nullptr) return;
  bzero(table, new_size * sizeof(void*));

  MutexGuard guard{cp->cache_lock};
  kmem_bufctl_t** old_table = std::exchange(cp->cache_hash_table, table);
  // Set before the loop, because hash_insert picks buckets by the new mask.
  cp->cache_hash_mask = new_size - 1;
  cp->cache_rescale++;
  for (size_t i = 0; i < old_size; i++) {
    // Inserting overwrites bc_next, so the walk must fetch the next control beforehand.
    for (auto& control : chain_removable<&kmem_bufctl_t::bc_next>(old_table[i])) hash_insert(cp, &control);
  }
  guard.unlock();
  vmem_free(kmem_hash_arena, old_table, old_size * sizeof(void*));
}
