// Telling processes of power changes, and waiting for the answer of one that manages a device.
//
// Each watcher has a ring of records, in which a new record overwrites the oldest when nobody has read it.
#include <kplt/time.h>

#include "private.h"

// Guards pm_blocked_list and the answers in it, and is held while notifications are queued. It
// comes before pm_clone_lock, which comes before the interest list's lock and then a ring's.
kmutex_t pm_rsvp_lock;
kmutex_t pm_clone_lock;
kcondvar_t pm_clones_cv[PM_CLONES];
// Counts only records put into the rings of managing processes, under pm_clone_lock.
uint32_t pm_poll_cnt[PM_CLONES];
pollhead_t pm_pollhead;

krwlock_t pm_pscc_direct_rwlock;
krwlock_t pm_pscc_interest_rwlock;

namespace {

struct WatcherList {
  krwlock_t& lock;
  pscc_t* head;  // the newest

  // The current watcher may be unlinked and freed during the walk, which remove_watchers relies
  // on.
  auto all() const { return chain_removable<&pscc_t::pscc_next>(head); }
};

constinit WatcherList pm_pscc_direct{pm_pscc_direct_rwlock};
constinit WatcherList pm_pscc_interest{pm_pscc_interest_rwlock};
bool pm_interest[PM_CLONES];

pm_rsvp_t* pm_blocked_list;

struct Change {
  PowerEvent event;
  dev_info_t* dip;
  int component;
  int old_level;
  int new_level;
  pm_canblock_t canblock;
};

// A positive size is the length of the path with its terminating null, and the record owns that
// memory. The special values of size stand for a record without a path, so there is nothing to
// free.
void clear_record(pm_state_change_t& record) {
  if (record.size > 0) kmem_free(record.physpath, record.size);
  record = {};
}

psce_t* new_ring() {
  auto* ring = kmem_new<psce_t>();
  ring->psce_first = ring->psce_in = ring->psce_out = kmem_new_array<pm_state_change_t>(PM_RING_RECORDS);
  // Points at the last record itself, not past it.
  ring->psce_last = ring->psce_first + PM_RING_RECORDS - 1;
  return ring;
}

// The rest of this group with the list's lock held, as writer to change it.

psce_t* ring_of_clone(const WatcherList& list, int clone) {
  for (const pscc_t& watcher : list.all()) {
    if (watcher.pscc_clone == clone) return watcher.pscc_entries;
  }
  return nullptr;
}

// The caller holds the list as writer, so nobody new can find the watcher. Somebody who found it
// before may still be using it with only the ring's lock held, which is why that lock is taken
// before the watcher is freed.
void remove_watcher(WatcherList& list, pscc_t* watcher) {
  unlink_from_chain<&pscc_t::pscc_next>(list.head, watcher);
  psce_t* ring = watcher->pscc_entries;
  MutexGuard guard{ring->psce_lock};  // waits for whoever found it earlier
  kmem_delete(watcher);
  // A process that manages three devices has three watchers on one ring: removing the first two
  // leaves 2 and then 1 references, and only the third removal frees the ring.
  if (--ring->psce_references != 0) return;

  // The lock lies in the ring, so it has to be released before the ring is freed.
  guard.unlock();
  for (pm_state_change_t& record : std::span{ring->psce_first, PM_RING_RECORDS}) clear_record(record);
  kmem_delete_array(ring->psce_first, PM_RING_RECORDS);
  kmem_delete(ring);
}

template <typename Match>
void remove_watchers(WatcherList& list, Match match) {
  WriteGuard guard{list.lock};
  for (pscc_t& watcher : list.all()) {
    if (match(watcher)) remove_watcher(list, &watcher);
  }
}

// Returns the ring with its lock held, and only if a record is waiting to be read; null means that
// the clone has nothing to read.
psce_t* pm_psc_find_clone(WatcherList& list, int clone) {
  ReadGuard guard{list.lock};
  for (const pscc_t& watcher : list.all()) {
    if (watcher.pscc_clone != clone) continue;
    psce_t* ring = watcher.pscc_entries;
    MutexGuard locked{ring->psce_lock};
    if (ring->psce_out->size == RECORD_FREE) continue;
    locked.hand_over();  // to the caller
    return ring;
  }
  return nullptr;
}

// The console may be raising its power in order to report a shortage of memory.
void store_path(pm_state_change_t& record, const Change& change) {
  const AllocFlags flags = change.canblock == PM_CANBLOCK_BYPASS ? AllocFlags::no_sleep : AllocFlags::sleep;
  const NodePath path{change.dip, flags};
  // If the path could not be had, the count is zero and the buffer stays empty, so the one test
  // below covers both failures.
  KmemBuffer<char> copy{path.text() != nullptr ? strlen(path.text()) + 1 : 0, flags};
  if (!copy) {
    // The change is still reported with its levels. The special size keeps the record from looking
    // free, and the flag tells the reader that something is missing.
    record.size = RECORD_WITHOUT_PATH;
    record.flags |= ChangeFlags::lost;
    return;
  }
  record.size = copy.count();
  record.physpath = strcpy(copy.release(), path.text());
}

// With the ring's lock held. Returns whether it had to overwrite a record.
bool psc_entry(psce_t* ring, const Change& change, ChangeFlags flags) {
  // If the ring is full, psce_in has come round to the oldest unread record. With A, B, C and D in
  // a ring of four, E takes the place of A, and psce_out moves on to B. B gets the lost flag,
  // because it is the next one read and the gap lies before it.
  pm_state_change_t& record = *ring->psce_in;
  ring->psce_in = ring->after(&record);
  const bool overrun = record.size != RECORD_FREE;
  if (overrun) {
    // Frees the old path, whose pointer the assignment below would overwrite.
    clear_record(record);
    ring->psce_overruns++;
    ring->psce_out = ring->psce_in;
    ring->psce_out->flags |= ChangeFlags::lost;
  }

  record = {
      .component = change.component,
      .flags = flags,
      .event = change.event,
      .timestamp = gethrestime_sec(),
      .old_level = change.old_level,
      .new_level = change.new_level,
  };
  // After the assignment, which would otherwise wipe out the path, the size and the lost flag.
  store_path(record, change);
  return overrun;
}

void notify_manager_process(const Change& change) {
  pscc_t* watcher;
  psce_t* ring = pm_psc_dip_to_direct(change.dip, &watcher);
  MutexGuard ring_guard{ring->psce_lock, already_held};
  // Copied while the ring's lock is held, since the watcher may be freed as soon as it is
  // released.
  const int clone = watcher->pscc_clone;
  const bool overrun = psc_entry(ring, change, ChangeFlags::none);
  // Released before pm_clone_lock is taken: notify_interested takes the two the other way round,
  // and holding both here could deadlock.
  ring_guard.unlock();

  MutexGuard guard{pm_clone_lock};
  // A record that replaced an unread one leaves the number of unread records as it was.
  if (!overrun) pm_poll_cnt[clone]++;
  cv_signal(&pm_clones_cv[clone]);
  guard.unlock();
  pollwakeup(&pm_pollhead, PollEvents::input | PollEvents::normal_input);
}

ChangeFlags system_state() {
  MutexGuard guard{pm_compcnt_lock};
  return pm_comps_notlowest == 0 ? ChangeFlags::all_lowest : ChangeFlags::none;
}

void notify_interested(const Change& change) {
  // Worked out first, so that pm_compcnt_lock is not taken inside the locks below.
  const ChangeFlags flags = system_state();
  MutexGuard guard{pm_clone_lock};
  ReadGuard list{pm_pscc_interest_rwlock};
  pscc_t* watcher = nullptr;
  // Each round gets a ring already locked and releases it at its end. The list's lock is held
  // throughout, so the cursor stays valid between rounds.
  while (psce_t* ring = psc_interest(&watcher)) {
    MutexGuard ring_guard{ring->psce_lock, already_held};
    psc_entry(ring, change, flags);
    cv_signal(&pm_clones_cv[watcher->pscc_clone]);
  }
}

// These three with pm_rsvp_lock held.
void pm_enqueue_blocked(pm_rsvp_t* reservation) { reservation->pr_next = std::exchange(pm_blocked_list, reservation); }
void pm_dequeue_blocked(pm_rsvp_t* reservation) {
  unlink_from_chain<&pm_rsvp_t::pr_next>(pm_blocked_list, reservation);
}

void answer(pm_rsvp_t& reservation, BlockAnswer verdict) {
  reservation.pr_retval = verdict;
  cv_signal(&reservation.pr_cv);
}

}  // namespace

// With a device, the clone becomes its manager and shares one ring among all its devices. With
// null it is told of changes to any device, through a ring of its own.
void pm_register_watcher(int clone, dev_info_t* dip) {
  WatcherList& list = dip != nullptr ? pm_pscc_direct : pm_pscc_interest;
  auto* watcher = kmem_new<pscc_t>();
  WriteGuard guard{list.lock};
  psce_t* ring = dip != nullptr ? ring_of_clone(list, clone) : nullptr;
  if (ring == nullptr) ring = new_ring();
  ring->psce_references++;
  *watcher = {clone, dip, ring, std::exchange(list.head, watcher)};
  if (dip == nullptr) pm_interest[clone] = true;
}

void pm_deregister_watcher(int clone, dev_info_t* dip) {
  // With a device, its watcher goes whichever clone it belongs to. With null, everything of the
  // clone goes, from both lists.
  if (dip != nullptr) return remove_watchers(pm_pscc_direct, [=](const pscc_t& it) { return it.pscc_dip == dip; });
  const auto of_clone = [=](const pscc_t& it) { return it.pscc_clone == clone; };
  remove_watchers(pm_pscc_interest, of_clone);
  pm_interest[clone] = false;
  remove_watchers(pm_pscc_direct, of_clone);
}

bool pm_interest_registered(int clone) { return pm_interest[clone]; }

bool pm_watchers() {
  return !pm_processes_stopped &&
         (read_once(pm_pscc_direct.head) != nullptr || read_once(pm_pscc_interest.head) != nullptr);
}

psce_t* pm_psc_clone_to_direct(int clone) { return pm_psc_find_clone(pm_pscc_direct, clone); }

psce_t* pm_psc_clone_to_interest(int clone) { return pm_psc_find_clone(pm_pscc_interest, clone); }

// The device must have a managing process, or this panics. The list's lock is dropped on return,
// but the ring's lock, still held, keeps remove_watcher from freeing `*found`.
psce_t* pm_psc_dip_to_direct(dev_info_t* dip, pscc_t** found) {
  ReadGuard guard{pm_pscc_direct_rwlock};
  for (pscc_t& watcher : pm_pscc_direct.all()) {
    if (watcher.pscc_dip != dip) continue;
    *found = &watcher;
    mutex_enter(&watcher.pscc_entries->psce_lock);  // the caller's to release
    return watcher.pscc_entries;
  }
  panic("vexpm: no entry for dip %p in direct list\n", dip);
}

// Start with a null cursor and hold the list's lock for the whole walk. At the end the cursor is
// null again.
psce_t* psc_interest(pscc_t** cursor) {
  pscc_t* watcher = *cursor = *cursor == nullptr ? pm_pscc_interest.head : (*cursor)->pscc_next;
  if (watcher == nullptr) return nullptr;
  mutex_enter(&watcher->pscc_entries->psce_lock);  // the caller's to release
  return watcher->pscc_entries;
}

void pm_enqueue_notify(PowerEvent event, dev_info_t* dip, int component, int new_level, int old_level,
                       pm_canblock_t canblock) {
  ASSERT(mutex_owned(&pm_rsvp_lock));
  const Change change{event, dip, component, old_level, new_level, canblock};
  // Only the managing process can answer a pending change, so the interested ones are not told
  // until it has happened.
  if (event == PSC_PENDING_CHANGE) return notify_manager_process(change);
  if (event != PSC_HAS_CHANGED) return;
  if (in_state(dip, PmState::blocking) && canblock != PM_CANBLOCK_BYPASS) notify_manager_process(change);
  notify_interested(change);
}

void pm_enqueue_notify_others(pm_ppm_devlist_t** list, pm_canblock_t canblock) {
  // The list is taken from the caller, whose pointer becomes null, and its entries are freed even
  // if nobody is watching.
  for (pm_ppm_devlist_t& other : chain_removable<&pm_ppm_devlist_t::ppd_next>(std::exchange(*list, nullptr))) {
    if (pm_watchers()) {
      pm_enqueue_notify(PSC_HAS_CHANGED, other.ppd_who, other.ppd_cmpt, other.ppd_new_level, other.ppd_old_level,
                        canblock);
    }
    kmem_delete(&other);
  }
}

void tell_watchers(const ChangeNotice& notice, pm_canblock_t canblock) {
  MutexGuard guard{pm_rsvp_lock};
  if (notice.moved && pm_watchers()) {
    pm_enqueue_notify(PSC_HAS_CHANGED, notice.dip, notice.component, notice.new_level, notice.old_level, canblock);
  }
  pm_ppm_devlist_t* others = notice.others;
  pm_enqueue_notify_others(&others, canblock);
}

BlockAnswer pm_block(dev_info_t* dip, int component, int new_level, int old_level, bool drop_list_lock) {
  // Not on the stack, which may be swapped out while others follow the list.
  const KmemBuffer<pm_rsvp_t> reservation{1};
  // Noted now, because the lock has to be taken again in the same mode after the wait.
  const RwMode mode = rw_write_held(&pm_scan_list_rwlock) ? RwMode::writer : RwMode::reader;

  MutexGuard guard{pm_rsvp_lock};
  *reservation = {.pr_dip = dip, .pr_comp = component, .pr_newlevel = new_level, .pr_oldlevel = old_level};
  // Queued before the process is told, and under the lock that pm_proceed takes, so an answer
  // cannot arrive before there is a reservation to find.
  pm_enqueue_blocked(reservation.get());
  pm_enqueue_notify(PSC_PENDING_CHANGE, dip, component, new_level, old_level, PM_CANBLOCK_BLOCK);
  if (drop_list_lock) pm_scan_list_exit();

  while (reservation->pr_retval == BlockAnswer::waiting) {
    // A signal ends the wait and counts as a refusal.
    if (!cv_wait_sig(&reservation->pr_cv, &pm_rsvp_lock)) reservation->pr_retval = BlockAnswer::refused;
  }
  pm_dequeue_blocked(reservation.get());
  // Released before the list's lock is taken again: others come here holding that lock and then
  // wait for this one.
  guard.unlock();

  if (drop_list_lock) pm_scan_list_enter(mode);
  return reservation->pr_retval;
}

// Finds the newest match, as new ones are put at the head. The caller holds pm_rsvp_lock for as
// long as it uses the result.
pm_rsvp_t* pm_rsvp_lookup(dev_info_t* dip, int component) {
  for (pm_rsvp_t& reservation : chain<&pm_rsvp_t::pr_next>(pm_blocked_list)) {
    if (reservation.pr_dip == dip && reservation.pr_comp == component) return &reservation;
  }
  return nullptr;
}

void pm_proceed(dev_info_t* dip, ProceedCommand command, int component, int level) {
  if (command != ProceedCommand::release && command != ProceedCommand::level_set) {
    panic("pm_proceed unknown cmd %d\n", command);
  }
  // Several threads may be waiting for one component: each is answered.
  MutexGuard guard{pm_rsvp_lock};
  for (pm_rsvp_t& reservation : chain<&pm_rsvp_t::pr_next>(pm_blocked_list)) {
    // One that is answered stays on the list until its thread wakes, and its first answer must
    // stand.
    if (reservation.pr_dip != dip || reservation.pr_retval != BlockAnswer::waiting) continue;
    // A release answers every waiter of the device, whatever its component.
    if (command == ProceedCommand::release) {
      answer(reservation, BlockAnswer::released);
    } else if (reservation.pr_comp == component) {
      // If the process has set level 2, a thread that wanted 1 or 2 is done, and one that wanted 3
      // is refused.
      answer(reservation, reservation.pr_newlevel > level ? BlockAnswer::refused : BlockAnswer::done);
    }
  }
}
