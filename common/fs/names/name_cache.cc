// The name cache: a hash table from a directory, a name and credentials to a vnode.
//
// An entry holds both its vnodes. A bucket's lock guards its chain and comes before v_lock. Releasing a vnode can call
// into its file system, which may come back here, so entries are only unlinked under the lock and released after it.
#include <fs/dnlc.h>
#include <kplt/atomic.h>
#include <os/defer/taskq.h>
#include <os/guards.h>
#include <os/lib/bitmap.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/ranges.h>
#include <os/tunables.h>

#include "dnlc_stats.h"

struct nc_link {
  nc_link* hash_next;
  nc_link* hash_prev;
};

// The name and its NUL follow.
struct ncache : nc_link {
  vnode_t* vp;
  vnode_t* dp;
  cred_t* cr;  // may be null
  uint32_t hash;
  uint8_t namlen;

  char* name() { return reinterpret_cast<char*>(this + 1); }
  static size_t size_for(size_t length) { return sizeof(ncache) + length + 1; }
};
using ncache_t = ncache;

// The head of a ring of entries, the most recently useful first.
struct nc_hash_t : nc_link {
  kmutex_t hash_lock;

  bool is_empty() const { return read_once(hash_next) == this; }
  ncache_t* entry_at(nc_link* link) const { return link != this ? static_cast<ncache_t*>(link) : nullptr; }
  ncache_t* first() const { return entry_at(hash_next); }
  ncache_t* last() const { return entry_at(hash_prev); }
  ncache_t* after(const ncache_t* entry) const { return entry_at(entry->hash_next); }
  ncache_t* before(const ncache_t* entry) const { return entry_at(entry->hash_prev); }

  void push(ncache_t* entry) { ring_insert_before<&nc_link::hash_next, &nc_link::hash_prev>(hash_next, entry); }
  static void unlink(ncache_t* entry) { ring_remove<&nc_link::hash_next, &nc_link::hash_prev>(entry); }
};

extern "C" {

int ncsize = -1;  // entries to aim for; -1 works it out, 0 turns the caches off
int nc_hashavelen = 2;
int dnlc_low_water_divisor = 100;
int dnlc_long_chain = 8;  // how far the reducer looks along a chain for an idle entry
int doingcache = 1;

uint32_t dnlc_nentries;
uint32_t dnlc_nentries_low_water;  // where the reducer stops
uint32_t dnlc_max_nentries;
uint64_t dnlc_max_nentries_cnt;  // refusals at that limit
uint32_t dnlc_reduce_idle = 1;

vnode_t negative_cache_vnode;
nc_stats ncs;

struct {
  uint32_t hits, misses, enters, dbl_enters, long_enter, long_look, move_to_front, purges;
} ncstats;

}  // extern "C"

namespace {

constexpr int FRONT_DEPTH = 2;  // a hit deeper than this moves to the front
constexpr int PURGE_BATCH = 4;  // entries unlinked for each hold of a bucket's lock

nc_hash_t* nc_hash;
uint32_t nc_hashsz;
uint32_t nc_hashmask;
uint32_t dnlc_free_rotor;
uint32_t dnlc_purge_fs1_rotor;

struct Key : HashedName {
  Key(vnode_t* dp, const char* name) : HashedName(name, reinterpret_cast<intptr_t>(dp) >> 8), directory{dp} {}

  nc_hash_t& bucket() const { return nc_hash[hash & nc_hashmask]; }
  bool names(ncache_t* entry) const {
    return entry->hash == hash && entry->dp == directory && entry->namlen == length &&
           memcmp(entry->name(), text, length) == 0;
  }

  vnode_t* directory;
};

ncache_t* dnlc_search(const Key& key, const cred_t* cr) {
  const nc_hash_t& bucket = key.bucket();
  for (ncache_t* entry = bucket.first(); entry != nullptr; entry = bucket.after(entry)) {
    if (entry->cr == cr && key.names(entry)) return entry;
  }
  return nullptr;
}

// The entry is in no chain, and no bucket is locked.
void discard(ncache_t* entry) {
  vn_rele(entry->vp);
  vn_rele(entry->dp);
  if (entry->cr != nullptr) crfree(entry->cr);
  kmem_free(entry, ncache_t::size_for(entry->namlen));
  atomic_add_32(&dnlc_nentries, -1);
}

// Only the cache keeps this vnode, and it keeps no data.
bool is_idle(const vnode_t* vp) { return vp->v_pages == nullptr && vp->v_count == 1; }

ncache_t* choose_victim(const nc_hash_t& bucket) {
  ncache_t* entry = bucket.last();
  for (int tried = 0; entry != nullptr && tried < dnlc_long_chain + 2; tried++, entry = bucket.before(entry)) {
    if (is_idle(entry->vp) || entry->vp == &negative_cache_vnode) {
      count(ncs.ncs_pick_heur);
      return entry;
    }
  }
  if (!bucket.is_empty()) count(ncs.ncs_pick_last);
  return bucket.last();
}

// Takes one entry from each bucket in turn. Entries on their way in or out are counted but in no bucket, so a whole
// round that finds nothing ends it too.
void dnlc_reduce_cache(void*) {
  uint32_t rotor = dnlc_free_rotor;
  for (uint32_t empty = 0; read_once(dnlc_nentries) > dnlc_nentries_low_water && empty < nc_hashsz; empty++) {
    rotor = (rotor + 1) & nc_hashmask;
    nc_hash_t& bucket = nc_hash[rotor];
    if (bucket.is_empty()) continue;

    MutexGuard guard{bucket.hash_lock};
    ncache_t* const victim = choose_victim(bucket);
    if (victim == nullptr) continue;
    bucket.unlink(victim);
    guard.unlock();
    discard(victim);
    empty = 0;
  }
  dnlc_free_rotor = rotor;
  cas32(&dnlc_reduce_idle, 0, 1);
}

void start_reducer() {
  if (read_once(dnlc_reduce_idle) == 0 || cas32(&dnlc_reduce_idle, 1, 0) == 0) return;
  if (taskq_dispatch(system_taskq, dnlc_reduce_cache, nullptr, TaskFlags::no_sleep) == 0) {
    cas32(&dnlc_reduce_idle, 0, 1);
  }
}

// A complete entry, not yet in its chain; or null.
ncache_t* dnlc_get(const Key& key, vnode_t* vp, cred_t* cr) {
  if (!key.cacheable()) return nullptr;
  if (dnlc_nentries > dnlc_max_nentries) {
    dnlc_max_nentries_cnt++;
    start_reducer();
    return nullptr;
  }
  auto* const entry = static_cast<ncache_t*>(kmem_alloc(ncache_t::size_for(key.length), AllocFlags::no_sleep));
  if (entry == nullptr) return nullptr;
  if (atomic_add_32_nv(&dnlc_nentries, 1) >= static_cast<uint32_t>(ncsize)) start_reducer();

  *entry = {{}, vp, key.directory, cr, key.hash, static_cast<uint8_t>(key.length)};
  memcpy(entry->name(), key.text, key.length + 1);
  vn_hold(vp);
  vn_hold(key.directory);
  if (cr != nullptr) crhold(cr);
  return entry;
}

// Puts `fresh` in its chain, unless the name is there already; then `replace` says whether it gets the new vnode.
void insert(const Key& key, ncache_t* fresh, bool replace) {
  MutexGuard guard{key.bucket().hash_lock};
  ncache_t* const existing = dnlc_search(key, fresh->cr);
  const bool changes = existing == nullptr || (replace && existing->vp != fresh->vp);
  if (existing == nullptr) {
    key.bucket().push(fresh);
  } else if (changes) {
    std::swap(existing->vp, fresh->vp);
  }
  guard.unlock();

  (changes ? ncstats.enters : ncstats.dbl_enters)++;
  count(changes ? ncs.ncs_enters : ncs.ncs_dbl_enters);
  if (existing != nullptr) discard(fresh);
}

// Removes up to `limit` matching entries of one bucket, and returns how many.
template <typename Match>
int remove_matching(nc_hash_t& bucket, int limit, Match matches) {
  int removed = 0;
  while (removed < limit && !bucket.is_empty()) {
    ncache_t* batch[PURGE_BATCH];
    const int room = min(PURGE_BATCH, limit - removed);
    int taken = 0;

    MutexGuard guard{bucket.hash_lock};
    for (ncache_t* entry = bucket.first(); entry != nullptr && taken < room; entry = bucket.after(entry)) {
      if (!matches(entry)) continue;
      bucket.unlink(entry);
      batch[taken++] = entry;
    }
    guard.unlock();

    for (int i = 0; i < taken; i++) discard(batch[i]);
    removed += taken;
    if (taken < room) break;
  }
  return removed;
}

template <typename Match, typename Done>
int purge(kstat_named_t& counter, int limit, Match matches, Done done) {
  if (!doingcache) return 0;
  ncstats.purges++;
  count(counter);
  int removed = 0;
  for (uint32_t i = 0; i < nc_hashsz && removed < limit && !done(); i++) {
    removed += remove_matching(nc_hash[i], limit - removed, matches);
  }
  count(ncs.ncs_purge_total, removed);
  return removed;
}

constexpr bool never() { return false; }

void choose_size() {
  if (ncsize == -1) {
    dnlc_nentries_low_water = 4 * (v.v_proc + maxusers) + 320;
    ncsize = dnlc_nentries_low_water + dnlc_nentries_low_water / dnlc_low_water_divisor;
  } else {
    ncsize = max(ncsize, 0);
    dnlc_nentries_low_water = ncsize - ncsize / dnlc_low_water_divisor;
  }
}

void publish_statistics() {
  if (kstat_t* ksp = kstat_create("kplt", 0, "ncstats", "misc", KstatType::raw, sizeof ncstats, KstatFlags::own_data)) {
    ksp->ks_data = &ncstats;
    kstat_install(ksp);
  }
  kstat_publish("kplt", 0, "dnlcstats", "misc", &ncs);
}

}  // namespace

void dnlc_init() {
  negative_cache_vnode.v_count = 1;
  choose_size();
  if (ncsize == 0) {
    doingcache = 0;
    dnlc_dir_enable = 0;
    cmn_err(Severity::notice, "name cache (dnlc) disabled");
    return;
  }

  dnlc_max_nentries = 2 * ncsize;
  nc_hashsz = 1u << highbit(ncsize / nc_hashavelen);
  nc_hashmask = nc_hashsz - 1;
  nc_hash = kmem_new_array<nc_hash_t>(nc_hashsz);
  for (uint32_t i = 0; i < nc_hashsz; i++) nc_hash[i].hash_next = nc_hash[i].hash_prev = &nc_hash[i];

  dnlc_dir_init();
  publish_statistics();
}

vnode_t* dnlc_lookup(vnode_t* directory, const char* name, cred_t* cr) {
  if (!doingcache) return nullptr;
  const Key key{directory, name};
  nc_hash_t& bucket = key.bucket();

  MutexGuard guard{bucket.hash_lock};
  int depth = 1;
  for (ncache_t* entry = bucket.first(); entry != nullptr; entry = bucket.after(entry), depth++) {
    if (entry->cr != cr || !key.names(entry)) continue;
    if (depth > FRONT_DEPTH) {
      bucket.unlink(entry);
      bucket.push(entry);
      ncstats.move_to_front++;
    }
    vn_hold(entry->vp);
    ncstats.hits++;
    count(ncs.ncs_hits);
    if (entry->vp == &negative_cache_vnode) count(ncs.ncs_neg_hits);
    return entry->vp;
  }
  ncstats.misses++;
  count(ncs.ncs_misses);
  return nullptr;
}

void dnlc_enter(vnode_t* directory, const char* name, vnode_t* vp, cred_t* cr) {
  if (!doingcache) return;
  const Key key{directory, name};
  if (ncache_t* fresh = dnlc_get(key, vp, cr)) insert(key, fresh, false);
}

void dnlc_update(vnode_t* directory, const char* name, vnode_t* vp, cred_t* cr) {
  if (!doingcache) return;
  const Key key{directory, name};
  if (ncache_t* fresh = dnlc_get(key, vp, cr)) {
    insert(key, fresh, true);
  } else {
    dnlc_remove(directory, name);  // the old answer must not stay
  }
}

void dnlc_remove(vnode_t* directory, const char* name) {
  if (!doingcache) return;
  const Key key{directory, name};
  remove_matching(key.bucket(), INT_MAX, [&](ncache_t* entry) { return key.names(entry); });
}

void dnlc_purge() {
  purge(
      ncs.ncs_purge_all, INT_MAX, [](ncache_t*) { return true; }, never);
}

void dnlc_purge_vp(vnode_t* vp) {
  purge(
      ncs.ncs_purge_vp, INT_MAX, [=](ncache_t* entry) { return entry->dp == vp || entry->vp == vp; },
      [=] { return read_once(vp->v_count) == 1; });
}

int dnlc_purge_vfsp(vfs* vfsp, int limit) {
  return purge(
      ncs.ncs_purge_vfs, limit != 0 ? limit : INT_MAX,
      [=](ncache_t* entry) { return entry->dp->v_vfsp == vfsp || entry->vp->v_vfsp == vfsp; }, never);
}

bool dnlc_fs_purge1(const vnodeops* ops) {
  if (!doingcache) return false;
  count(ncs.ncs_purge_fs1);
  const uint32_t start = dnlc_purge_fs1_rotor;
  for (uint32_t step = 1; step <= nc_hashsz; step++) {
    const uint32_t index = (start + step) & nc_hashmask;
    dnlc_purge_fs1_rotor = index;
    nc_hash_t& bucket = nc_hash[index];
    if (bucket.is_empty()) continue;

    MutexGuard guard{bucket.hash_lock};
    for (ncache_t* entry = bucket.last(); entry != nullptr; entry = bucket.before(entry)) {
      if (entry->vp->v_op != ops || !is_idle(entry->vp)) continue;
      bucket.unlink(entry);
      guard.unlock();
      discard(entry);
      count(ncs.ncs_purge_total);
      return true;
    }
  }
  return false;
}
