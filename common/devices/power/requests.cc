// Power requests: those that go to a node's parent, those that go to its platform manager, and what is done in place of
// a manager for the nodes that have none.
#include "private.h"

namespace {

// No slot is emptied again here, so a fifth pm_register_ppm gets DEV_FAILED.
constexpr int MAX_MANAGERS = 4;
// A driver with an older ops table has no devo_power member to look at, so pm_power checks
// devo_rev before it reads that pointer.
constexpr int FIRST_REVISION_WITH_POWER = 2;

struct PlatformManager {
  bool (*ppmc_func)(dev_info_t* dip);  // does it claim the node?
  dev_info_t* ppmc_dip;
};

// Guards the table, and is held while for_each_manager runs its visitor. A manager's ppmc_func, or
// its handling of PMR_PPM_ALL_LOWEST, must therefore not come back to pm_register_ppm,
// pm_ppm_claim or pm_ppm_notify_all_lowest, which would take it again.
kmutex_t ppm_lock;
PlatformManager ppm_callbacks[MAX_MANAGERS];

kmutex_t e_pm_power_lock;  // guards the depths of the default power locks; never held while waiting for one

// Stops at the first for which `visit` answers true.
template <typename Visit>
void for_each_manager(Visit visit) {
  MutexGuard guard{ppm_lock};
  for (const PlatformManager& manager : ppm_callbacks) {
    // enter_manager fills the first free slot, so the entries have no gaps and a null ppmc_func
    // marks the end.
    if (manager.ppmc_func == nullptr || visit(manager)) return;
  }
}

bool enter_manager(const PlatformManager& manager) {
  MutexGuard guard{ppm_lock};
  for (PlatformManager& slot : ppm_callbacks) {
    if (slot.ppmc_func != nullptr) continue;
    slot = manager;
    return true;
  }
  return false;
}

// A node that was managed before its manager came.
void hand_to_manager(dev_info_t* dip) {
  {
    // As the writer, so that nobody takes the power lock from one owner and returns it to another.
    const QuiescentGuard guard{dip};
    if (!is_managed(dip) || pm_ppm_claimed(dip)) return;
    pm_ppm_claim(dip);
  }
  // Still unclaimed means that no manager in the table wanted the node, and there is nobody to
  // inform.
  if (!pm_ppm_claimed(dip)) return;

  // Lock requests are sent to devi_pm_ppm, so from the claim on they reach the new manager. That
  // is why the claim is finished, and its guard gone, before the power lock is asked for.
  const ScanListGuard list;
  const PowerLockGuard power{dip};
  for (int component = 0; has_component(dip, component); component++) {
    const int level = cur_power(dip, component);
    // The manager has no earlier level to compare with, so the old one is given as unknown. With
    // components at 0, unknown and 3 it hears of component 0 going to 0 and component 2 going to
    // 3, and nothing of component 1.
    if (level != POWER_UNKNOWN) notify_level(dip, PMR_PPM_POWER_CHANGE_NOTIFY, component, POWER_UNKNOWN, level);
  }
}

// Returns the depth after the change, so that pm_unlock_power_single can tell from the same step
// whether it was the last.
int change_lock_depth(dev_info_t* dip, int change) {
  MutexGuard guard{e_pm_power_lock};
  return dip->devi_pm_power_lock_ref += change;
}

// Needs no lock: only the current thread can make itself the owner or stop being it, so the answer
// cannot change under the caller.
bool owns_power_lock(const dev_info_t* dip) { return mutex_owner(&dip->devi_pm_power_lock) == curthread; }

// What ask_manager returns is dropped. Only `result` brings something back, and only the try-lock
// request passes one.
void lock_request(pm_request_type type, dev_info_t* dip, int component, int* result = nullptr) {
  power_req_t request{type, {.ppm_lock_power_req = {dip, component}}};
  ask_manager(dip, request, result);
}

}  // namespace

int (*pm_platform_power)(power_req_t*) = ddi_no_platform_power;

int ddi_no_platform_power(power_req_t*) { return DEV_FAILED; }

int ddi_power(dev_info_t* dip, int component, int level) {
  return send_to_parent(dip, {PMR_SET_POWER, {.set_power_req = {dip, component, level}}});
}

int e_ddi_suspend(dev_info_t* dip, ddi_detach_cmd_t command) {
  return send_to_parent(dip, {PMR_SUSPEND, {.suspend_req = {dip, command}}});
}

int e_ddi_resume(dev_info_t* dip, ddi_attach_cmd_t command) {
  return send_to_parent(dip, {PMR_RESUME, {.resume_req = {dip, command}}});
}

// The caller gives the new level before the old, while the request holds the old one first. The
// same goes for the two functions below.
int e_ddi_prepower(dev_info_t* dip, int component, int level, int old_level) {
  return send_to_parent(dip, {PMR_PRE_SET_POWER, {.pre_set_power_req = {dip, component, old_level, level}}});
}

int e_ddi_postpower(dev_info_t* dip, int component, int level, int old_level, int result) {
  return send_to_parent(dip, {PMR_POST_SET_POWER, {.post_set_power_req = {dip, component, old_level, level, result}}});
}

int e_ddi_haschanged(dev_info_t* dip, int component, int level, int old_level, int result) {
  return send_to_parent(dip, {PMR_CHANGED_POWER, {.changed_power_req = {dip, component, old_level, level, result}}});
}

int pm_register_ppm(bool (*claims)(dev_info_t*), dev_info_t* manager) {
  // Entered before the ancestors are offered, since hand_to_manager claims through the table. A
  // manager that was entered earlier is still asked first.
  if (!enter_manager({claims, manager})) return DEV_FAILED;
  // They had to be attached before it could be.
  for (dev_info_t& ancestor : ancestors_of(manager)) hand_to_manager(&ancestor);
  return DEV_OK;
}

// The first manager whose function accepts the node gets it, and a node that has one keeps it. If
// none accepts, devi_pm_ppm stays null and requests for the node go to pm_default_ctlops.
void pm_ppm_claim(dev_info_t* dip) {
  for_each_manager([=](const PlatformManager& manager) {
    if (!pm_ppm_claimed(dip) && manager.ppmc_func(dip)) dip->devi_pm_ppm = manager.ppmc_dip;
    return pm_ppm_claimed(dip);
  });
}

bool pm_ppm_claimed(const dev_info_t* dip) { return dip->devi_pm_ppm != nullptr; }

void pm_ppm_notify_all_lowest(bool all_lowest) {
  for_each_manager([=](const PlatformManager& manager) {
    power_req_t request{PMR_PPM_ALL_LOWEST, {.ppm_all_lowest_req = {all_lowest}}};
    int ignored;
    pm_ctlops(manager.ppmc_dip, manager.ppmc_dip, DDI_CTLOPS_POWER, &request, &ignored);
    // Answering false keeps the walk going, so that every manager hears of it.
    return false;
  });
}

int pm_ctlops(dev_info_t* manager, dev_info_t* dip, ddi_ctl_enum_t op, void* request, void* result) {
  // The default needs no nodes, as it finds the one concerned in the request itself.
  if (manager == nullptr) return pm_default_ctlops(nullptr, nullptr, op, request, result);
  return dip != nullptr ? bus_ops_of(manager).bus_ctl(manager, dip, op, request, result) : DEV_FAILED;
}

int ask_manager(dev_info_t* dip, power_req_t& request, void* result) {
  int ignored;
  return pm_ctlops(dip->devi_pm_ppm, dip, DDI_CTLOPS_POWER, &request, result != nullptr ? result : &ignored);
}

int tell_manager(dev_info_t* manager, dev_info_t* dip, pm_request_type step, int result) {
  // Without a manager there is nobody to inform, which counts as success. `manager` is passed in
  // and not read from the node, unlike in ask_manager.
  if (manager == nullptr) return DEV_OK;
  power_req_t request{step, {.ppm_config_req = {dip, result}}};
  int ignored;
  return pm_ctlops(manager, dip, DDI_CTLOPS_POWER, &request, &ignored);
}

int notify_level(dev_info_t* dip, pm_request_type type, int component, int old_level, int new_level) {
  power_req_t request{type, {.ppm_notify_level_req = {dip, component, old_level, new_level}}};
  return ask_manager(dip, request);
}

int pm_default_ctlops(dev_info_t*, dev_info_t*, ddi_ctl_enum_t op, void* arg, void* result) {
  if (op != DDI_CTLOPS_POWER) return DEV_FAILED;
  // The names refer to the asker's own request, so the old level and the owner written below are
  // found there after the call.
  auto& [type, request] = *static_cast<power_req_t*>(arg);
  switch (type) {
    case PMR_PPM_SET_POWER: {
      auto& change = request.ppm_set_power_req;
      // Read before pm_power, which records the new level once the driver has accepted it.
      change.old_level = cur_power(change.who, change.cmpt);
      return pm_power(change.who, change.cmpt, change.new_level);
    }
    case PMR_PPM_LOCK_POWER: pm_lock_power_single(request.ppm_lock_power_req.who); return DEV_OK;
    case PMR_PPM_UNLOCK_POWER: pm_unlock_power_single(request.ppm_lock_power_req.who); return DEV_OK;
    case PMR_PPM_TRY_LOCK_POWER:
      *static_cast<int*>(result) = pm_try_locking_power_single(request.ppm_lock_power_req.who);
      return DEV_OK;
    case PMR_PPM_POWER_LOCK_OWNER: {
      auto& question = request.ppm_power_lock_owner_req;
      question.owner = mutex_owner(&question.who->devi_pm_power_lock);
      return DEV_OK;
    }
    // These only inform a manager. They succeed here so that a node without one is not held up by
    // them.
    case PMR_PPM_POWER_CHANGE_NOTIFY:
    case PMR_PPM_UPDATE_DATA_ONLY:
    case PMR_PPM_PRE_PROBE:
    case PMR_PPM_POST_PROBE:
    case PMR_PPM_PRE_ATTACH:
    case PMR_PPM_POST_ATTACH:
    case PMR_PPM_PRE_DETACH:
    case PMR_PPM_POST_DETACH:
    case PMR_PPM_UNMANAGE:
    case PMR_PPM_PRE_RESUME:
    case PMR_PPM_INIT_CHILD:
    case PMR_PPM_UNINIT_CHILD: return DEV_OK;
    default: return DEV_FAILED;
  }
}

int pm_power(dev_info_t* dip, int component, int level) {
  const dev_ops* ops = ddi_get_driver(dip);
  if (ops == nullptr || ops->devo_rev < FIRST_REVISION_WITH_POWER || ops->devo_power == nullptr) return DEV_FAILED;
  if (ops->devo_power(dip, component, level) != DEV_OK) return DEV_FAILED;
  // Recorded only after the driver has succeeded; after a failure the previous level stands.
  e_pm_set_cur_pwr(dip, &dip->devi_pm_components[component], level);
  return DEV_OK;
}

void pm_lock_power(dev_info_t* dip, int component) { lock_request(PMR_PPM_LOCK_POWER, dip, component); }

void pm_unlock_power(dev_info_t* dip, int component) { lock_request(PMR_PPM_UNLOCK_POWER, dip, component); }

bool pm_try_locking_power(dev_info_t* dip, int component) {
  // Starts as not taken, so a manager that writes no result counts as a refusal.
  int taken = 0;
  lock_request(PMR_PPM_TRY_LOCK_POWER, dip, component, &taken);
  return taken != 0;
}

// The owner may take it again. Two calls bring the depth to 2, the first unlock leaves 1 and the
// lock held, and the second reaches 0 and releases it.
void pm_lock_power_single(dev_info_t* dip) {
  if (!owns_power_lock(dip)) mutex_enter(&dip->devi_pm_power_lock);
  change_lock_depth(dip, +1);
}

bool pm_try_locking_power_single(dev_info_t* dip) {
  if (!owns_power_lock(dip) && !mutex_tryenter(&dip->devi_pm_power_lock)) return false;
  change_lock_depth(dip, +1);
  return true;
}

// For the owner only. The depth is back at 0 before the mutex is let go, so the next owner starts
// counting from there.
void pm_unlock_power_single(dev_info_t* dip) {
  if (change_lock_depth(dip, -1) == 0) mutex_exit(&dip->devi_pm_power_lock);
}
