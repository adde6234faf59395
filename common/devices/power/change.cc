// Changing a component's power. Every change comes through pm_set_power, which first brings up whatever the device
// needs, and keeps the counts that depend on levels: the parent's, the console's and the system's.
#include "private.h"

int pm_comps_notlowest;
kmutex_t pm_compcnt_lock;

namespace {

// The parent's devi_pm_lock is held.
void adjust_kids_up(dev_info_t* parent, bool up) {
  ASSERT(up || parent->devi_pm_kidsupcnt != 0);
  parent->devi_pm_kidsupcnt += up ? 1 : -1;
  if (parent->devi_pm_kidsupcnt == 0) pm_rescan();
}

bool is_on_or_unknown(int level) { return level != POWER_OFF; }
bool is_off_or_unknown(int level) { return level == POWER_OFF || level == POWER_UNKNOWN; }

// Under its power lock: a scan that saw its count at 0 may still be lowering it.
bool parent_is_ready(dev_info_t* parent, Shortfall* first) {
  const PowerLockGuard power{parent};
  return all_at_normal(parent, first);
}

int bring_parent_to_normal(dev_info_t* child, pm_canblock_t canblock) {
  dev_info_t* parent = child->devi_parent;
  Shortfall first;
  while (is_managed(parent) && !parent_is_ready(parent, &first)) {
    if (canblock == PM_CANBLOCK_BLOCK && must_ask_process(parent)) {
      if (pm_block(parent, first.component, first.normal, first.current, true) == BlockAnswer::refused)
        return DEV_FAILED;
      continue;
    }
    if (canblock == PM_CANBLOCK_FAIL && in_state(parent, PmState::by_process) && !pm_processes_stopped) {
      cmn_err(Severity::warning,
              "!pm: parent (%s@%s) of %s@%s is directly power managed, cannot change power level of child.",
              ddi_binding_name(parent), address_of(parent), ddi_binding_name(child), address_of(child));
      return DEV_FAILED;
    }
    if (has_flag(child, PmFlags::notify_parent)) break;
    if (pm_all_to_normal(parent, canblock, false) != DEV_OK) return DEV_FAILED;
  }
  return DEV_OK;
}

// Whether the parent and the kept devices have to be up before this change.
bool needs_surroundings(const dev_info_t* dip, int component, int level, int old_level) {
  dev_info_t* parent = dip->devi_parent;
  if (level == POWER_OFF && (!is_managed(parent) || !parent_counts(dip) || pm_all_at_normal(parent))) return true;
  if (is_old_style(dip) && component == 0 && is_off_or_unknown(old_level)) return true;
  return pm_all_components_off(dip);
}

int bring_parent_wekeeps_up(dev_info_t* dip, pm_canblock_t canblock) {
  return bring_parent_to_normal(dip, canblock) == DEV_OK ? bring_wekeeps_up(dip, canblock) : DEV_FAILED;
}

// Component 0 of an old-style device is the device itself.
int ensure_device_on(dev_info_t* dip, pm_canblock_t canblock) {
  const PowerLockGuard power{dip, 0};
  if (!is_off_or_unknown(cur_power(dip, 0))) return DEV_OK;
  return set_power_and_tell(dip, 0, dip->devi_pm_components[0].pmc_norm_pwr, canblock);
}

// The change itself, between the notices to a parent that wants them.
int request_level(dev_info_t* dip, int component, int level, int old_level, pm_canblock_t canblock,
                  pm_ppm_devlist_t** others) {
  const bool notify = has_flag(dip, PmFlags::notify_parent);
  if (notify && e_ddi_prepower(dip, component, level, old_level) != DEV_OK) return DEV_FAILED;

  const bool was_off = is_old_style(dip) ? component == 0 && old_level == POWER_OFF : pm_all_components_off(dip);
  power_req_t request{PMR_PPM_SET_POWER, {.ppm_set_power_req = {dip, component, old_level, level, canblock, nullptr}}};
  const int result = ask_manager(dip, request);
  if (result == DEV_OK && was_off && level != POWER_OFF) end_voluntary_off(dip);
  *others = request.req.ppm_set_power_req.cookie;

  if (notify) e_ddi_postpower(dip, component, level, old_level, result);
  return result;
}

// An old-style driver is suspended for as long as its device is off.
int power_dev(dev_info_t* dip, int component, int level, int old_level, pm_canblock_t canblock,
              pm_ppm_devlist_t** others) {
  const bool whole_device = is_old_style(dip) && component == 0;
  if (whole_device && level == POWER_OFF && !has_flag(dip, PmFlags::suspended)) {
    if (devi_detach(dip, DDI_PM_SUSPEND) != DEV_OK) return DEV_FAILED;
    change_flags(dip, PmFlags::suspended);
  }

  const int result = request_level(dip, component, level, old_level, canblock, others);
  const bool is_on = is_on_or_unknown(result == DEV_OK ? level : old_level);
  if (whole_device && is_on && has_flag(dip, PmFlags::suspended) && resume_old_style_driver(dip) != DEV_OK) {
    return DEV_FAILED;
  }
  return result;
}

// Everything up to the end of the change, in order. The counts that follow the level are the caller's.
int prepare_and_change(dev_info_t* dip, int component, int level, int old_level, pm_canblock_t canblock,
                       pm_ppm_devlist_t** others) {
  const bool bring_up_first = needs_surroundings(dip, component, level, old_level);
  // Counted before the parent is raised, so that it cannot be lowered again between being raised and the change.
  if (level != POWER_OFF) count_component(dip, component, true);
  if (bring_up_first && bring_parent_wekeeps_up(dip, canblock) != DEV_OK) return DEV_FAILED;
  if (is_old_style(dip) && component != 0 && level != POWER_OFF && ensure_device_on(dip, canblock) != DEV_OK) {
    return DEV_FAILED;
  }

  pm_component_t& record = dip->devi_pm_components[component];
  if (level != record.pmc_norm_pwr) recount_console(dip, &record);
  record.pmc_flags |= ComponentFlags::changing;
  const int result = power_dev(dip, component, level, old_level, canblock, others);
  record.pmc_flags &= ~ComponentFlags::changing;
  return result;
}

}  // namespace

void count_component(dev_info_t* dip, int component, bool on) {
  dev_info_t* parent = dip->devi_parent;
  if (parent == nullptr) return;
  on = on && parent_counts(dip) && (component == 0 || !is_old_style(dip));
  MutexGuard guard{parent->devi_pm_lock};
  if (std::exchange(dip->devi_pm_components[component].pmc_counted, on) != on) adjust_kids_up(parent, on);
}

void recount_component(dev_info_t* dip, int component) {
  count_component(dip, component, is_managed(dip) && is_on_or_unknown(cur_power(dip, component)));
}

void hold_parent(dev_info_t* dip, PmFlags hold, bool held) {
  ASSERT(mutex_owned(&dip->devi_pm_lock));
  dev_info_t* parent = dip->devi_parent;
  if (parent == nullptr || has_flag(dip, hold) == held) return;
  dip->devi_pm_flags ^= hold;
  MutexGuard guard{parent->devi_pm_lock};
  adjust_kids_up(parent, held);
}

void adjust_not_lowest(int change) {
  if (change == 0) return;
  MutexGuard guard{pm_compcnt_lock};
  if (pm_comps_notlowest == 0) pm_ppm_notify_all_lowest(false);
  pm_comps_notlowest += change;
  ASSERT(pm_comps_notlowest >= 0);
  if (pm_comps_notlowest == 0) pm_ppm_notify_all_lowest(true);
}

void e_pm_set_cur_pwr(dev_info_t* dip, pm_component_t* component, int level) {
  const int index = level == POWER_UNKNOWN ? UNKNOWN_INDEX : power_val_to_index(component, level);
  if (index == UNKNOWN_INDEX && level != POWER_UNKNOWN) {
    panic("pm_set_cur_pwr: level %d not found for device %s@%s\n", level, ddi_binding_name(dip), address_of(dip));
  }
  adjust_not_lowest((index != 0) - (component->pmc_cur_pwr != 0));
  component->pmc_cur_pwr = index;
}

int resume_old_style_driver(dev_info_t* dip) {
  if (devi_attach(dip, DDI_PM_RESUME) != DEV_OK) {
    cmn_err(Severity::warning, "!pm: Can't resume %s@%s", ddi_node_name(dip), address_of(dip));
    return DEV_FAILED;
  }
  change_flags(dip, PmFlags::none, PmFlags::suspended);
  return DEV_OK;
}

int pm_set_power(dev_info_t* dip, int component, int level, int old_level, pm_canblock_t canblock,
                 pm_ppm_devlist_t** others) {
  *others = nullptr;
  const int result = prepare_and_change(dip, component, level, old_level, canblock, others);
  // However far it got, the counts follow the level that the component has now.
  recount_component(dip, component);
  recount_console(dip);
  if (result != DEV_OK) return DEV_FAILED;

  // Whoever bypasses the managing process does not expect to have to tell anybody.
  if (canblock == PM_CANBLOCK_BYPASS) {
    tell_watchers(end_change(dip, component, old_level, std::exchange(*others, nullptr)), canblock);
  }
  return DEV_OK;
}

ChangeNotice end_change(dev_info_t* dip, int component, int old_level, pm_ppm_devlist_t* others) {
  pm_component_t& record = dip->devi_pm_components[component];
  const int level = pm_cur_power(&record);
  const bool lost = has(record.pmc_flags, ComponentFlags::old_level_lost);
  record.pmc_flags &= ~ComponentFlags::old_level_lost;
  return {dip, component, level, lost ? POWER_UNKNOWN : old_level, level != old_level, others};
}

int set_power_and_tell(dev_info_t* dip, int component, int level, pm_canblock_t canblock) {
  const int old_level = cur_power(dip, component);
  pm_ppm_devlist_t* others;
  const int result = pm_set_power(dip, component, level, old_level, canblock, &others);
  // A change that bypassed the managing process has been told of already, if it succeeded.
  if (canblock != PM_CANBLOCK_BYPASS || result != DEV_OK) {
    tell_watchers(end_change(dip, component, old_level, others), canblock);
  }
  return result;
}

bool all_at_normal(const dev_info_t* dip, Shortfall* first) {
  for (int component = 0; has_component(dip, component); component++) {
    *first = {component, dip->devi_pm_components[component].pmc_norm_pwr, cur_power(dip, component)};
    if (first->current < first->normal) return false;
  }
  return true;
}

bool pm_all_at_normal(dev_info_t* dip) {
  Shortfall first;
  return all_at_normal(dip, &first);
}

int pm_all_to_normal(dev_info_t* dip, pm_canblock_t canblock, bool skip_unknown) {
  const PowerLockGuard power{dip};
  if (in_state(dip, PmState::by_process) && canblock != PM_CANBLOCK_BYPASS) {
    cmn_err(Severity::notice, "!pm: could not bring %s@%s to normal power because it is directly managed\n",
            ddi_binding_name(dip), address_of(dip));
    return DEV_FAILED;
  }

  int result = DEV_OK;
  for (int component = 0; has_component(dip, component); component++) {
    const int normal = dip->devi_pm_components[component].pmc_norm_pwr;
    const int current = cur_power(dip, component);
    if (current >= normal || (skip_unknown && current == POWER_UNKNOWN)) continue;
    if (set_power_and_tell(dip, component, normal, canblock) != DEV_OK) result = DEV_FAILED;
  }
  return result;
}
