// Starting power management, and what it does at a checkpoint, a panic and a halt.
#include <kplt/dispatch.h>
#include <kplt/power.h>
#include <kplt/time.h>
#include <os/defer/callb.h>
#include <os/proc/proc.h>
#include <os/thread/lifecycle.h>

#include "private.h"

// Starts power management and registers what runs at a checkpoint, a panic and a halt. Around a
// checkpoint, scans are suspended, and idle times are restarted before they resume. Separately,
// pm_save_direct_levels records the levels of devices that processes manage and sets this flag,
// and pm_restore_direct_levels puts the levels back and clears it. While it is set, a change in a
// child is not refused on the ground that a process manages its parent.
int pm_processes_stopped;

namespace {

// Gives the components that `select` picks the present as the start of their idleness.
template <typename Select>
void restamp_components(Select select) {
  // The list is held for the whole walk and each busy lock is taken inside it, so a thread that
  // holds a busy lock must not ask for the list.
  const ScanListGuard list;
  for (const pm_scan_t& entry : managed_nodes()) {
    MutexGuard guard{entry.ps_dip->devi_pm_busy_lock};
    for (pm_component_t& component : components_of(entry.ps_dip)) {
      if (select(component)) component.pmc_timestamp = gethrestime_sec();
    }
  }
}

// The time that the machine was away does not count as idleness.
void pm_reset_timestamps() {
  // A stamp of 0 stands for busy and has to stay; a time in its place would make the component
  // look idle.
  restamp_components([](const pm_component_t& component) { return component.pmc_timestamp != 0; });
}

bool pm_cpr_callb(void*, int code) {
  if (code == CALLB_CHECKPOINT) {
    suspend_scans();
  } else {
    // Comes before the scans resume, or the first one would count the time away as idleness and
    // could lower devices in use.
    pm_reset_timestamps();
    resume_scans();
  }
  return true;
}

bool pm_panic_callb(void*, int) {
  pm_cfb_check_and_powerup();
  return true;
}

bool pm_halt_callb(void*, int) { return true; }

void load_platform_managers() {
  for (const char* const* name = platform_pm_module_list; *name != nullptr; name++) {
    const major_t major = ddi_name_to_major(*name);
    // The hold is not released here, so the driver stays loaded. A missing one costs a warning,
    // and the rest are still tried.
    if (major != NO_MAJOR && ddi_hold_installed_driver(major) != nullptr) continue;
    cmn_err(Severity::warning, "!cannot load platform pm driver %s\n", *name);
  }
}

// Relies on ps_lp and ps_saved, so save_levels sets both before it stores the first level.
std::span<int> saved_levels(pm_scan_t& entry) {
  return {entry.ps_lp != nullptr ? entry.ps_lp : entry.ps_levels, static_cast<size_t>(entry.ps_saved)};
}

void save_levels(pm_scan_t& entry) {
  const size_t count = components_of(entry.ps_dip).size();
  if (count > count_of(entry.ps_levels)) entry.ps_lp = kmem_new_array<int>(count);
  entry.ps_saved = count;
  for (size_t component = 0; component < count; component++)
    saved_levels(entry)[component] = cur_power(entry.ps_dip, component);
}

// An entry that was not saved has ps_saved at 0, so neither loop nor release does anything for it.
void restore_levels(pm_scan_t& entry) {
  dev_info_t* dip = entry.ps_dip;
  for (int component = entry.ps_saved - 1; component >= 0; component--) {
    const int level = saved_levels(entry)[component];
    // Held from the comparison to the end of the change, so the level cannot move in between.
    const PowerLockGuard power{dip, component};
    // An unknown level cannot be requested, so such a component stays as it is.
    if (level == POWER_UNKNOWN || level == cur_power(dip, component)) continue;
    // Bypassing is needed because the managing processes are still stopped and could not answer.
    if (set_power_and_tell(dip, component, level, PM_CANBLOCK_BYPASS) == DEV_OK) continue;
    cmn_err(Severity::warning,
            "cpr: unable to restore power level of component %d of directly power manged device %s@%s to %d", component,
            ddi_binding_name(dip), address_of(dip), level);
  }
  // ps_saved is the length that was allocated, so it is cleared only afterwards. The pointer
  // becomes null, so that the next save starts again with the built-in array.
  if (entry.ps_lp != nullptr) kmem_delete_array(std::exchange(entry.ps_lp, nullptr), entry.ps_saved);
  entry.ps_saved = 0;
}

}  // namespace

void pm_init() {
  pm_system_idle_threshold = pm_default_idle_threshold;
  create_scan_queue();
  callb_add(pm_cpr_callb, nullptr, CallbClass::power, "pm_cpr");
  callb_add(pm_tqcprsync_callb, nullptr, CallbClass::power_tasks, "pm_tqcprsync");
  callb_add(pm_panic_callb, nullptr, CallbClass::panic, "pm_panic");
  callb_add(pm_halt_callb, nullptr, CallbClass::halt, "pm_halt");
  if (thread_create(nullptr, 0, pm_reaper, nullptr, 0, &p0, ThreadState::runnable, minclsyspri) == nullptr) {
    panic("pm_init: thread_create failed");
  }
  load_platform_managers();
}

// Components made before the clock was set were stamped 0, which reads as busy.
void pm_adjust_timestamps() {
  // A component with a busy count is left out, since its 0 is right.
  restamp_components([](const pm_component_t& it) { return it.pmc_busycount == 0 && it.pmc_timestamp == 0; });
}

// While their processes are stopped, the kernel changes these devices without asking.
void pm_save_direct_levels() {
  // Set before any request is released, so that one let go by pm_proceed already finds the
  // processes marked as stopped.
  pm_processes_stopped = 1;
  const ScanListGuard list;
  for (pm_scan_t& entry : managed_nodes()) {
    if (!in_state(entry.ps_dip, PmState::by_process) || is_old_style(entry.ps_dip)) continue;
    // Levels are recorded before the release, because a released request may go on to change them.
    save_levels(entry);
    pm_proceed(entry.ps_dip, ProceedCommand::release, WHOLE_DEVICE, POWER_UNKNOWN);
  }
}

void pm_restore_direct_levels() {
  // Without a save before it, there is nothing to restore.
  if (!pm_processes_stopped) return;
  const ScanListGuard list;
  for (pm_scan_t& entry : managed_nodes()) restore_levels(entry);
  // Cleared last, so the whole restoration still runs under the rules for stopped processes.
  pm_processes_stopped = 0;
}
