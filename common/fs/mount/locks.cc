// The mount locks of vnodes and the locks of file systems. Few are in use at a time, so they are not in the objects:
// they are made on demand in one table, by address, and last while someone holds or awaits them.
//
// A bucket's lock guards its list and the entries' counts, nothing else.
#include <fs/vfs.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <os/sync/rwstlock.h>

#include "local.h"

namespace {

constexpr size_t BUCKETS = 1024;
// Addresses within one 512-byte block share a bucket: 0x2400 and 0x25ff both give 18, and 0x2600
// gives 19.
constexpr int KEY_SHIFT = 9;

struct alignas(CACHE_LINE) vn_vfslocks_entry {
  rwstlock_t ve_lock;
  const void* ve_vpvfs;
  vn_vfslocks_entry* ve_next;
  // Counts holders and waiters, and callers that are just looking. The entry leaves the table when
  // it drops to zero.
  int32_t ve_refcnt;
};
using Entry = vn_vfslocks_entry;

struct alignas(CACHE_LINE) vn_vfslocks_bucket {
  kmutex_t vb_lock;
  Entry* vb_list;

  // The bucket's lock must be held, or the entry could be freed between being found and being
  // counted.
  Entry* hold(const void* key) const {
    for (Entry& entry : chain<&Entry::ve_next>(vb_list)) {
      if (entry.ve_vpvfs != key) continue;
      entry.ve_refcnt++;
      return &entry;
    }
    return nullptr;
  }
};

vn_vfslocks_bucket vn_vfslocks_buckets[BUCKETS];
kmem_cache_t* entry_cache;

vn_vfslocks_bucket& bucket_of(const void* key) {
  return vn_vfslocks_buckets[(reinterpret_cast<uintptr_t>(key) >> KEY_SHIFT) % BUCKETS];
}

Entry* vn_vfslocks_getlock(const void* key) {
  vn_vfslocks_bucket& bucket = bucket_of(key);
  MutexGuard guard{bucket.vb_lock};
  if (Entry* entry = bucket.hold(key)) return entry;

  // The allocation is made without the bucket's lock. Another thread may add an entry for the same
  // key meanwhile, so the list is searched again; two entries for one key would let two writers in
  // at once.
  guard.unlock();
  auto* const fresh = kmem_cache_new<Entry>(entry_cache);
  guard.lock();

  if (Entry* entry = bucket.hold(key)) {
    kmem_cache_free(entry_cache, fresh);
    return entry;
  }
  rwst_init(&fresh->ve_lock);
  fresh->ve_vpvfs = key;
  fresh->ve_refcnt = 1;
  fresh->ve_next = std::exchange(bucket.vb_list, fresh);
  return fresh;
}

void vn_vfslocks_rele(Entry* entry) {
  vn_vfslocks_bucket& bucket = bucket_of(entry->ve_vpvfs);
  MutexGuard guard{bucket.vb_lock};
  if (--entry->ve_refcnt > 0) return;
  if (entry->ve_refcnt < 0) panic("vn_vfslocks_rele: refcount negative");
  if (!unlink_from_chain<&Entry::ve_next>(bucket.vb_list, entry)) panic("vn_vfslocks_rele: vp/vfs not found");
  // Once unlinked with a count of zero, the entry can be neither found nor used by others, so the
  // rest needs no lock.
  guard.unlock();
  rwst_destroy(&entry->ve_lock);
  kmem_cache_free(entry_cache, entry);
}

// A lock's holder keeps a reference to its entry until it unlocks.
int try_lock(const void* key, RwMode mode) {
  // A null key is reported as busy. try_lock_for_unmount relies on this for a file system that
  // covers no vnode.
  if (key == nullptr) return EBUSY;
  Entry* const entry = vn_vfslocks_getlock(key);
  if (rwst_tryenter(&entry->ve_lock, mode)) return 0;
  vn_vfslocks_rele(entry);
  return EBUSY;
}

int lock_interruptibly(const void* key, RwMode mode) {
  Entry* const entry = vn_vfslocks_getlock(key);
  const int error = rwst_enter_sig(&entry->ve_lock, mode);
  if (error != 0) vn_vfslocks_rele(entry);
  return error;
}

void unlock(const void* key) {
  // The holder's reference keeps the entry in the table, so this finds the locked one and, with no
  // waiters, raises its count from 1 to 2. The first release gives back the holder's reference,
  // the second this one. The second must follow rwst_exit, because it may free the entry.
  Entry* const entry = vn_vfslocks_getlock(key);
  vn_vfslocks_rele(entry);
  rwst_exit(&entry->ve_lock);
  vn_vfslocks_rele(entry);
}

bool is_write_locked(const void* key) {
  Entry* const entry = vn_vfslocks_getlock(key);
  const bool held = rwst_lock_held(&entry->ve_lock, RwMode::writer);
  vn_vfslocks_rele(entry);
  return held;
}

}  // namespace

void vfs_locks_init() { entry_cache = kmem_cache_create("vn_vfslocks_cache", sizeof(Entry), alignof(Entry)); }

int vn_vfswlock(vnode_t* vp) { return try_lock(vp, RwMode::writer); }
int vn_vfsrlock(vnode_t* vp) { return try_lock(vp, RwMode::reader); }
int vn_vfslock(vnode_t* vp) { return vn_vfswlock(vp); }
int vn_vfswlock_wait(vnode_t* vp) { return lock_interruptibly(vp, RwMode::writer); }
int vn_vfsrlock_wait(vnode_t* vp) { return lock_interruptibly(vp, RwMode::reader); }
void vn_vfsunlock(vnode_t* vp) { unlock(vp); }
bool vn_vfswlock_held(vnode_t* vp) { return is_write_locked(vp); }

int vfs_lock(vfs_t* vfsp) { return try_lock(vfsp, RwMode::writer); }
int vfs_rlock(vfs_t* vfsp) { return try_lock(vfsp, RwMode::reader); }
// The reference from the lookup is kept on purpose; vfs_unlock gives it back.
void vfs_lock_wait(vfs_t* vfsp) { rwst_enter(&vn_vfslocks_getlock(vfsp)->ve_lock, RwMode::writer); }
void vfs_rlock_wait(vfs_t* vfsp) { rwst_enter(&vn_vfslocks_getlock(vfsp)->ve_lock, RwMode::reader); }
// During a panic the answer is yes, to match vfs_unlock, which then does nothing.
bool vfs_lock_held(vfs_t* vfsp) { return panicstr != nullptr || is_write_locked(vfsp); }

void vfs_unlock(vfs_t* vfsp) {
  if (panicstr == nullptr) unlock(vfsp);
}
