// The state of power management, and the operations on it that its pseudo-driver and the checkpoint code use.
// The lock order is in <devices/power/power.h>.
#pragma once

#include <devices/power/request.h>
#include <os/defer/taskq.h>

enum class PmState : uint32_t {
  none = 0,
  direct = 0x1,     // a process manages it, and the scan leaves it alone
  automatic = 0x2,  // the scan manages it
  detaching = 0x4,
  blocking = 0x8,        // a process manages it, and the kernel's changes wait for that process's answer
  was_automatic = 0x10,  // an old-style node, while detaching
  restore = 0x20,        // bring it back to normal power if the detach fails
  by_process = direct | blocking,
};
KIVRA_FLAG_SET(PmState);

enum class ComponentFlags : uint32_t {
  none = 0,
  changing = 0x1,
  old_level_lost = 0x2,  // the driver reported a change of its own in the middle of that
};
KIVRA_FLAG_SET(ComponentFlags);

// Lower devices now, however briefly they have been idle.
enum class IdleDown : uint32_t {
  none = 0,
  all = 0x1,
  defaults = 0x2,  // those with default thresholds
  // Copies for the scan in progress.
  all_this_scan = 0x4,
  defaults_this_scan = 0x8,
  this_scan = 0xc,
};
KIVRA_FLAG_SET(IdleDown);

// Whether a node without "pm-components" may yet get components from its driver.
enum class PmStyle : int { property_only = 0, either = 1 };

constexpr int NEVER = INT32_MAX;  // seconds: as a threshold, or until the next scan
constexpr int UNKNOWN_INDEX = -1;

// A managed node's devi_pm_info. pm_scan_list_rwlock guards it. The arrays keep null entries until they are all null.
struct pm_info {
  PmState pmi_dev_pm_state;
  int pmi_nwekeepup;
  dev_info_t** pmi_wekeepdips;
  taskq_t** pmi_wekeeptqs;  // beside them: the queue of a dependency by property
  int pmi_nkeptupby;
  dev_info_t** pmi_kupbydips;
  int pmi_warned, pmi_loopwarned, pmi_clone;  // the pseudo-driver's
};
using pm_info_t = pm_info;

struct pm_comp {
  const char* pmc_name;
  int pmc_numlevels;
  int* pmc_lvals;   // ascending
  int* pmc_thresh;  // seconds idle after which each level is left for the one below
  const char** pmc_lnames;
  size_t pmc_name_sz;
  char* pmc_lname_buf;
  size_t pmc_lnames_sz;
};
using pm_comp_t = pm_comp;

struct pm_component {
  ComponentFlags pmc_flags;  // under the power lock, like the level
  uint32_t pmc_busycount;    // under devi_pm_busy_lock, like the time stamp
  time_t pmc_timestamp;      // when it became idle; 0 while it is busy
  int pmc_norm_pwr;
  int pmc_cur_pwr;   // an index into pmc_lvals, or UNKNOWN_INDEX
  bool pmc_counted;  // in the parent's devi_pm_kidsupcnt, and under the parent's devi_pm_lock
  pm_comp_t pmc_comp;
};
using pm_component_t = pm_component;

// The managed nodes, oldest first.
struct pm_scan {
  dev_info_t* ps_dip;
  pm_scan* ps_next;
  int ps_clone;
  size_t ps_size;
  char* ps_path;  // behind the record
  // The levels of a node that a process manages, during a checkpoint.
  int ps_levels[2];
  int* ps_lp;
  int ps_saved;  // how many
};
using pm_scan_t = pm_scan;

// Thresholds for a device, which need not be attached: one allocation of ptr_size bytes.
struct pm_pte_t {
  int pte_numthresh;
  int* pte_thresh;  // of each level but the lowest
};

struct pm_thresh_rec {
  char* ptr_physpath;
  pm_thresh_rec* ptr_next;
  int ptr_numcomps;  // 0: the first threshold of the first entry is for the device as a whole
  size_t ptr_size;
  pm_pte_t* ptr_entries;
};
using pm_thresh_rec_t = pm_thresh_rec;

// A dependency between devices, which need not be attached. The two strings follow the record.
struct pm_dep_rec {
  char* pdr_keeper;
  char* pdr_kept;  // a path; or the name of a property, for every device that has it
  pm_dep_rec* pdr_next;
  size_t pdr_size;
  major_t pdr_major;  // of a kept path; the pseudo-driver has a hold on it
  bool pdr_isprop;
  bool pdr_satisfied;  // under pm_scan_list_rwlock
};
using pm_pdr_t = pm_dep_rec;

extern "C" {

extern krwlock_t pm_dep_rwlock;
extern krwlock_t pm_scan_list_rwlock;
extern pm_scan_t* pm_scan_list;

// The only way into pm_scan_list_rwlock. A waiting writer does not hold readers back, so a reader may enter again, and
// may wait for a driver that is itself about to enter.
void pm_scan_list_enter(RwMode mode);
void pm_scan_list_exit();

// Under pm_scan_lock.
extern kmutex_t pm_scan_lock;
extern int autopm_enabled;  // scan the new-style devices
extern int bcpm_enabled;    // the number of old-style devices under automatic management
extern IdleDown pm_idle_down;

extern int pm_min_scan;  // seconds
extern int pm_system_idle_threshold;
extern int pm_default_idle_threshold;
extern int pm_default_nexus_threshold;
extern int pm_comps_notlowest;
extern int pm_processes_stopped;
extern int pm_powering_down;

void pm_rescan();  // asks for a scan soon
bool pm_has_children(const dev_info_t* dip);
dev_info_t* pm_name_to_dip(const char* name, bool tree_only, bool hold_driver);

// Starting and ending management; these take the locks they need.
int pm_start(dev_info_t* dip);  // 0 or EINVAL, like the next
int e_pm_manage(dev_info_t* dip, PmStyle style);
void e_pm_props(dev_info_t* dip);
void pm_stop(dev_info_t* dip);

// With a ManagementGuard.
int pm_unmanage(dev_info_t* dip);
void pm_rem_info(dev_info_t* dip);
bool pm_enqueue_scan(dev_info_t* dip);  // both say whether it was listed
bool pm_dequeue_scan(dev_info_t* dip);
void pm_set_pm_info(dev_info_t* dip, pm_info_t* info);

// The rest of this group with pm_scan_list_rwlock held.
void pm_walk_devs(pm_scan_t* list, void (*visit)(dev_info_t* dip));
void pm_lock_power(dev_info_t* dip, int component);
void pm_unlock_power(dev_info_t* dip, int component);
bool pm_try_locking_power(dev_info_t* dip, int component);
// With the power lock too. While it waits for a process, it lets go of the list's lock.
int pm_set_power(dev_info_t* dip, int component, int level, int old_level, pm_canblock_t canblock,
                 pm_ppm_devlist_t** others);
int pm_all_to_normal(dev_info_t* dip, pm_canblock_t canblock, bool skip_unknown);  // takes the power lock itself
bool pm_all_at_normal(dev_info_t* dip);
void e_pm_set_cur_pwr(dev_info_t* dip, pm_component_t* component, int level);

int pm_cur_power(const pm_component_t* component);
bool e_pm_valid_power(const pm_component_t* component, int level);
int power_val_to_index(const pm_component_t* component, int level);
void pm_get_timestamps(dev_info_t* dip, time_t* stamps);
int pm_get_norm_pwrs(dev_info_t* dip, int** levels, size_t* size);  // the caller frees them

// Thresholds. A record becomes the list's.
void pm_set_device_threshold(dev_info_t* dip, int threshold, DevicePmFlags kind);  // devi_pm_lock held
void pm_all_to_default_thresholds();
int pm_current_threshold(dev_info_t* dip, int component, int* threshold);
bool pm_valid_thresh(dev_info_t* dip, const pm_thresh_rec_t* record);
void pm_apply_recorded_thresh(dev_info_t* dip, const pm_thresh_rec_t* record);
bool pm_thresh_specd(dev_info_t* dip);  // applies the record of its path, if there is one
void pm_record_thresh(pm_thresh_rec_t* record);
void pm_unrecord_threshold(const char* path);
void pm_discard_thresholds();

// Dependencies. The first says whether the pair was recorded already.
extern pm_pdr_t* pm_dep_head;
extern int pm_unresolved_deps, pm_prop_deps;
bool pm_record_keeper(const char* kept, const char* keeper, major_t major, bool by_property);
void pm_discard_dependencies();
bool pm_keeper_is_up(const dev_info_t* dip);  // list's lock held
// With a ManagementGuard. Each returns how many dependencies it has set.
int pm_keeper(dev_info_t* dip);
int pm_kept(dev_info_t* dip);
int pm_apply_recorded_dep(dev_info_t* keeper, pm_pdr_t* record);
int pm_set_keeping(dev_info_t* keeper, dev_info_t* kept, bool by_property);
void pm_free_keeps(dev_info_t* dip);

// Devices that must not lose power unasked.
bool pm_noinvol(const dev_info_t* dip);
bool pm_noinvol_detached(const char* path);
major_t pm_path_to_major(const char* path);

// Around a checkpoint.
void pm_save_direct_levels();
void pm_restore_direct_levels();
bool pm_reattach_noinvol();  // on success, modules cannot be unloaded until the next
void pm_reattach_noinvol_fini();

}  // extern "C"

// Holds pm_scan_list_rwlock for a scope, unless this thread is its writer already.
class [[nodiscard]] ScanListGuard : Immovable {
 public:
  explicit ScanListGuard(RwMode mode = RwMode::reader) : entered_{!rw_write_held(&pm_scan_list_rwlock)} {
    if (entered_) pm_scan_list_enter(mode);
  }
  ~ScanListGuard() {
    if (entered_) pm_scan_list_exit();
  }

 private:
  bool entered_;
};

// What it takes to change which nodes are managed, or who keeps whom up.
class [[nodiscard]] ManagementGuard {
  ReadGuard records_{pm_dep_rwlock};
  ScanListGuard list_{RwMode::writer};
};

class [[nodiscard]] PowerLockGuard : Immovable {
 public:
  explicit PowerLockGuard(dev_info_t* dip, int component = WHOLE_DEVICE) : dip_{dip}, component_{component} {
    pm_lock_power(dip, component);
  }
  ~PowerLockGuard() { pm_unlock_power(dip_, component_); }

 private:
  dev_info_t* dip_;
  int component_;
};
