// Keeping the poll cache in step with the arrays that its owner passes, and with descriptors that are closed.
#include "cache.h"

#include <fs/fdtable.h>
#include <fs/vnode.h>
#include <kplt/kstat.h>
#include <os/lib/bitmap.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>

extern "C" {
struct {
  kstat_named_t polllistmiss{"polllistmiss"};    // an array took another's set
  kstat_named_t pollcachehit{"pollcachehit"};    // an array was as last time,
  kstat_named_t pollcachephit{"pollcachephit"};  // partly so,
  kstat_named_t pollcachemiss{"pollcachemiss"};  // or not at all
} pollstats;
// Exported as a plain array of 4, so the struct may hold nothing but kstat_named_t members: the
// count is its size divided by that of one.
kstat_named_t* pollstats_ptr = &pollstats.polllistmiss;
uint32_t pollstats_ndata = sizeof pollstats / sizeof(kstat_named_t);
}

namespace {

constexpr uint32_t MAP_CHUNK = 2048;  // bits
constexpr uint32_t HASH_CHUNK = 256;  // chains
// Stands in a remembered array for an entry that no polldat counts: an unused place, a negative
// descriptor, or one that could not be entered.
constexpr int IGNORED = -1;

// Walks with chain_removable because its callers relink or free the entry they are given. A size
// of 0 makes a null table harmless.
template <typename Visit>
void for_each_polldat(polldat_t* const* table, uint32_t size, Visit visit) {
  for (uint32_t i = 0; i < size; i++) {
    for (polldat_t& entry : chain_removable<&polldat::pd_hashnext>(table[i])) visit(entry);
  }
}

void hash_in(pollcache_t* cache, polldat_t* entry) {
  entry->pd_hashnext = std::exchange(cache->pc_hash[entry->pd_fd % cache->pc_hashsize], entry);
}

// At least doubles the table, so that repeated growth stays cheap. With 256 chains and 10 wanted
// the result is 512; the first time, with no old table, 10 gives 256.
void pcache_grow_hashtbl(pollcache_t* cache, uint32_t wanted) {
  const uint32_t old_size = cache->pc_hashsize;
  cache->pc_hashsize = max(round_up(wanted, HASH_CHUNK), 2 * old_size);
  polldat_t** const old = std::exchange(cache->pc_hash, kmem_new_array<polldat_t*>(cache->pc_hashsize));
  // The new size and table must both be in place by now, since hash_in picks the chain from them.
  for_each_polldat(old, old_size, [=](polldat_t& entry) { hash_in(cache, &entry); });
  if (old != nullptr) kmem_delete_array(old, old_size);
}

// Rounds up to whole chunks: descriptor 2048 needs 2049 bits and gets 4096.
void pcache_grow_map(pollcache_t* cache, uint32_t wanted) {
  const uint32_t size = round_up(wanted, MAP_CHUNK);
  auto* const map = kmem_new_array<uint32_t>(bitmap_words(size));
  // Wakers set bits under pc_lock, so the copy and the switch happen under it; otherwise a bit set
  // in the old map after the copy would be lost. The allocation is done before the lock is taken.
  MutexGuard guard{cache->pc_lock};
  const auto old = KmemBuffer<uint32_t>::adopt(cache->pc_bitmap, bitmap_words(cache->pc_mapsize));
  if (old) bt_copy(old.get(), map, old.count());
  cache->pc_bitmap = map;
  cache->pc_mapsize = size;
}

// A polldat lasts as long as the cache, and serves its descriptor whatever file that has.
polldat_t* pcache_alloc_fd(pollstate_t* state, int fd) {
  pollcache_t* const cache = &state->ps_pcache;
  if (static_cast<uint32_t>(fd) >= cache->pc_mapsize) pcache_grow_map(cache, fd + 1u);
  cache->pc_mapend = max(cache->pc_mapend, fd);
  // Keeps chains to about two entries on average: 256 chains serve up to 512 descriptors, and the
  // table grows before the entry is hashed in. ps_nfds counts too, as a long array is likely to
  // bring many new descriptors.
  if (max(cache->pc_fdcount, state->ps_nfds) > 2 * cache->pc_hashsize) pcache_grow_hashtbl(cache, state->ps_nfds);

  auto* const entry = kmem_new<polldat_t>();
  entry->pd_fd = fd;
  entry->pd_thread = curthread;
  entry->pd_pcache = cache;
  hash_in(cache, entry);
  cache->pc_fdcount++;
  return entry;
}

// Calls `visit` on each entry of the polldat's descriptor, in every set.
template <typename Visit>
void for_each_reference(pollstate_t* state, const polldat_t* entry, Visit visit) {
  // Has no bound but xf_refcnt, so the counts must match the arrays exactly. With descriptor 5 at
  // positions 2 and 4, the walk starts at 2, skips 3 and stops after 4. `visit` may overwrite the
  // descriptor, as it is compared beforehand.
  for (int which = 0; which < POLL_SETS; which++) {
    pollfd_t* const cached = state->ps_pcacheset[which].pcs_pollfd;
    const xref_t& reference = entry->pd_ref[which];
    for (uint32_t position = reference.xf_position, left = reference.xf_refcnt; left != 0; position++) {
      if (cached[position].fd != entry->pd_fd) continue;
      visit(cached[position]);
      left--;
    }
  }
}

// No array names the descriptor any more.
void retire(polldat_t* entry) {
  polldat_move(entry, nullptr);
  // When the descriptor has been closed, pd_fp is already null, and pollcacheclean frees the
  // fpollinfo itself; delfpollinfo is only for a descriptor that is still open.
  if (std::exchange(entry->pd_fp, nullptr) != nullptr) delfpollinfo(entry->pd_fd);
  entry->pd_events = PollEvents::none;
}

void clear_bit(const polldat_t* entry) {
  MutexGuard guard{entry->pd_pcache->pc_lock};
  bitmap_clear(entry->pd_pcache->pc_bitmap, entry->pd_fd);
}

// One of the sets, while it is brought in line with the current array.
class SetUpdate {
 public:
  SetUpdate(pollstate_t* state, int which) : state_{state}, set_{state->ps_pcacheset[which]}, which_{which} {}

  // `unchanged` counts the entries that needed no work. After an error, the set describes as much as was entered.
  int resolve(uint32_t* unchanged) {
    // Comes first so that both arrays have the same length and can be compared position by
    // position.
    resize(state_->ps_nfds);
    *unchanged = 0;
    for (uint32_t position = 0; position < set_.pcs_nfds; position++) {
      pollfd_t& asked = state_->ps_pollfd[position];
      const pollfd_t& cached = set_.pcs_pollfd[position];
      // Removes bits that a user may not ask for, PollEvents::closed among them, so an entry
      // marked by pcache_clean_entry can never pass for unchanged.
      asked.events &= PollEvents::requestable;
      asked.revents = PollEvents::none;
      if (asked.fd < 0 ? cached.fd < 0 : asked.fd == cached.fd && asked.events == cached.events) {
        ++*unchanged;
        continue;
      }
      // The old entry goes before the new one is entered, even if only the events differ, so that
      // each position is counted once at most.
      pcache_delete_fd(position);
      if (int error = asked.fd >= 0 ? pcache_insert(asked, position) : 0) return error;
    }
    return 0;
  }

  void resize(uint32_t length) {
    if (length == set_.pcs_nfds) return;
    // Dropped entries must leave their polldats' counts while the old array is still there to be
    // searched. Places added by growth start as IGNORED, which resolve then sees as changed unless
    // the user's entry is negative too.
    for (uint32_t position = set_.pcs_nfds; position > length; position--) pcache_delete_fd(position - 1);

    const auto old = KmemBuffer<pollfd_t>::adopt(set_.pcs_pollfd, set_.pcs_nfds);
    KmemBuffer<pollfd_t> array{length};
    for (uint32_t i = 0; i < length; i++) array[i] = i < old.count() ? old[i] : pollfd_t{.fd = IGNORED};
    set_.pcs_pollfd = array.release();
    set_.pcs_nfds = length;
  }

 private:
  // Enters one descriptor at a position that pcache_delete_fd has emptied. A bad descriptor is
  // answered at once and stays IGNORED in the set, so the next call tries it again. If vop_poll
  // fails, nothing has been recorded yet.
  int pcache_insert(pollfd_t& asked, int position) {
    FileRef file{asked.fd};  // a close waits for this, and so finds the thread on the descriptor's list
    if (!file) {
      asked.revents = PollEvents::invalid;
      return 0;
    }
    pollhead_t* head = nullptr;
    vnode_t* const vp = file->f_vnode;
    if (int error = vp->v_op->vop_poll(vp, asked.events, false, &asked.revents, &head)) return error;

    pollcache_t* const cache = &state_->ps_pcache;
    polldat_t* entry = pcache_lookup_fd(cache, asked.fd);
    if (entry == nullptr) entry = pcache_alloc_fd(state_, asked.fd);
    // The polldat is new, or its descriptor was closed or dropped. Entries left from an earlier
    // file, perhaps in the other set, are removed first so that the counts start from zero.
    if (entry->pd_fp == nullptr) {
      pcacheset_invalidate(state_, entry);
      entry->pd_fp = file.get();
      addfpollinfo(asked.fd);
    }

    xref_t& reference = entry->pd_ref[which_];
    // Keeps the first position: a descriptor entered at 5 and then at 2 has 2. With no references
    // the old position is stale and is ignored.
    reference.xf_position = reference.xf_refcnt++ == 0 ? position : min(reference.xf_position, position);
    entry->pd_count++;
    // Only ever widens until the polldat is retired. Events that nobody asks for any longer can
    // cost extra wake-ups and scans, but none that is wanted is missed.
    entry->pd_events |= asked.events;
    set_.pcs_pollfd[position] = asked;
    if (head != nullptr) polldat_move(entry, head);

    // A wake-up may have come before the polldat was on the pollhead, so the scan must ask again.
    MutexGuard guard{cache->pc_lock};
    bitmap_set(cache->pc_bitmap, asked.fd);
    return 0;
  }

  void pcache_delete_fd(int position) {
    pollfd_t* const cached = set_.pcs_pollfd;
    const int fd = cached[position].fd;
    if (fd < 0) return;
    polldat_t* const entry = pcache_lookup_fd(&state_->ps_pcache, fd);
    // The last entry takes the descriptor off its pollhead too. For a closed one, entries in both
    // sets are stale, so all go together, and later positions are then found IGNORED.
    if (entry->pd_count == 1 || has(cached[position].events, PollEvents::closed)) {
      pcacheset_invalidate(state_, entry);
      clear_bit(entry);
      return;
    }

    cached[position].fd = IGNORED;
    entry->pd_count--;
    xref_t& reference = entry->pd_ref[which_];
    // Further entries remain in this set, so the search for the new first one must end. It can
    // start at the old position, as none lies before it.
    if (--reference.xf_refcnt == 0) return;
    while (cached[reference.xf_position].fd != fd) reference.xf_position++;
  }

  pollstate_t* const state_;
  pollcacheset_t& set_;
  const int which_;
};

int find_set(const pollstate_t* state, uintptr_t user_address) {
  for (int which = 0; which < POLL_SETS; which++) {
    if (state->ps_pcacheset[which].pcs_usradr == user_address) return which;
  }
  return -1;
}

// When the counter wraps to 0, the set just used would look like the least used, so all counts
// start again with this one ahead.
void count_use(pollstate_t* state, int which) {
  if (++state->ps_pcacheset[which].pcs_count != 0) return;
  for (pollcacheset_t& set : state->ps_pcacheset) set.pcs_count = 0;
  state->ps_pcacheset[which].pcs_count = 1;
}

// Counts of 3 and 1 give up set 1; a tie gives up set 0. The old entries stay, so that
// pcacheset_resolve can keep those that the new array shares.
int pcacheset_replace(pollstate_t* state) {
  pollcacheset_t* const sets = state->ps_pcacheset;
  int least_used = 0;
  for (int which = 1; which < POLL_SETS; which++) {
    if (sets[which].pcs_count < sets[least_used].pcs_count) least_used = which;
  }
  sets[least_used].pcs_count = 0;
  pollstats.polllistmiss.value.ui64++;
  return least_used;
}

int pcacheset_cache_list(pollstate_t* state, int which) {
  SetUpdate update{state, which};
  uint32_t unchanged;
  const int error = update.resolve(&unchanged);
  if (error != 0) {
    // A first use that fails must give back every reference it entered before the set is marked
    // free.
    update.resize(0);
    state->ps_pcacheset[which].pcs_usradr = 0;
  }
  return error;
}

int pcacheset_resolve(pollstate_t* state, int which) {
  // Read before resolve changes the set's length. An array that grew from 4 entries to 6 with the
  // first 4 unchanged still counts as a hit.
  const uint32_t comparable = min(state->ps_pcacheset[which].pcs_nfds, state->ps_nfds);
  uint32_t unchanged;
  if (int error = SetUpdate{state, which}.resolve(&unchanged)) return error;
  auto& outcome = unchanged >= comparable ? pollstats.pollcachehit
                  : unchanged != 0        ? pollstats.pollcachephit
                                          : pollstats.pollcachemiss;
  outcome.value.ui64++;
  return 0;
}

// The descriptor is being closed. Its entries are marked so that they differ from any that a user could pass.
void pcache_clean_entry(pollstate_t* state, int fd) {
  pollcache_t* const cache = &state->ps_pcache;
  polldat_t* const entry = pcache_lookup_fd(cache, fd);
  entry->pd_fp = nullptr;
  for_each_reference(state, entry, [](pollfd_t& cached) { cached.events |= PollEvents::closed; });

  // The wake-up goes through the pollhead, so the polldat must still be on it; only then is it
  // moved off. With no pollhead, the owner is told directly, or it could sleep on without learning
  // of the close.
  if (entry->pd_php != nullptr) {
    pollwakeup(entry->pd_php, PollEvents::hangup);
    polldat_move(entry, nullptr);
  } else {
    MutexGuard guard{cache->pc_lock};
    pollnotify(cache, fd);
  }
}

void pollstate_destroy(pollstate_t* state) {
  const auto free_array = [](auto* array, size_t length) {
    if (array != nullptr) kmem_delete_array(array, length);
  };
  const pollcache_t& cache = state->ps_pcache;
  for_each_polldat(cache.pc_hash, cache.pc_hashsize, [](polldat_t& entry) { kmem_delete(&entry); });
  free_array(cache.pc_hash, cache.pc_hashsize);
  free_array(cache.pc_bitmap, bitmap_words(cache.pc_mapsize));
  for (const pollcacheset_t& set : state->ps_pcacheset) free_array(set.pcs_pollfd, set.pcs_nfds);
  free_array(state->ps_pollfd, state->ps_nfds);
  free_array(static_cast<char*>(state->ps_dpbuf), state->ps_dpbufsize);
  kmem_delete(state);
}

}  // namespace

pollstate_t* pollstate_create() { return kmem_new<pollstate_t>(); }

// The table must exist, since its size is the divisor; pcacheset_adopt sees to that before
// anything is looked up.
polldat_t* pcache_lookup_fd(const pollcache_t* cache, int fd) {
  for (polldat_t& entry : chain<&polldat::pd_hashnext>(cache->pc_hash[fd % cache->pc_hashsize])) {
    if (entry.pd_fd == fd) return &entry;
  }
  return nullptr;
}

int pcacheset_adopt(pollstate_t* state, uintptr_t user_address, int* which, bool* first_use) {
  pollcache_t* const cache = &state->ps_pcache;
  // The map and the table are created together, so one test serves for both.
  if (cache->pc_bitmap == nullptr) {
    pcache_grow_map(cache, state->ps_nfds);
    pcache_grow_hashtbl(cache, state->ps_nfds);
  }

  *first_use = false;
  *which = find_set(state, user_address);
  if (*which >= 0) {
    count_use(state, *which);
  } else {
    *which = find_set(state, 0);
    *first_use = *which >= 0;
    if (!*first_use) *which = pcacheset_replace(state);
    state->ps_pcacheset[*which].pcs_usradr = user_address;
  }
  return *first_use ? pcacheset_cache_list(state, *which) : pcacheset_resolve(state, *which);
}

void pcacheset_invalidate(pollstate_t* state, polldat_t* entry) {
  // Uses pd_ref to find the entries, so the references can be reset only afterwards.
  for_each_reference(state, entry, [](pollfd_t& cached) { cached.fd = IGNORED; });
  for (xref_t& reference : entry->pd_ref) reference = {};
  entry->pd_count = 0;
  retire(entry);
}

// Must precede pollcacheclean on the same list: each pin made here is undone there, and until then
// keeps the thread's pollstate from being freed.
void pollblockexit(fpollinfo_t* pollers) {
  for (const fpollinfo_t& poller : chain<&fpollinfo::fp_next>(pollers))
    pcache_pin(&poller.fp_thread->t_pollstate->ps_pcache);
}

void pollcacheclean(fpollinfo_t* pollers, int fd) {
  for (fpollinfo_t& poller : chain_removable<&fpollinfo::fp_next>(pollers)) {
    pollstate_t* const state = poller.fp_thread->t_pollstate;
    {
      MutexGuard guard{state->ps_lock};
      pcache_clean_entry(state, fd);
    }
    // Comes after ps_lock is released, because the owner may free the whole state once the last
    // pin is gone.
    pcache_unpin(&state->ps_pcache);
    kmem_delete(&poller);
  }
}

// Once no pollhead and no descriptor leads to the cache, only those who have pinned it can still be using it.
void pollcleanup() {
  pollstate_t* const state = curthread->t_pollstate;
  if (state == nullptr) return;
  pollcache_t& cache = state->ps_pcache;
  {
    // Released before the wait below: threads that have pinned the cache may need ps_lock before
    // they can unpin it.
    MutexGuard guard{state->ps_lock};
    for_each_polldat(cache.pc_hash, cache.pc_hashsize, [](polldat_t& entry) { retire(&entry); });
  }
  {
    MutexGuard guard{cache.pc_no_exit};
    while (cache.pc_busy > 0) cv_wait(&cache.pc_busy_cv, &cache.pc_no_exit);
  }
  curthread->t_pollstate = nullptr;
  pollstate_destroy(state);
}
