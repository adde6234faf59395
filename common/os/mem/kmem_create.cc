// Creating and destroying caches: what debugging a cache gets, and how its chunks and slabs are laid out.
#include <os/defer/taskq.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/ranges.h>

#include "kmem_impl.h"
#include "vmem_impl.h"

// Builds a cache step by step, publishes it, and later takes it apart. Creation records the
// request, then settles the debugging flags, the chunk layout and the slab layout in that order,
// since each step reads what earlier ones stored in the cache. Only a finished cache joins the
// ring headed by kmem_null_cache, where kmem_cache_applyall can reach it. Destruction takes it off
// the ring, drains queued work, purges the magazines and then returns the memory. kmem_cache_lock
// guards the ring, and kmem_flags_lock the stepping of the global flags.
KmemFlags kmem_flags;
size_t kmem_content_maxsave = 256;
size_t kmem_lite_minsize;
size_t kmem_lite_maxalign = 1024;
size_t kmem_maxverify;
size_t kmem_minfirewall;

kmem_cache_t kmem_null_cache;
kmutex_t kmem_cache_lock;

namespace {

// A slab may waste an eighth of itself before it pays to keep its records elsewhere, or to make it larger.
constexpr size_t WASTE_FRACTION = 8;

kmutex_t kmem_flags_lock;

KmemFlags next_global_flags() {
  MutexGuard guard{kmem_flags_lock};
  if (has(kmem_flags, KmemFlags::cycle)) {
    // Count in binary over these bits alone: the carry ripples through the ones put in between them.
    constexpr KmemFlags CYCLED = KmemFlags::debugging & ~KmemFlags::firewall;
    // If the cycled bits were 1011 and the value 0011, filling the gap gives 0111, adding one
    // gives 1000, and the mask keeps 1000. The cycle bit is put back last, so that the next cache
    // advances the count too.
    kmem_flags = (KmemFlags{raw(kmem_flags | ~CYCLED) + 1} & CYCLED) | KmemFlags::cycle;
  }
  return kmem_flags;
}

// Lite checking is for caches where a tag costs little room.
bool suits_lite(const kmem_cache_t* cp) {
  // With the default kmem_lite_maxalign, a size of 2048 is refused as a multiple of 1024, while
  // 1536 passes this test.
  return cp->cache_bufsize >= kmem_lite_minsize && cp->cache_align <= kmem_lite_maxalign &&
         cp->cache_bufsize % kmem_lite_maxalign != 0;
}

bool can_have_firewall(const kmem_cache_t* cp) {
  return cp->cache_arena == kmem_default_arena && kmem_default_arena != kmem_internal_arena;
}

// The order matters: each rule may undo an earlier one.
KmemFlags choose_flags(const kmem_cache_t* cp) {
  using enum KmemFlags;
  const CacheFlags cflags = cp->cache_cflags;
  // The mask drops request bits that are not debugging flags; the rules below read those from
  // cflags instead.
  KmemFlags flags = (next_global_flags() | KmemFlags{raw(cflags)}) & debugging;

  if (has(flags, lite)) flags = suits_lite(cp) ? (flags | tagged) & ~(audit | firewall) : none;
  if (has(flags, free_pattern)) flags |= redzone;
  if (has(cflags, CacheFlags::quantum_cache) && has(flags, audit)) flags |= no_magazines;
  if (has(cflags, CacheFlags::no_debug)) flags = none;
  if (has(cflags, CacheFlags::no_touch)) flags &= ~(tagged | contents | lite);
  if (has(cflags, CacheFlags::no_hash)) flags &= ~(audit | firewall);
  if (has(cflags, CacheFlags::no_magazines)) flags |= no_magazines;
  if (has(flags, audit) && !has(cflags, CacheFlags::no_touch)) flags |= redzone;
  // Has to follow every rule that can clear audit, since contents must not outlive it.
  if (!has(flags, audit)) flags &= ~contents;

  if (has(flags, tagged) && !has(flags, lite) && !has(cflags, CacheFlags::no_hash) &&
      cp->cache_bufsize >= kmem_minfirewall) {
    flags |= firewall;
  }
  // Also strips a firewall that came straight from the global flags or the request, not just one
  // added above.
  if (!can_have_firewall(cp)) flags &= ~firewall;
  // A firewalled buffer must end where its slab ends, so no tag may follow it.
  if (has(flags, firewall)) flags = (flags & ~tagged) | no_magazines;
  return flags;
}

void lay_out_chunk(kmem_cache_t* cp) {
  size_t size = cp->cache_bufsize;
  if (cp->cache_align >= KMEM_ALIGN) {
    size = round_up(size, KMEM_ALIGN);
    // Without a tag, the control word overlays the buffer's last KMEM_ALIGN bytes. With a
    // KMEM_ALIGN of 8, a 100-byte buffer is rounded to 104 and the word sits at 96; a tag moves it
    // to 104, past the buffer.
    cp->cache_bufctl = size - KMEM_ALIGN;
  }
  if (has(cp->cache_flags, KmemFlags::tagged)) {
    const bool lite = has(cp->cache_flags, KmemFlags::lite);
    cp->cache_bufctl = cp->cache_buftag = size;
    if (has(cp->cache_flags, KmemFlags::free_pattern)) {
      // Lite checking overwrites just the first word, because the tag's redzone has room to save
      // only that much of a constructed object.
      cp->cache_verify = lite ? sizeof(uint64_t) : round_up(min(size, kmem_maxverify), KMEM_ALIGN);
    }
    size += sizeof(kmem_buftag_t) + (lite ? kmem_lite_count * sizeof(caddr_t) : 0);
  }
  cp->cache_contents = min(cp->cache_bufctl, kmem_content_maxsave);
  // A multiple of the alignment, so that every chunk in a slab is aligned if the first one is.
  cp->cache_chunksize = round_up(size, cp->cache_align);
}

// The smallest slab with the least waste for each chunk.
size_t thriftiest_slab_size(size_t chunk, size_t quantum) {
  size_t best = 0;
  size_t least_waste = SIZE_MAX;
  for (size_t chunks = 1; chunks <= WASTE_FRACTION; chunks++) {
    const size_t size = round_up(chunks * chunk, quantum);
    // Jumps to the number that really fit, so that no slab size is tried twice. For chunks of 3000
    // and a quantum of 4096, three chunks round up to 12288, which holds four and wastes 72 bytes
    // for each; that size wins. A later tie at 24576 loses because the comparison is strict.
    chunks = size / chunk;
    if (const size_t waste = size % chunk / chunks; waste < least_waste) {
      least_waste = waste;
      best = size;
    }
  }
  return best;
}

bool can_embed_records(const kmem_cache_t* cp) {
  // Decided first: without a hash table there is no way to find records kept elsewhere, whatever
  // the chunk size.
  if (has(cp->cache_cflags, CacheFlags::no_hash)) return true;
  return !has(cp->cache_cflags, CacheFlags::no_touch) && !has(cp->cache_flags, KmemFlags::audit) &&
         cp->cache_chunksize < cp->cache_arena->vm_quantum / WASTE_FRACTION;
}

void lay_out_slab(kmem_cache_t* cp) {
  const size_t chunk = cp->cache_chunksize;
  const size_t quantum = cp->cache_arena->vm_quantum;
  if (has(cp->cache_flags, KmemFlags::firewall)) {
    cp->cache_flags |= KmemFlags::hashed;
    cp->cache_slabsize = round_up(chunk, quantum);
    // Equal colors pin the single chunk against the slab's end. A chunk of 5000 with a quantum of
    // 4096 gets a slab of 8192 and starts at 3192.
    cp->cache_mincolor = cp->cache_maxcolor = cp->cache_slabsize - chunk;
  } else if (can_embed_records(cp)) {
    cp->cache_slabsize = quantum;
    cp->cache_maxcolor = (quantum - sizeof(kmem_slab_t)) % chunk;
  } else {
    cp->cache_flags |= KmemFlags::hashed;
    // A quantum cache's slabs must be too large for the quantum caches, or they would come from themselves.
    cp->cache_slabsize = has(cp->cache_cflags, CacheFlags::quantum_cache)
                             ? max(size_t{1} << highbit(3 * cp->cache_arena->vm_qcache_max), 64)
                             : thriftiest_slab_size(chunk, quantum);
    cp->cache_maxcolor = cp->cache_slabsize % chunk;
  }
  cp->cache_maxcolor = min(cp->cache_maxcolor, quantum - 1);
  cp->cache_color = cp->cache_mincolor;
}

void init_slab_layer(kmem_cache_t* cp) {
  kmem_slab_t* sentinel = &cp->cache_nullslab;
  sentinel->slab_cache = cp;
  sentinel->slab_refcnt = -1;
  // The sentinel linked to itself is an empty slab list, and a freelist pointing at it means that
  // no slab has a free buffer.
  sentinel->slab_next = sentinel->slab_prev = cp->cache_freelist = sentinel;
  if (!has(cp->cache_flags, KmemFlags::hashed)) return;

  constexpr size_t TABLE_SIZE = KMEM_HASH_INITIAL * sizeof(void*);
  cp->cache_bufctl_cache = has(cp->cache_flags, KmemFlags::audit) ? kmem_bufctl_audit_cache : kmem_bufctl_cache;
  cp->cache_hash_table = static_cast<kmem_bufctl_t**>(vmem_alloc(kmem_hash_arena, TABLE_SIZE, AllocFlags::sleep));
  bzero(cp->cache_hash_table, TABLE_SIZE);
  // Works as a mask only while KMEM_HASH_INITIAL is a power of two.
  cp->cache_hash_mask = KMEM_HASH_INITIAL - 1;
  cp->cache_hash_shift = highbit(cp->cache_chunksize) - 1;
}

void init_magazine_layer(kmem_cache_t* cp) {
  // The scan below has no end check: it relies on a type whose mt_minbuf is smaller than any
  // chunk.
  cp->cache_magtype = kmem_magtype;
  while (cp->cache_chunksize <= cp->cache_magtype->mt_minbuf) cp->cache_magtype++;
  for (kmem_cpu_cache_t& cc : cp->cache_cpu) {
    cc.cc_flags = cp->cache_flags;
    cc.cc_rounds = cc.cc_prounds = -1;
  }
}

void append_to_ring(kmem_cache_t* cp) {
  MutexGuard guard{kmem_cache_lock};
  cp->cache_next = &kmem_null_cache;
  cp->cache_prev = kmem_null_cache.cache_prev;
  cp->cache_prev->cache_next = cp;
  kmem_null_cache.cache_prev = cp;
  if (kmem_ready) kmem_cache_magazine_enable(cp);
}

void remove_from_ring(kmem_cache_t* cp) {
  MutexGuard guard{kmem_cache_lock};
  cp->cache_prev->cache_next = cp->cache_next;
  cp->cache_next->cache_prev = cp->cache_prev;
  cp->cache_next = cp->cache_prev = nullptr;
}

}  // namespace

kmem_cache_t* kmem_cache_create(const char* name, size_t bufsize, size_t align, kmem_constructor_t constructor,
                                kmem_destructor_t destructor, kmem_reclaim_t reclaim, void* arg, vmem_t* vmp,
                                CacheFlags cflags) {
  if (vmp == nullptr) vmp = kmem_default_arena;
  if (align == 0) align = KMEM_ALIGN;
  // Such buffers need not hold an aligned control word, so nothing may be written into them.
  if (align < KMEM_ALIGN) cflags |= CacheFlags::no_touch;
  // 24 & 23 is 16, so 24 is refused. Zero would pass this test, but was replaced above.
  if ((align & (align - 1)) != 0 || align > vmp->vm_quantum) panic("kmem_cache_create: bad alignment %lu", align);

  auto* cp = static_cast<kmem_cache_t*>(vmem_xalloc(kmem_cache_arena, sizeof(kmem_cache_t), alignof(kmem_cache_t), 0, 0,
                                                    nullptr, nullptr, AllocFlags::sleep));
  // Later steps rely on the zeros: an unhashed cache keeps a null table, which destruction takes
  // as nothing to free.
  bzero(cp, sizeof *cp);
  copy_string(cp->cache_name, name, sizeof cp->cache_name);
  cp->cache_bufsize = bufsize;
  cp->cache_align = align;
  cp->cache_constructor = constructor;
  cp->cache_destructor = destructor;
  cp->cache_reclaim = reclaim;
  cp->cache_private = arg;
  cp->cache_arena = vmp;
  cp->cache_cflags = cflags;
  cp->cache_flags = choose_flags(cp);
  // Swapped only after choose_flags, which looks at the arena asked for, and before lay_out_slab,
  // which needs the new arena's quantum.
  if (has(cp->cache_flags, KmemFlags::firewall)) cp->cache_arena = kmem_firewall_arena;

  lay_out_chunk(cp);
  lay_out_slab(cp);
  init_slab_layer(cp);
  init_magazine_layer(cp);
  kmem_cache_kstat_create(cp);
  append_to_ring(cp);
  return cp;
}

void kmem_cache_destroy(kmem_cache_t* cp) {
  // Off the ring it gets no new maintenance; then let what is queued finish.
  remove_from_ring(cp);
  if (kmem_taskq != nullptr) taskq_wait(kmem_taskq);
  kmem_cache_magazine_purge(cp);

  MutexGuard guard{cp->cache_lock};
  const bool empty = cp->cache_buftotal == 0;
  // Misaligned, so that a late use traps.
  constexpr uintptr_t POISONED_CONSTRUCTOR = 1, POISONED_DESTRUCTOR = 2;
  cp->cache_reclaim = nullptr;
  cp->cache_constructor = reinterpret_cast<kmem_constructor_t>(POISONED_CONSTRUCTOR);
  cp->cache_destructor = reinterpret_cast<kmem_destructor_t>(POISONED_DESTRUCTOR);
  // Released by hand, because at the end of the scope the lock would already be destroyed and its
  // memory freed.
  guard.unlock();
  if (!empty) cmn_err(Severity::warning, "kmem_cache_destroy: '%s' (%p) not empty", cp->cache_name, cp);

  kstat_delete(cp->cache_kstat);
  if (cp->cache_hash_table != nullptr) {
    // The size comes from the mask, so it fits whatever table is installed now.
    vmem_free(kmem_hash_arena, cp->cache_hash_table, (cp->cache_hash_mask + 1) * sizeof(void*));
  }
  for (kmem_cpu_cache_t& cc : cp->cache_cpu) mutex_destroy(&cc.cc_lock);
  mutex_destroy(&cp->cache_depot_lock);
  mutex_destroy(&cp->cache_lock);
  vmem_xfree(kmem_cache_arena, cp, sizeof(kmem_cache_t));
}

// Without a queue, func runs with kmem_cache_lock held, so it must not create or destroy caches.
// With one, it runs later, and kmem_cache_destroy waits for kmem_taskq alone.
void kmem_cache_applyall(void (*func)(void* cp), taskq* tq, TaskFlags flags) {
  MutexGuard guard{kmem_cache_lock};
  for (kmem_cache_t& cache : ring_after<&kmem_cache_t::cache_next>(kmem_null_cache)) {
    if (tq != nullptr) {
      taskq_dispatch(tq, func, &cache, flags);
    } else {
      func(&cache);
    }
  }
}
