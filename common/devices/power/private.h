// What the files of power management share. The lock order is in <devices/power/power.h>.
#pragma once

#include <devices/power/control.h>
#include <devices/power/watch.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/ranges.h>

#include <span>

using PmFlags = DevicePmFlags;

inline bool has_flag(const dev_info_t* dip, PmFlags flags) { return has(dip->devi_pm_flags, flags); }
inline bool is_old_style(const dev_info_t* dip) { return has_flag(dip, PmFlags::old_style); }
inline bool is_managed(const dev_info_t* dip) { return dip != nullptr && dip->devi_pm_info != nullptr; }

inline bool in_state(const dev_info_t* dip, PmState state) {
  return is_managed(dip) && has(dip->devi_pm_info->pmi_dev_pm_state, state);
}

// Whether a change of the device has to wait for the process that manages it.
inline bool must_ask_process(const dev_info_t* dip) {
  return in_state(dip, PmState::blocking) && !pm_processes_stopped;
}

inline void change_flags(dev_info_t* dip, PmFlags set, PmFlags clear = PmFlags::none) {
  MutexGuard guard{dip->devi_pm_lock};
  dip->devi_pm_flags = (dip->devi_pm_flags & ~clear) | set;
}

inline std::span<pm_component_t> components_of(const dev_info_t* dip) {
  return {dip->devi_pm_components, static_cast<size_t>(dip->devi_pm_num_components)};
}

inline bool has_component(const dev_info_t* dip, int component) {
  return component >= 0 && component < dip->devi_pm_num_components;
}

inline int cur_power(const dev_info_t* dip, int component) { return pm_cur_power(&dip->devi_pm_components[component]); }

// For messages.
inline const char* address_of(const dev_info_t* dip) { return dip->devi_addr != nullptr ? dip->devi_addr : ""; }

inline auto managed_nodes() { return chain<&pm_scan_t::ps_next>(pm_scan_list); }
inline auto ancestors_of(const dev_info_t* dip) { return chain<&dev_info_t::devi_parent>(dip->devi_parent); }

// Both have null entries.
inline std::span<dev_info_t*> kept_by(const dev_info_t* keeper) {
  return {keeper->devi_pm_info->pmi_wekeepdips, static_cast<size_t>(keeper->devi_pm_info->pmi_nwekeepup)};
}
inline std::span<dev_info_t*> keepers_of(const dev_info_t* kept) {
  return {kept->devi_pm_info->pmi_kupbydips, static_cast<size_t>(kept->devi_pm_info->pmi_nkeptupby)};
}

// ---- Counts (change.cc)

// Whether the node's power is reflected in its parent's devi_pm_kidsupcnt.
inline bool parent_counts(const dev_info_t* dip) {
  return dip->devi_parent != nullptr && !has_flag(dip->devi_parent, PmFlags::wants_notification);
}

// Every contribution to a parent's count is recorded where it comes from, so each is taken back exactly once.
void count_component(dev_info_t* dip, int component, bool on);
void recount_component(dev_info_t* dip, int component);  // by its level
// `hold` is one of the two flags that stand for one. The node's devi_pm_lock is held.
void hold_parent(dev_info_t* dip, PmFlags hold, bool held);

extern "C" kmutex_t pm_compcnt_lock;
void adjust_not_lowest(int change);

// ---- Changes (change.cc)

// What the watchers are to hear of a change once pm_set_power has ended.
struct ChangeNotice {
  dev_info_t* dip;
  int component;
  int new_level;
  int old_level;  // unknown if the driver reported a level of its own in the middle of the change
  bool moved;
  pm_ppm_devlist_t* others;  // further devices that the platform manager changed with it
};

// Under the power lock, which the caller may then let go before it tells the watchers. Clears the mark of a level that
// the driver reported in the middle of the change, as it has been reported.
ChangeNotice end_change(dev_info_t* dip, int component, int old_level, pm_ppm_devlist_t* others);

// pm_set_power from the component's current level, and the watchers told of what came of it. With the list's lock and
// the power lock.
int set_power_and_tell(dev_info_t* dip, int component, int level, pm_canblock_t canblock);

struct Shortfall {
  int component;
  int normal;
  int current;
};
// False if a component is below its normal power, and then which is the first.
bool all_at_normal(const dev_info_t* dip, Shortfall* first);

int resume_old_style_driver(dev_info_t* dip);

// ---- Requests (requests.cc)

// To the node's manager, or the default.
int ask_manager(dev_info_t* dip, power_req_t& request, void* result = nullptr);
// A step in the node's life, to `manager` if that is not null.
int tell_manager(dev_info_t* manager, dev_info_t* dip, pm_request_type step, int result = DEV_OK);
int notify_level(dev_info_t* dip, pm_request_type type, int component, int old_level, int new_level);
void pm_ppm_notify_all_lowest(bool all_lowest);

// ---- The scan (scan.cc)

int cur_threshold(const dev_info_t* dip, int component);
bool idle_down_applies(const dev_info_t* dip);
void count_old_style_device(int change);  // in bcpm_enabled
void create_scan_queue();
void suspend_scans();
void resume_scans();

// ---- Components (components.cc); devi_pm_lock held

bool pm_premanage(dev_info_t* dip, PmStyle style);
void e_pm_destroy_components(dev_info_t* dip);

// ---- Management (manage.cc)

// A ManagementGuard under which nobody is in the middle of changing the node's power.
class [[nodiscard]] QuiescentGuard : ManagementGuard {
 public:
  explicit QuiescentGuard(dev_info_t* dip);
};

// ---- Dependencies (dependencies.cc)

int bring_wekeeps_up(dev_info_t* keeper, pm_canblock_t canblock);
[[noreturn]] void pm_reaper();
bool pm_tqcprsync_callb(void* arg, int code);

// ---- Watchers (watchers.cc)

// Tells them, if there are any, of a change that moved the level and of the others that came with it; frees those in
// any case. Needs no power lock.
void tell_watchers(const ChangeNotice& notice, pm_canblock_t canblock);

// ---- The console (console.cc)

// Brings pm_cfb_comps_off up to date, if this is the console. `leaving` is about to go from its normal power.
void recount_console(const dev_info_t* dip, const pm_component_t* leaving = nullptr);
void set_console_node(dev_info_t* dip);
void console_detaching();
void console_detach_ended(bool detached);

// ---- Involuntary power-off (involuntary.cc)

bool pm_all_components_off(const dev_info_t* dip);
void pm_noinvol_specd(dev_info_t* dip);
void pm_record_invol(dev_info_t* dip);
void pm_record_invol_path(const char* path, PmFlags flags, uint32_t noinvolpm, uint32_t volpmd, bool wasvolpmd,
                          major_t major);
// Adds to the two counts of a node, which may be null, and of all above it.
void adjust_involuntary_counts(dev_info_t* lowest, int noinvolpm, int volpmd);
void end_voluntary_off(dev_info_t* dip);

// Cuts off the last component of a path. False if there is none left.
inline bool cut_last_component(char* path) {
  char* slash = strrchr(path, '/');
  if (slash != nullptr) *slash = '\0';
  return slash != nullptr;
}

// The attached node of a path, which may have been cut down to nothing: that is the root.
inline dev_info_t* attached_node(const char* path) {
  return path[0] == '\0' ? ddi_root_node() : pm_name_to_dip(path, true, false);
}
