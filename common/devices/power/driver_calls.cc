// What drivers ask of power management: marking components busy and idle, asking for a level, and reporting one that
// they have set themselves.
#include <os/proc/proc.h>
#include <os/sync/disp_lock.h>
#include <os/sync/sleepq.h>
#include <os/thread/lifecycle.h>
#include <os/time/clock.h>

#include <optional>

#include "private.h"

int pm_powering_down;

namespace {

// In place of the level that the caller last saw: it wants at least the level it asks for, from wherever it is.
constexpr int AT_LEAST = -2;

// A driver may use these calls from its attach entry, before the framework would have started managing the node.
bool is_usable(dev_info_t* dip, int component) {
  if (!is_managed(dip) && (!has(dip->devi_state, DeviceState::attaching) || pm_start(dip) != 0)) return false;
  return has_component(dip, component);
}

bool is_usable(dev_info_t* dip, int component, int level) {
  return is_usable(dip, component) && pm_valid_power(dip, component, level);
}

// Whether the request is met as things are. Asked for an exact level, a caller that saw another level than there is now
// fails: it decided on a level that has gone.
std::optional<int> answer_as_is(int current, int level, int seen) {
  if (seen == AT_LEAST) return current >= level ? std::optional{DEV_OK} : std::nullopt;
  if (seen != POWER_UNKNOWN && current != seen) return DEV_FAILED;
  return current == level ? std::optional{DEV_OK} : std::nullopt;
}

// The change, under the power lock. What the watchers are to hear goes to `notice`, to be told once the locks are let
// go.
int change_level(dev_info_t* dip, int component, int level, int current, int seen,
                 std::optional<ChangeNotice>* notice) {
  pm_ppm_devlist_t* others;
  const int result = pm_set_power(dip, component, level, current, PM_CANBLOCK_BLOCK, &others);
  notice->emplace(end_change(dip, component, current, others));
  if (result == DEV_OK || seen != AT_LEAST) return result;
  cmn_err(Severity::warning, "Device %s%d failed to power up.", ddi_node_name(dip), ddi_get_instance(dip));
  cmn_err(Severity::warning, "Please see your system administrator or reboot.");
  return DEV_FAILED;
}

// Under the list's lock. A device that a process manages with blocking waits for that process's answer instead.
int change_when_needed(dev_info_t* dip, int component, int level, int seen, std::optional<ChangeNotice>* notice) {
  const ScanListGuard list;
  // Checked each time round, since the node may have been given new components during a wait.
  while (is_managed(dip) && pm_valid_power(dip, component, level)) {
    int current;
    {
      const PowerLockGuard power{dip, component};
      current = cur_power(dip, component);
      if (const std::optional<int> answer = answer_as_is(current, level, seen)) return *answer;
      if (!must_ask_process(dip)) return change_level(dip, component, level, current, seen, notice);
    }
    const BlockAnswer answer = pm_block(dip, component, level, current, true);
    if (answer == BlockAnswer::done) return DEV_OK;
    if (answer == BlockAnswer::refused) return DEV_FAILED;
  }
  return DEV_FAILED;
}

// `seen` is the level that the caller saw, or AT_LEAST.
int dev_is_needed(dev_info_t* dip, int component, int level, int seen) {
  if (!is_usable(dip, component, level)) return DEV_FAILED;
  std::optional<ChangeNotice> notice;
  const int result = change_when_needed(dip, component, level, seen, &notice);
  if (!notice) return result;
  tell_watchers(*notice, PM_CANBLOCK_BLOCK);
  if (result == DEV_OK) pm_rescan();
  return result;
}

bool waits_for_our_mutex(kthread_t* t) {
  ThreadLockGuard guard{t};
  const sobj_ops_t* ops = t->t_sobj_ops;
  return t->t_state == ThreadState::sleeping && ops != nullptr && ops->sobj_type == SOBJ_MUTEX &&
         mutex_owner(reinterpret_cast<kmutex_t*>(t->t_lwpchan.lc_wchan)) == curthread;
}

// Whether the owner of the node's power lock cannot go on until this thread does: typically it is in the driver's power
// entry, waiting for the driver's own mutex.
bool pm_blocked_by_us(dev_info_t* dip) {
  power_req_t request{PMR_PPM_POWER_LOCK_OWNER, {.ppm_power_lock_owner_req = {dip, nullptr}}};
  if (ask_manager(dip, request) != DEV_OK) {
    panic("pm: Can't determine power lock owner of %s@%s\n", ddi_binding_name(dip), address_of(dip));
  }
  // It may have let go and exited since.
  MutexGuard guard{pidlock};
  for (kthread_t& t : ring<&kthread_t::t_next>(allthreads)) {
    if (&t == request.req.ppm_power_lock_owner_req.owner) return waits_for_our_mutex(&t);
  }
  return false;
}

// Returns whether it took the power lock. If not, it acts in the place of the lock's owner, which stands still.
bool lock_or_overtake(dev_info_t* dip, int component) {
  while (!pm_try_locking_power(dip, component)) {
    if (pm_blocked_by_us(dip)) return false;
    delay(1);
  }
  return true;
}

// Takes note of a level that the driver has set.
int pm_sub_phc(dev_info_t* dip, int component, int old_level, int level, bool locked) {
  pm_component_t& record = dip->devi_pm_components[component];
  // A change in progress will see to the counts when it ends.
  const bool changing = has(record.pmc_flags, ComponentFlags::changing);
  const bool overtaking = changing && !locked;
  const pm_request_type notice = overtaking ? PMR_PPM_UPDATE_DATA_ONLY : PMR_PPM_POWER_CHANGE_NOTIFY;
  if (notify_level(dip, notice, component, old_level, level) == DEV_FAILED) return DEV_FAILED;

  if (overtaking) record.pmc_flags |= ComponentFlags::old_level_lost;
  if (locked && level != POWER_OFF && pm_all_components_off(dip)) bring_wekeeps_up(dip, PM_CANBLOCK_BLOCK);
  e_pm_set_cur_pwr(dip, &record, level);
  if (!changing) {
    recount_component(dip, component);
    recount_console(dip);
  }
  return DEV_OK;
}

}  // namespace

int pm_busy_component(dev_info_t* dip, int component) {
  if (!is_usable(dip, component)) return DEV_FAILED;
  MutexGuard guard{dip->devi_pm_busy_lock};
  pm_component_t& record = dip->devi_pm_components[component];
  record.pmc_busycount++;
  record.pmc_timestamp = 0;
  return DEV_OK;
}

int pm_idle_component(dev_info_t* dip, int component) {
  if (!is_usable(dip, component)) return DEV_FAILED;
  {
    MutexGuard guard{dip->devi_pm_busy_lock};
    pm_component_t& record = dip->devi_pm_components[component];
    if (record.pmc_busycount != 0) record.pmc_busycount--;
    if (record.pmc_busycount == 0) record.pmc_timestamp = gethrestime_sec();
  }
  if (idle_down_applies(dip)) pm_rescan();
  return DEV_OK;
}

int pm_raise_power(dev_info_t* dip, int component, int level) {
  return level >= 0 ? dev_is_needed(dip, component, level, AT_LEAST) : DEV_FAILED;
}

int ddi_dev_is_needed(dev_info_t* dip, int component, int level) {
  if (level <= POWER_OFF) return DEV_FAILED;
  if (has_component(dip, component) && cur_power(dip, component) == level) return DEV_OK;
  return dev_is_needed(dip, component, level, AT_LEAST);
}

// The level is read here, without the power lock: if it has changed by the time the lock is taken, nothing is lowered.
int pm_lower_power(dev_info_t* dip, int component, int level) {
  if (level < 0 || !has(dip->devi_state, DeviceState::detaching)) return DEV_FAILED;
  if (!autopm_enabled || pm_noinvol(dip)) return DEV_OK;
  if (!is_usable(dip, component, level)) return DEV_FAILED;
  return dev_is_needed(dip, component, level, cur_power(dip, component));
}

int pm_power_has_changed(dev_info_t* dip, int component, int level) {
  if (!is_usable(dip, component, level)) return DEV_FAILED;
  const ScanListGuard list;
  const bool locked = lock_or_overtake(dip, component);
  const int old_level = cur_power(dip, component);
  const int result = pm_sub_phc(dip, component, old_level, level, locked);
  if (locked) pm_unlock_power(dip, component);
  if (result != DEV_OK) return result;

  if (dip->devi_parent != nullptr && !parent_counts(dip)) e_ddi_haschanged(dip, component, level, old_level, DEV_OK);
  if (is_old_style(dip) && component == 0 && old_level == POWER_OFF && level != POWER_OFF) resume_old_style_driver(dip);
  tell_watchers({dip, component, level, old_level, level != old_level, nullptr}, PM_CANBLOCK_BLOCK);
  pm_rescan();
  return DEV_OK;
}

int ddi_removing_power(dev_info_t*) { return pm_powering_down; }
