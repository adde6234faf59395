// Device power management, as drivers, the device framework and the console see it.
//
// A managed node has components, each with an ascending list of power levels. A periodic scan lowers idle components a
// level at a time; drivers raise them on demand. A node keeps its parent up, and may keep other nodes up too.
//
// Locks, in the order they are taken:
//   pm_dep_rwlock        the recorded dependencies
//   pm_scan_list_rwlock  which nodes are managed, and who keeps whom up; held around every use of a power lock. Readers
//                        may enter it again, as a driver's power entry does: see pm_scan_list_enter
//   power locks          one node's levels; re-entrant. A child's before its parent's, a keeper's before the kept's
//   pm_thresh_rwlock     the recorded thresholds
//   devi_pm_lock         one node's flags, thresholds and counts. A child's before its parent's
//   pm_rsvp_lock         blocked changes; then pm_clone_lock, the watcher lists, and each ring's psce_lock
//   pm_compcnt_lock      the number of components above their lowest level; then ppm_lock
// and, as leaves: devi_pm_busy_lock, pm_noinvol_rwlock, pm_scan_lock, e_pm_power_lock, pm_cfb_lock.
// All are valid as they stand in the image, so the hooks work before pm_init.
//
// Unless said otherwise, an int result is DEV_OK or DEV_FAILED.
#pragma once

#include <devices/driver.h>

enum class DevicePmFlags : uint32_t {
  none = 0,
  // From "pm-hardware-state".
  needs_suspend = 0x1,
  no_suspend = 0x2,
  parental_suspend = 0x4,

  wants_notification = 0x8,  // its power does not follow its children's; it is told of their changes instead
  notify_parent = 0x10,      // its parent wants that
  old_style = 0x20,          // two-level components made by the driver; component 0 off suspends the driver
  has_components = 0x40,
  no_components = 0x80,  // "pm-components" is absent or ill-formed: do not look again
  suspended = 0x100,

  // Where its thresholds came from.
  default_threshold = 0x200,
  device_threshold = 0x400,
  component_thresholds = 0x800,
  nexus_threshold = 0x1000,
  threshold_kind = 0x1e00,

  holds_parent = 0x2000,  // it is not managed, so it counts as on for as long as it is attached
  no_involuntary = 0x4000,
  probe_holds_parent = 0x8000,  // between a probe that found it and the end of its attach
  console = 0x10000,            // the console frame buffer
  record_consulted = 0x20000,   // since it was attached
};
KIVRA_FLAG_SET(DevicePmFlags);

constexpr int POWER_OFF = 0;
constexpr int POWER_UNKNOWN = -1;

// Carries what a hook before a driver's entry point found to the hook after it.
struct pm_ppm_cookie {
  dev_info_t* ppc_dip;
  dev_info_t* ppc_pdip;  // the parent, if its count is to be lowered afterwards
  dev_info_t* ppc_ppm;   // the platform manager that was told
  int ppc_cmd;
};
using pm_ppm_cookie_t = pm_ppm_cookie;

// A disk's own account of its power cycles.
struct pm_scsi_cycles {
  int lifemax;
  int ncycles;
  char svc_date[6];  // four digits of year, two of week
  int flag;          // reserved: 0
};

constexpr int PM_CYCLES_FORMAT = 1;

struct pm_trans_data {
  int format;
  pm_scsi_cycles cycles;
};

enum class CycleAdvice : int { invalid = -1, wait = 0, allowed = 1 };

extern "C" {

// Start-up: pm_init once task queues and threads work.
void pm_init();
void pm_adjust_timestamps();
void pm_cfb_setup();

// Around a driver's probe, attach and detach entries, in pairs.
void pm_pre_probe(dev_info_t* dip, pm_ppm_cookie_t* cookie);
void pm_post_probe(pm_ppm_cookie_t* cookie, int result, bool failed);
void pm_abandon_probe(dev_info_t* dip);  // the node was probed, and is not going to be attached
void pm_pre_attach(dev_info_t* dip, pm_ppm_cookie_t* cookie, ddi_attach_cmd_t command);
void pm_post_attach(pm_ppm_cookie_t* cookie, int result);
void pm_pre_detach(dev_info_t* dip, ddi_detach_cmd_t command, pm_ppm_cookie_t* cookie);
void pm_post_detach(pm_ppm_cookie_t* cookie, int result);

// For nexus drivers.
int pm_init_child(dev_info_t* dip);
int pm_uninit_child(dev_info_t* dip);

void pm_driver_removed(major_t major);

// For drivers.
int pm_busy_component(dev_info_t* dip, int component);
int pm_idle_component(dev_info_t* dip, int component);
int pm_raise_power(dev_info_t* dip, int component, int level);
int pm_lower_power(dev_info_t* dip, int component, int level);  // while detaching
int ddi_dev_is_needed(dev_info_t* dip, int component, int level);
int pm_power_has_changed(dev_info_t* dip, int component, int level);
int pm_get_normal_power(dev_info_t* dip, int component);  // -1 for a component that it lacks
int pm_get_current_power(dev_info_t* dip, int component, int* level);
bool pm_valid_power(dev_info_t* dip, int component, int level);
int e_new_pm_props(dev_info_t* dip);  // the driver has changed its power properties
bool e_ddi_parental_suspend_resume(const dev_info_t* dip);
int e_ddi_suspend(dev_info_t* dip, ddi_detach_cmd_t command);  // by its parent
int e_ddi_resume(dev_info_t* dip, ddi_attach_cmd_t command);
int ddi_removing_power(dev_info_t* dip);
// May the disk be powered off now? If it is to wait, *interval says for how many seconds.
CycleAdvice pm_trans_check(const pm_trans_data* data, time_t* interval);

// For old-style drivers, from attach and detach.
int pm_create_components(dev_info_t* dip, int count);
void pm_destroy_components(dev_info_t* dip);
void pm_set_normal_power(dev_info_t* dip, int component, int level);

// Around output to the console, at any level: each hold is ended by pm_cfb_rele.
bool pm_cfb_check_and_hold();  // true when the frame buffer has to be powered up
void pm_cfb_check_and_powerup();
void pm_cfb_powerup();
void pm_cfb_rele();
void pm_cfb_trigger();  // enter the debugger from a soft interrupt, then end the caller's hold
bool pm_is_cfb(const dev_info_t* dip);

}  // extern "C"
