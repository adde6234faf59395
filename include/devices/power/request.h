// Power requests: the argument of DDI_CTLOPS_POWER, sent to a node's parent or to its platform power manager.
//
// A platform manager is a nexus-like driver that claims nodes, and then makes their power changes and owns their power
// locks. It changes a level by calling pm_power.
#pragma once

#include <devices/nexus.h>
#include <devices/power/power.h>

enum class pm_request_type : int {
  // To the parent.
  PMR_SET_POWER = 1,
  PMR_SUSPEND,
  PMR_RESUME,
  PMR_PRE_SET_POWER,
  PMR_POST_SET_POWER,
  // To the manager, but for the two marked.
  PMR_PPM_SET_POWER,
  PMR_PPM_ATTACH,
  PMR_PPM_DETACH,
  PMR_PPM_POWER_CHANGE_NOTIFY,
  PMR_REPORT_PMCAP,   // parent
  PMR_CHANGED_POWER,  // parent
  PMR_PPM_PRE_PROBE,
  PMR_PPM_POST_PROBE,
  PMR_PPM_PRE_ATTACH,
  PMR_PPM_POST_ATTACH,
  PMR_PPM_PRE_DETACH,
  PMR_PPM_POST_DETACH,
  PMR_PPM_UNMANAGE,
  PMR_PPM_PRE_RESUME,
  PMR_PPM_ALL_LOWEST,
  PMR_PPM_LOCK_POWER,
  PMR_PPM_UNLOCK_POWER,
  PMR_PPM_TRY_LOCK_POWER,  // the result is an int: 1 when taken
  PMR_PPM_INIT_CHILD,
  PMR_PPM_UNINIT_CHILD,
  PMR_PPM_UPDATE_DATA_ONLY,
  PMR_PPM_POWER_LOCK_OWNER,
};
using enum pm_request_type;
static_assert(raw(PMR_PPM_POWER_LOCK_OWNER) == 27);

// What a change does when it meets a device that a process manages.
enum class pm_canblock_t : int { PM_CANBLOCK_BLOCK, PM_CANBLOCK_FAIL, PM_CANBLOCK_BYPASS };
using enum pm_canblock_t;

constexpr int WHOLE_DEVICE = -1;  // as the component of a power lock

// Other devices whose levels a manager changed along with the one asked for. From kmem_new; the framework frees them.
struct pm_ppm_devlist_t {
  dev_info_t* ppd_who;
  int ppd_cmpt;
  int ppd_old_level;
  int ppd_new_level;
  pm_ppm_devlist_t* ppd_next;
};

struct LevelChange {
  dev_info_t* who;
  int cmpt;
  int old_level;
  int new_level;
  int result;  // afterwards
};

struct power_req {
  pm_request_type request_type;
  union {
    struct {
      dev_info_t* who;
      int cmpt;
      int level;
    } set_power_req;
    struct {
      dev_info_t* who;
      ddi_detach_cmd_t cmd;
    } suspend_req;
    struct {
      dev_info_t* who;
      ddi_attach_cmd_t cmd;
    } resume_req;
    LevelChange pre_set_power_req, post_set_power_req, changed_power_req, ppm_notify_level_req;
    struct {
      dev_info_t* who;
      int cmpt;
      int old_level;
      int new_level;
      pm_canblock_t canblock;
      pm_ppm_devlist_t* cookie;  // out
    } ppm_set_power_req;
    struct {
      dev_info_t* who;
      int result;
    } ppm_config_req;
    struct {
      dev_info_t* who;
      int cap;
      int arg;
    } report_pmcap_req;
    struct {
      bool mode;  // every component is now at its lowest level; or one no longer is
    } ppm_all_lowest_req;
    struct {
      dev_info_t* who;
      int cmpt;
    } ppm_lock_power_req;
    struct {
      dev_info_t* who;
      kthread_t* owner;  // out
    } ppm_power_lock_owner_req;
  } req;
};
using power_req_t = power_req;

extern "C" {

// To the parent; each returns its answer.
int ddi_power(dev_info_t* dip, int component, int level);
int e_ddi_suspend(dev_info_t* dip, ddi_detach_cmd_t command);
int e_ddi_resume(dev_info_t* dip, ddi_attach_cmd_t command);
int e_ddi_prepower(dev_info_t* dip, int component, int level, int old_level);
int e_ddi_postpower(dev_info_t* dip, int component, int level, int old_level, int result);
int e_ddi_haschanged(dev_info_t* dip, int component, int level, int old_level, int result);

// For platform managers, of which there may be four.
int pm_register_ppm(bool (*claims)(dev_info_t* dip), dev_info_t* manager);
void pm_ppm_claim(dev_info_t* dip);
bool pm_ppm_claimed(const dev_info_t* dip);
BusControlEntry pm_ctlops;                                // to the manager given first, or without one to the next
BusControlEntry pm_default_ctlops;                        // what is done for a node that nobody claims
int pm_power(dev_info_t* dip, int component, int level);  // calls the driver, and records the new level

// The default power lock, which is of the whole device.
void pm_lock_power_single(dev_info_t* dip);
void pm_unlock_power_single(dev_info_t* dip);
bool pm_try_locking_power_single(dev_info_t* dip);

// For a platform that switches power itself.
extern int (*pm_platform_power)(power_req_t* request);
int ddi_no_platform_power(power_req_t* request);

}  // extern "C"

inline int send_to_parent(dev_info_t* dip, power_req_t request) {
  return ddi_ctlops(dip, dip, DDI_CTLOPS_POWER, &request, nullptr);
}
