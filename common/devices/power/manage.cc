// Starting and ending the management of a node.
//
// An attached node that is not managed cannot say when it is off, so it keeps its parent up for as long as it stays.
#include <os/time/clock.h>

#include "private.h"

namespace {

bool has_property(dev_info_t* dip, const char* name) {
  return ddi_prop_exists(ANY_DEVICE, dip, PropFlags::this_node, name);
}

PmFlags hardware_state(dev_info_t* dip) {
  constexpr char PROPERTY[] = "pm-hardware-state";
  char* value;
  if (ddi_prop_lookup_string(ANY_DEVICE, dip, PropFlags::this_node, PROPERTY, &value) != PropResult::ok) {
    return PmFlags::none;
  }
  const ScopeExit free_value{[=] { ddi_prop_free(value); }};
  if (strings_equal(value, "needs-suspend-resume")) return PmFlags::needs_suspend;
  if (strings_equal(value, "no-suspend-resume")) return PmFlags::no_suspend;
  if (strings_equal(value, "parental-suspend-resume")) return PmFlags::parental_suspend;
  cmn_err(Severity::notice, "!device %s@%s has unrecognized %s property value '%s'", ddi_binding_name(dip),
          address_of(dip), PROPERTY, value);
  return PmFlags::none;
}

// Returns whether the node can be managed. Either way it keeps its parent up until it is.
bool prepare(dev_info_t* dip, PmStyle style) {
  MutexGuard guard{dip->devi_pm_lock};
  if (is_managed(dip)) return true;
  if (parent_counts(dip)) hold_parent(dip, PmFlags::holds_parent, true);
  return pm_premanage(dip, style);
}

void begin_management(dev_info_t* dip) {
  auto* info = kmem_new<pm_info_t>();
  // An old-style device waits until the pseudo-driver asks.
  if (!is_old_style(dip)) info->pmi_dev_pm_state = PmState::automatic;
  MutexGuard guard{dip->devi_pm_lock};
  pm_set_pm_info(dip, info);
  for (int component = 0; has_component(dip, component); component++) recount_component(dip, component);
  hold_parent(dip, PmFlags::holds_parent, false);
}

// Not even a detach that fails brings it back.
void leave_scan(dev_info_t* dip) {
  if (is_old_style(dip) && in_state(dip, PmState::automatic)) count_old_style_device(-1);
  dip->devi_pm_info->pmi_dev_pm_state &= ~(PmState::automatic | PmState::detaching | PmState::was_automatic);
  pm_dequeue_scan(dip);
}

// Also forgets that it had none.
void destroy_components(dev_info_t* dip) {
  MutexGuard guard{dip->devi_pm_lock};
  e_pm_destroy_components(dip);
}

int unmanage_and_destroy(dev_info_t* dip) {
  if (!is_managed(dip)) {
    destroy_components(dip);
    return DEV_OK;
  }
  const QuiescentGuard guard{dip};
  if (pm_unmanage(dip) != DEV_OK) return DEV_FAILED;
  destroy_components(dip);
  return DEV_OK;
}

}  // namespace

// With the list's readers gone, a power lock can be held only by a thread that is waiting for a process.
QuiescentGuard::QuiescentGuard(dev_info_t* dip) {
  while (!pm_try_locking_power(dip, WHOLE_DEVICE)) {
    pm_scan_list_exit();
    delay(1);
    pm_scan_list_enter(RwMode::writer);
  }
  pm_unlock_power(dip, WHOLE_DEVICE);
}

void pm_set_pm_info(dev_info_t* dip, pm_info_t* info) { dip->devi_pm_info = info; }

void e_pm_props(dev_info_t* dip) {
  PmFlags flags = hardware_state(dip);
  if (has_property(dip, "pm-want-child-notification?")) flags |= PmFlags::wants_notification;
  if (has_property(dip, "no-involuntary-power-cycles")) flags |= PmFlags::no_involuntary;
  if (dip->devi_parent != nullptr && !parent_counts(dip)) flags |= PmFlags::notify_parent;
  change_flags(dip, flags);
}

bool e_ddi_parental_suspend_resume(const dev_info_t* dip) { return has_flag(dip, PmFlags::parental_suspend); }

int e_pm_manage(dev_info_t* dip, PmStyle style) {
  if (!prepare(dip, style)) return EINVAL;  // most nodes, and without the global locks

  const ManagementGuard guard;
  if (is_managed(dip)) return 0;
  begin_management(dip);
  pm_thresh_specd(dip);
  pm_enqueue_scan(dip);
  pm_keeper(dip);
  pm_kept(dip);
  if (!is_old_style(dip)) pm_rescan();
  return 0;
}

int pm_start(dev_info_t* dip) {
  e_pm_props(dip);
  pm_noinvol_specd(dip);
  return e_pm_manage(dip, PmStyle::either);
}

int pm_unmanage(dev_info_t* dip) {
  const int result = tell_manager(dip->devi_pm_ppm, dip, PMR_PPM_UNMANAGE);
  if (result == DEV_OK) pm_rem_info(dip);
  return result;
}

void pm_rem_info(dev_info_t* dip) {
  leave_scan(dip);
  pm_free_keeps(dip);
  MutexGuard guard{dip->devi_pm_lock};
  for (int component = 0; has_component(dip, component); component++) count_component(dip, component, false);
  // A process that manages it still needs to find it so.
  if (!in_state(dip, PmState::by_process)) kmem_delete(std::exchange(dip->devi_pm_info, nullptr));
}

void pm_stop(dev_info_t* dip) {
  unmanage_and_destroy(dip);
  MutexGuard guard{dip->devi_pm_lock};
  hold_parent(dip, PmFlags::holds_parent, false);
}

int e_new_pm_props(dev_info_t* dip) {
  const bool retry = is_managed(dip) || has_flag(dip, PmFlags::no_components);
  if (retry && has_property(dip, "pm-components")) {
    {
      MutexGuard guard{dip->devi_pm_lock};  // the device stays on while it is not managed
      if (parent_counts(dip)) hold_parent(dip, PmFlags::holds_parent, true);
    }
    const bool stopped = unmanage_and_destroy(dip) == DEV_OK && !is_managed(dip);
    if (!stopped) {
      MutexGuard guard{dip->devi_pm_lock};
      hold_parent(dip, PmFlags::holds_parent, false);
    }
    if (!stopped || e_pm_manage(dip, PmStyle::property_only) != 0) return DEV_FAILED;
  }
  e_pm_props(dip);
  return DEV_OK;
}

void pm_destroy_components(dev_info_t* dip) {
  if (!is_old_style(dip)) return;
  const QuiescentGuard guard{dip};
  if (is_managed(dip)) leave_scan(dip);
  destroy_components(dip);
}
