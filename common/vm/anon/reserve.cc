// Reserving backing for anonymous memory before any of it exists, so that touching it cannot fail.
//
// Backing comes from the swap areas while they last, then from memory itself, by lowering availrmem. Memory is given
// back first. Lock order: anoninfo_lock, freemem_lock, a pool's lock.
#include <kplt/memory.h>
#include <os/proc/cred.h>
#include <vm/seg_spt.h>

#include "internal.h"

struct k_anoninfo k_anoninfo;
kmutex_t anoninfo_lock;
ani_free_t ani_free_pool[NCPU];

namespace {

// The caller holds anoninfo_lock. Succeeds only if more than `floor` would be left.
bool back_with_memory(pgcnt_t count, pgcnt_t floor, bool take) {
  {
    MutexGuard guard{freemem_lock};
    if (availrmem <= floor + count) return false;
    if (!take) return true;
    availrmem -= count;
  }
  k_anoninfo.ani_mem_resv += count;
  count_free_slots(count);
  return true;
}

pgcnt_t unlocked_memory_reservation() { return k_anoninfo.ani_mem_resv - k_anoninfo.ani_locked_swap; }

}  // namespace

void anon_count_free(spgcnt_t slots) { count_free_slots(slots); }

void set_anoninfo() {
  pgcnt_t sum = 0;
  for (const ani_free_t& pool : ani_free_pool) sum += read_once(pool.ani_count);
  k_anoninfo.ani_free = sum;
}

bool anon_resvmem(size_t size, bool take) {
  const pgcnt_t wanted = btopr(size);
  MutexGuard guard{anoninfo_lock};
  const pgcnt_t from_disk = min(wanted, k_anoninfo.ani_max - k_anoninfo.ani_phys_resv);
  if (from_disk < wanted) {
    const pgcnt_t floor = swapfs_minfree + (curcred()->cr_ruid == 0 ? 0 : swapfs_reserve);
    if (!back_with_memory(wanted - from_disk, floor, take)) return false;
  }
  if (take) k_anoninfo.ani_phys_resv += from_disk;
  return true;
}

void anon_unresv(size_t size) {
  const pgcnt_t count = btopr(size);
  MutexGuard guard{anoninfo_lock};
  const pgcnt_t to_memory = min(count, unlocked_memory_reservation());
  if (to_memory != 0) {
    MutexGuard memory{freemem_lock};
    availrmem += to_memory;
    k_anoninfo.ani_mem_resv -= to_memory;
    count_free_slots(-to_memory);
  }
  ASSERT(k_anoninfo.ani_phys_resv >= count - to_memory);
  k_anoninfo.ani_phys_resv -= count - to_memory;
}

int anon_swap_adjust(pgcnt_t count) {
  MutexGuard guard{anoninfo_lock};
  if (count > unlocked_memory_reservation()) {
    const pgcnt_t from_disk = count - unlocked_memory_reservation();
    MutexGuard memory{freemem_lock};
    if (availrmem < from_disk + segspt_minfree) return ENOMEM;
    availrmem -= from_disk;
    k_anoninfo.ani_mem_resv += from_disk;
    k_anoninfo.ani_phys_resv -= from_disk;
    count_free_slots(from_disk);
  }
  k_anoninfo.ani_locked_swap += count;
  return 0;
}

void anon_swap_restore(pgcnt_t count) {
  MutexGuard guard{anoninfo_lock};
  k_anoninfo.ani_locked_swap -= count;
}
