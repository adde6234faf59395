// The list of managed nodes, and the periodic scan that lowers their idle components.
//
// A scan works out when the next one is due. Only one runs at a time; a request during it makes it go round again.
// pm_scan_lock guards that state, and is never held across a pass or while a callout is cancelled.
#include <kplt/dispatch.h>
#include <os/time/clock.h>

#include "private.h"

int pm_min_scan = 15;
int pm_id_ticks = 5;  // until the next scan during an idle-down
int pm_scan_nthreads = 2;
int pm_min_tqalloc = 2;
int pm_max_tqalloc = 1024;

krwlock_t pm_scan_list_rwlock;
pm_scan_t* pm_scan_list;

kmutex_t pm_scan_lock;
int autopm_enabled;
int bcpm_enabled;
IdleDown pm_idle_down;

namespace {

// Writers of the list wait here for its readers to leave.
kmutex_t writers_lock;
kcondvar_t writers_cv;

taskq_t* pm_tq;
timeout_id_t pm_scan_id;
bool pm_scans_disabled;
bool pm_scanning;
bool pm_scan_again;
int pm_scandown_failed;  // in this pass, and its own
int saved_autopm_enabled;
int saved_bcpm_enabled;

// A scan of a device answers the seconds until it should be looked at again, NEVER, or this when nothing is left on.
constexpr int NOTHING_TO_DO = 0;

int scan(dev_info_t* dip, bool with_parent);

// From an unknown level, the lowest.
int pm_next_lower_power(const pm_component_t& component) {
  return component.pmc_comp.pmc_lvals[max(component.pmc_cur_pwr - 1, 0)];
}

// One look at one device, with its power lock held. Components 1 and up are looked at first, and component 0 last: for
// an old-style device it is the device itself, which goes off only once all the others are off.
class DeviceScan {
 public:
  explicit DeviceScan(dev_info_t* dip) : dip_{dip} {}

  int run(bool with_parent) {
    if (!is_eligible()) return NEVER;
    if (const int wait = wait_for_keepers()) return wait;
    now_ = gethrestime_sec();

    bool others_on = false;
    for (int component = 1; has_component(dip_, component); component++) {
      if (is_off(component)) continue;
      if (is_protected()) return NEVER;
      if (!is_lowest(component)) look_at(component);
      others_on |= !is_off(component);
    }
    if (others_on && is_old_style(dip_)) return next_;

    if (!is_off(0)) {
      if (is_protected()) return NEVER;
      if (is_lowest(0)) return is_old_style(dip_) ? NEVER : max(next_, pm_min_scan);
      look_at(0);
      if (!is_off(0)) return next_;
    }
    return with_parent && !others_on ? scan_parent() : next_;
  }

 private:
  bool is_off(int component) const { return cur_power(dip_, component) == POWER_OFF; }
  bool is_lowest(int component) const { return dip_->devi_pm_components[component].pmc_cur_pwr == 0; }

  bool is_eligible() const {
    return in_state(dip_, PmState::automatic) && read_once(dip_->devi_pm_kidsupcnt) == 0 &&
           (autopm_enabled || is_old_style(dip_)) && has_component(dip_, 0);
  }

  // A process manages it, or it must not lose power that it has: the scan takes none of that away.
  bool is_protected() const { return in_state(dip_, PmState::by_process) || pm_noinvol(dip_); }

  void look_again_in(int seconds) {
    seconds = max(seconds, pm_min_scan);
    next_ = next_ == NOTHING_TO_DO ? seconds : min(next_, seconds);
  }

  // It stays up until they are all off.
  int wait_for_keepers() const {
    if (in_state(dip_, PmState::by_process)) return NOTHING_TO_DO;
    int longest = NOTHING_TO_DO;
    for (dev_info_t* keeper : keepers_of(dip_)) {
      const int wait = keeper != nullptr ? scan(keeper, false) : NOTHING_TO_DO;
      if (wait != NOTHING_TO_DO) longest = max(longest, max(wait, pm_min_scan));
    }
    return longest;
  }

  time_t idle_since(int component) const {
    MutexGuard guard{dip_->devi_pm_busy_lock};
    return dip_->devi_pm_components[component].pmc_timestamp;
  }

  // A busy component 0 makes the device wait at least its threshold; any other is one of several that may come first.
  void look_at(int component) {
    const int threshold = cur_threshold(dip_, component);
    const time_t since = idle_since(component);
    if (since == 0) {
      if (component != 0) return look_again_in(threshold);
      next_ = max(next_, max(threshold, pm_min_scan));
      return;
    }
    const int idle = max(now_ - since, 0);  // the clock may have been set back
    if (idle < threshold && !idle_down_applies(dip_)) return look_again_in(threshold - idle);
    lower(component);
  }

  void lower(int component) {
    const int level = pm_next_lower_power(dip_->devi_pm_components[component]);
    if (set_power_and_tell(dip_, component, level, PM_CANBLOCK_FAIL) != DEV_OK) {
      next_ = pm_min_scan;
      pm_scandown_failed++;
    } else if (level != POWER_OFF) {
      look_again_in(cur_threshold(dip_, component));
    }
  }

  // The list's walk passes over a parent: it is reached from its last child to go off.
  int scan_parent() const {
    dev_info_t* parent = dip_->devi_parent;
    if (!is_managed(parent) || read_once(parent->devi_pm_kidsupcnt) != 0) return next_;
    const PowerLockGuard power{parent};
    return DeviceScan{parent}.run(true);
  }

  dev_info_t* dip_;
  time_t now_ = 0;
  int next_ = NOTHING_TO_DO;
};

int scan(dev_info_t* dip, bool with_parent) {
  if (!pm_try_locking_power(dip, WHOLE_DEVICE)) return pm_min_scan;
  const int next = DeviceScan{dip}.run(with_parent);
  pm_unlock_power(dip, WHOLE_DEVICE);
  return next;
}

bool scanning_enabled() { return autopm_enabled != 0 || bcpm_enabled != 0; }

// One pass. Returns the seconds until the next.
int start_scan() {
  if (!scanning_enabled()) return NEVER;
  int soonest = NEVER;
  const ScanListGuard list;
  for (const pm_scan_t& entry : managed_nodes()) {
    dev_info_t* dip = entry.ps_dip;
    // Its children's levels decide its own, unless it asked for them not to.
    if (!has_flag(dip, PmFlags::wants_notification) && pm_has_children(dip)) continue;
    if (!in_state(dip, PmState::automatic)) continue;
    if (const int next = scan(dip, true)) soonest = min(soonest, next);
  }
  return max(soonest, pm_min_scan);
}

// The rest of this namespace with pm_scan_lock held, or taking it.

void pm_run_scan(void*);

// False if somebody else has armed a scan meanwhile.
bool cancel_pending_scan() {
  if (const timeout_id_t id = std::exchange(pm_scan_id, 0)) {
    Unlocked unlocked{pm_scan_lock};
    untimeout(id);
  }
  return pm_scan_id == 0;
}

void schedule_scan(clock_t ticks) {
  if (cancel_pending_scan() && scanning_enabled()) pm_scan_id = timeout(pm_run_scan, nullptr, ticks);
}

clock_t rescan_delay() { return any(pm_idle_down) ? pm_id_ticks : seconds_to_ticks(pm_min_scan); }

void pm_run_scan(void*) {
  MutexGuard guard{pm_scan_lock};
  if (std::exchange(pm_scanning, true)) return;
  // An idle-down that is withdrawn meanwhile still holds for this scan, unless it is not working.
  if (has(pm_idle_down, IdleDown::all)) pm_idle_down |= IdleDown::all_this_scan;
  if (has(pm_idle_down, IdleDown::defaults)) pm_idle_down |= IdleDown::defaults_this_scan;

  int next;
  do {
    pm_scan_again = false;
    pm_scandown_failed = 0;
    {
      Unlocked unlocked{pm_scan_lock};
      next = start_scan();
    }
    if (pm_scandown_failed != 0) pm_idle_down &= ~IdleDown::this_scan;
  } while (pm_scan_again);

  pm_scanning = false;
  pm_idle_down &= ~IdleDown::this_scan;
  if (next != NEVER) schedule_scan(seconds_to_ticks(next));
}

// On a queue, since cancelling may wait for a scan, and the requester may hold a lock that the scan needs.
void pm_async_rescan(void*) {
  MutexGuard guard{pm_scan_lock};
  // The delay is read after the wait, for an idle-down that came meanwhile.
  if (cancel_pending_scan() && scanning_enabled()) pm_scan_id = timeout(pm_run_scan, nullptr, rescan_delay());
}

}  // namespace

void pm_scan_list_enter(RwMode mode) {
  if (mode == RwMode::reader) return rw_enter(&pm_scan_list_rwlock, mode);
  MutexGuard guard{writers_lock};
  while (!rw_tryenter(&pm_scan_list_rwlock, mode)) cv_wait(&writers_cv, &writers_lock);
}

void pm_scan_list_exit() {
  rw_exit(&pm_scan_list_rwlock);
  MutexGuard guard{writers_lock};
  cv_broadcast(&writers_cv);
}

void create_scan_queue() {
  pm_tq = taskq_create("pm rescan queue", pm_scan_nthreads, minclsyspri, pm_min_tqalloc, pm_max_tqalloc,
                       TaskqFlags::prepopulate);
}

void pm_rescan() {
  MutexGuard guard{pm_scan_lock};
  if (pm_scans_disabled || !scanning_enabled() || pm_tq == nullptr) return;
  if (pm_scanning) {
    pm_scan_again = true;
    return;
  }
  const clock_t ticks = rescan_delay();
  guard.unlock();
  if (taskq_dispatch(pm_tq, pm_async_rescan, nullptr, TaskFlags::no_sleep) == 0) timeout(pm_run_scan, nullptr, ticks);
}

void suspend_scans() {
  MutexGuard guard{pm_scan_lock};
  pm_scans_disabled = true;
  saved_autopm_enabled = std::exchange(autopm_enabled, 0);
  saved_bcpm_enabled = std::exchange(bcpm_enabled, 0);
  while (!cancel_pending_scan()) continue;
  while (pm_scanning) {
    Unlocked unlocked{pm_scan_lock};
    delay(1);
  }
}

void resume_scans() {
  {
    MutexGuard guard{pm_scan_lock};
    pm_scans_disabled = false;
    autopm_enabled = saved_autopm_enabled;
    bcpm_enabled += std::exchange(saved_bcpm_enabled, 0);
  }
  if (read_once(pm_scan_list) != nullptr) pm_rescan();
}

void count_old_style_device(int change) {
  MutexGuard guard{pm_scan_lock};
  (pm_scans_disabled ? saved_bcpm_enabled : bcpm_enabled) += change;
}

bool idle_down_applies(const dev_info_t* dip) {
  const IdleDown request = read_once(pm_idle_down);
  return has(request, IdleDown::all | IdleDown::all_this_scan) ||
         (has(request, IdleDown::defaults | IdleDown::defaults_this_scan) &&
          has_flag(dip, PmFlags::default_threshold | PmFlags::nexus_threshold));
}

int cur_threshold(const dev_info_t* dip, int component) {
  const pm_component_t& record = dip->devi_pm_components[component];
  if (is_old_style(dip)) return record.pmc_comp.pmc_thresh[1];
  if (record.pmc_cur_pwr != UNKNOWN_INDEX) return record.pmc_comp.pmc_thresh[record.pmc_cur_pwr];
  return has_flag(dip, PmFlags::nexus_threshold) ? pm_default_nexus_threshold : pm_system_idle_threshold;
}

bool pm_enqueue_scan(dev_info_t* dip) {
  ASSERT(rw_write_held(&pm_scan_list_rwlock));
  pm_scan_t** end = &pm_scan_list;
  for (; *end != nullptr; end = &(*end)->ps_next) {
    if ((*end)->ps_dip == dip) return true;
  }
  const NodePath path{dip};
  const size_t size = sizeof(pm_scan_t) + strlen(path.text()) + 1;
  auto* entry = static_cast<pm_scan_t*>(kmem_alloc(size, AllocFlags::sleep));
  *entry = {.ps_dip = dip, .ps_size = size, .ps_path = strcpy(reinterpret_cast<char*>(entry + 1), path.text())};
  *end = entry;
  return false;
}

bool pm_dequeue_scan(dev_info_t* dip) {
  ASSERT(rw_write_held(&pm_scan_list_rwlock));
  for (pm_scan_t& entry : managed_nodes()) {
    if (entry.ps_dip != dip) continue;
    unlink_from_chain<&pm_scan_t::ps_next>(pm_scan_list, &entry);
    if (entry.ps_lp != nullptr) kmem_delete_array(entry.ps_lp, entry.ps_saved);
    kmem_free(&entry, entry.ps_size);
    return true;
  }
  return false;
}

void pm_walk_devs(pm_scan_t* list, void (*visit)(dev_info_t* dip)) {
  for (const pm_scan_t& entry : chain<&pm_scan_t::ps_next>(list)) visit(entry.ps_dip);
}

bool pm_has_children(const dev_info_t* dip) {
  ReadGuard guard{devinfo_tree_lock};
  for (const dev_info_t& child : children_of(dip)) {
    if (ddi_get_driver(&child) != nullptr) return true;
  }
  return false;
}
