// Processes that watch power changes, or manage a device themselves, through clones of the pseudo-driver.
// The lock order is in <devices/power/power.h>.
#pragma once

#include <devices/power/request.h>
#include <fs/poll.h>

constexpr int PM_CLONES = 256;
constexpr int PM_RING_RECORDS = 128;

enum class PowerEvent : uint16_t { PSC_PENDING_CHANGE = 0, PSC_HAS_CHANGED = 1 };
using enum PowerEvent;

enum class ChangeFlags : uint16_t {
  none = 0,
  lost = 0x4000,        // records before this one, or its own path
  all_lowest = 0x8000,  // every component in the system was at its lowest level
};
KIVRA_FLAG_SET(ChangeFlags);

// What becomes of a change that waited for a process.
enum class BlockAnswer : int {
  waiting = 0,
  done = 1,  // the process has set the level, or a higher one
  refused = 2,
  released = 3,  // it no longer manages the device
};

enum class ProceedCommand : int { release = 3, level_set = 4 };

constexpr ssize_t RECORD_FREE = 0;
constexpr ssize_t RECORD_WITHOUT_PATH = -1;

struct pm_state_change {
  char* physpath;
  int component;
  ChangeFlags flags;
  PowerEvent event;
  time_t timestamp;
  int old_level;
  int new_level;
  ssize_t size;  // of the path's allocation, or one of the two above
};
using pm_state_change_t = pm_state_change;
static_assert(sizeof(pm_state_change) == 28);

// A ring of records. Its reader frees the path at psce_out, clears the record and moves on.
struct psce {
  pm_state_change_t* psce_first;
  pm_state_change_t* psce_last;
  pm_state_change_t* psce_in;
  pm_state_change_t* psce_out;
  int psce_overruns;
  int psce_references;  // all the direct watchers of a clone share one ring
  kmutex_t psce_lock;

  pm_state_change_t* after(pm_state_change_t* slot) const { return slot == psce_last ? psce_first : slot + 1; }
};
using psce_t = psce;

// A watcher.
struct pscc {
  int pscc_clone;
  dev_info_t* pscc_dip;  // the device it manages; null for an interest in all changes
  psce_t* pscc_entries;
  pscc* pscc_next;
};
using pscc_t = pscc;

// A change that waits for a process.
struct pm_rsvp {
  dev_info_t* pr_dip;
  int pr_comp;
  int pr_newlevel;
  int pr_oldlevel;
  kcondvar_t pr_cv;
  BlockAnswer pr_retval;
  pm_rsvp* pr_next;
};
using pm_rsvp_t = pm_rsvp;

extern "C" {

// How the pseudo-driver's readers are woken, under pm_clone_lock.
extern kmutex_t pm_clone_lock;
extern kcondvar_t pm_clones_cv[PM_CLONES];
extern uint32_t pm_poll_cnt[PM_CLONES];  // unread records on each direct ring
extern pollhead_t pm_pollhead;

// With a null node: an interest in all changes; and, to deregister, all that the clone watches.
void pm_register_watcher(int clone, dev_info_t* dip);
void pm_deregister_watcher(int clone, dev_info_t* dip);
bool pm_interest_registered(int clone);
bool pm_watchers();

// Each returns a ring with its lock held. The first two only if it has a record to read; else null.
psce_t* pm_psc_clone_to_direct(int clone);
psce_t* pm_psc_clone_to_interest(int clone);
psce_t* pm_psc_dip_to_direct(dev_info_t* dip, pscc_t** watcher);
// Steps *cursor, null at first, to the next watcher of all changes; null after the last. The list's lock is held.
psce_t* psc_interest(pscc_t** cursor);
extern krwlock_t pm_pscc_direct_rwlock, pm_pscc_interest_rwlock;

extern kmutex_t pm_rsvp_lock;
// With pm_rsvp_lock held.
void pm_enqueue_notify(PowerEvent event, dev_info_t* dip, int component, int new_level, int old_level,
                       pm_canblock_t canblock);
void pm_enqueue_notify_others(pm_ppm_devlist_t** list, pm_canblock_t canblock);  // and frees them
pm_rsvp_t* pm_rsvp_lookup(dev_info_t* dip, int component);

// Asks the device's process for a change, and waits. With drop_list_lock, pm_scan_list_rwlock is let go meanwhile.
BlockAnswer pm_block(dev_info_t* dip, int component, int new_level, int old_level, bool drop_list_lock);
void pm_proceed(dev_info_t* dip, ProceedCommand command, int component, int level);

}  // extern "C"
