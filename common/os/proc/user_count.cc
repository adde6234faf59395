// How many processes each real user id has, for the per-user limit on fork. pidlock guards the table.

#include <kplt/memory.h>
#include <os/guards.h>
#include <os/lib/bitmap.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>

namespace {

constexpr pgcnt_t PAGES_PER_MEGABYTE = btop(1 << 20);

struct upcount {
  upcount* up_next;
  uid_t up_uid;
  unsigned up_count;
};

upcount** upc_hash;
unsigned upc_hashmask;

upcount*& bucket_of(uid_t uid) { return upc_hash[uid & upc_hashmask]; }

upcount* find_count(uid_t uid) {
  ASSERT(mutex_owned(&pidlock));
  for (upcount& entry : chain<&upcount::up_next>(bucket_of(uid))) {
    if (entry.up_uid == uid) return &entry;
  }
  return nullptr;
}

}  // namespace

void upcount_init() {
  const unsigned buckets = 1U << highbit(physmem / PAGES_PER_MEGABYTE);
  upc_hashmask = buckets - 1;
  upc_hash = kmem_new_array<upcount*>(buckets);
}

void upcount_inc(uid_t uid) {
  KmemBuffer<upcount> spare;
  for (;;) {
    if (upcount* entry = find_count(uid)) {
      entry->up_count++;
      return;
    }
    if (!spare) spare = KmemBuffer<upcount>{1, AllocFlags::no_sleep};
    if (spare) break;
    // Freeing memory may need pidlock, so wait without it, and then look again.
    Unlocked unlocked{pidlock};
    spare = KmemBuffer<upcount>{1};
  }
  *spare = {.up_next = bucket_of(uid), .up_uid = uid, .up_count = 1};
  bucket_of(uid) = spare.release();
}

void upcount_dec(uid_t uid) {
  upcount* entry = find_count(uid);
  if (entry == nullptr) panic("decr_upcount-off the end");
  if (--entry->up_count != 0) return;
  unlink_from_chain<&upcount::up_next>(bucket_of(uid), entry);
  kmem_delete(entry);
}

unsigned upcount_get(uid_t uid) {
  const upcount* entry = find_count(uid);
  return entry != nullptr ? entry->up_count : 0;
}
