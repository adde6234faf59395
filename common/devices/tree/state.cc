// The node state machine: one step forward and one back for each state, and attaching a node on demand.
//
// A step that fails leaves the node as it found it. Nothing here guards devi_node_state: the caller owns the busy
// marker of the node's driver, or the tree-change semaphore. Only linking and binding need neither; those two steps
// set the new state themselves, before they put the node where other threads will find it and take it further.
#include <devices/instance.h>
#include <devices/nexus.h>
#include <devices/power/power.h>
#include <fs/specfs.h>
#include <modules/modctl.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>

#include "../framework.h"

krwlock_t devinfo_tree_lock;
int identify_9e = 1;  // call a driver's identify entry before its probe

namespace {

// The multipath nexus comes before the buses whose devices it gathers.
bool goes_first(const dev_info_t* dip) { return strings_equal(ddi_binding_name(dip), "scsi_vhci"); }

int link_node(dev_info_t* dip) {
  dev_info_t* parent = ddi_get_parent(dip);
  if (in_state(parent, DeviceState::offline)) set_device_state(dip, DeviceState::offline | DeviceState::report);
  MutexGuard guard{binding_lock};  // or it might be bound before it has become an orphan
  i_ddi_set_node_state(dip, DS_LINKED);
  {
    WriteGuard tree{devinfo_tree_lock};
    dev_info_t** link = &parent->devi_child;
    if (!goes_first(dip)) {
      while (*link != nullptr) link = &(*link)->devi_sibling;
    }
    dip->devi_sibling = *link;
    *link = dip;
  }
  if (ndi_dev_is_persistent_node(dip)) add_to_dn_list(&orphanlist, dip);
  return DEV_OK;
}

// devi_sibling stays, for a walk under the tree-change semaphore that has just reached this node.
int unlink_node(dev_info_t* dip) {
  {
    WriteGuard guard{devinfo_tree_lock};
    unlink_from_chain<&dev_info::devi_sibling>(dip->devi_parent->devi_child, dip);
  }
  if (ndi_dev_is_persistent_node(dip)) remove_from_dn_list(&orphanlist, dip);
  return DEV_OK;
}

bool can_have_children(const dev_info_t* dip) {
  const dev_ops* ops = ddi_get_driver(dip);
  return ops != nullptr && is_nexus(ops) && ops->devo_bus_ops->bus_ctl != nullptr;
}

int tell_parent(dev_info_t* dip, ddi_ctl_enum_t op) {
  dev_info_t* parent = ddi_get_parent(dip);
  return bus_ops_of(parent).bus_ctl(parent, parent, op, dip, nullptr);
}

// Gives back what an initialised node holds: its parent, and its driver's global properties.
void release_initialized(dev_info_t* dip) {
  ndi_rele_devi(ddi_get_parent(dip));
  remove_global_props(dip);
}

// The instance number of the duplicate's path is its sibling's, and stays.
void refuse_duplicate(dev_info_t* dip) {
  dip->devi_instance = NO_INSTANCE;
  tell_parent(dip, DDI_CTLOPS_UNINITCHILD);
  release_initialized(dip);
  if (ddi_get_name_addr(dip) != nullptr) ddi_set_name_addr(dip, nullptr);
  cmn_err(Severity::plain, "?duplicate device node %s\n", NodePath{dip}.text());
}

// The caller holds the node's driver and owns its busy marker.
bool attach_if_needed(dev_info_t* dip) {
  return ddi_get_driver(dip) != nullptr || (impl_initnode(dip) == DEV_OK && impl_initdev(dip) == DEV_OK);
}

bool attach_and_hold(dev_info_t* parent) {
  const major_t major = parent->devi_major;
  if (major == NO_MAJOR || mod_hold_dev_by_major(major) == nullptr) return false;
  ScopeExit release{[=] { mod_rele_dev_by_major(major); }};

  DriverListGuard list{major};  // nobody detaches it between the attach and the hold
  if (!attach_if_needed(parent)) return false;
  ndi_hold_devi(parent);
  return true;
}

int init_node(dev_info_t* dip) {
  dev_info_t* parent = ddi_get_parent(dip);
  if (!attach_and_hold(parent)) return DEV_FAILED;
  if (!can_have_children(parent)) {
    ndi_rele_devi(parent);
    return DEV_FAILED;
  }

  add_global_props(dip);
  if (const int result = tell_parent(dip, DDI_CTLOPS_INITCHILD); result != DEV_OK) {
    release_initialized(dip);
    ddi_set_name_addr(dip, nullptr);
    return result;
  }
  if (find_duplicate_child(parent, dip) != nullptr) {
    refuse_duplicate(dip);
    return DEV_FAILED;
  }
  dip->devi_instance = e_ddi_assign_instance(dip);
  ddi_optimize_dtree(dip);
  return DEV_OK;
}

int uninit_node(dev_info_t* dip) {
  if (dip == ddi_root_node() || !can_have_children(ddi_get_parent(dip))) return DEV_FAILED;

  e_ddi_free_instance(dip);
  const int instance = std::exchange(dip->devi_instance, NO_INSTANCE);
  if (const int result = tell_parent(dip, DDI_CTLOPS_UNINITCHILD); result != DEV_OK) {
    dip->devi_instance = instance;  // a pseudo device has its number from nowhere else
    dip->devi_instance = e_ddi_assign_instance(dip);
    return result;
  }
  release_initialized(dip);
  return DEV_OK;
}

int probe_node(dev_info_t* dip) {
  dev_ops* ops = ndi_hold_driver(dip);
  if (ops == nullptr) return DEV_FAILED;
  const bool leaf = !is_nexus(ops);

  ddi_set_driver(dip, ops);
  if (identify_9e != 0) devi_identify(dip);
  const int answer = devi_probe(dip);
  ddi_set_driver(dip, nullptr);
  ndi_rele_driver(dip);

  // A leaf that is absent today, a disk that is switched off say, keeps its number for the day it is not.
  const bool found = answer == PROBE_FOUND || answer == PROBE_NOT_NEEDED;
  if (found || leaf) e_ddi_keep_instance(dip);
  return found ? DEV_OK : DEV_FAILED;
}

int unprobe_node(dev_info_t* dip) {
  pm_abandon_probe(dip);
  return DEV_OK;
}

// Takes away what a driver leaves on a node that it is no longer attached to.
void forget_driver(dev_info_t* dip) {
  {
    MutexGuard guard{dacf_lock};
    dacf_clr_rsrvs(dip, DACF_OPID_POSTATTACH);
    dacf_clr_rsrvs(dip, DACF_OPID_PREDETACH);
  }
  ddi_remove_minor_node(dip, nullptr);
  ddi_set_driver(dip, nullptr);
}

int attach_node(dev_info_t* dip) {
  if (ddi_get_driver(dip) != nullptr) return DEV_FAILED;
  dev_ops* ops = ndi_hold_driver(dip);
  if (ops == nullptr) {
    cmn_err(Severity::warning, "attach_node: no driver for major %d", dip->devi_major);
    return DEV_FAILED;
  }
  ScopeExit release{[=] { ndi_rele_driver(dip); }};

  ddi_set_driver(dip, ops);
  set_device_state(dip, DeviceState::attaching);
  const int result = devi_attach(dip, DDI_ATTACH);
  clear_device_state(dip, DeviceState::attaching);
  if (result != DEV_OK) {
    forget_driver(dip);
    return DEV_FAILED;
  }
  // Before the hold goes: this mark is what keeps the driver from being unloaded under the node.
  change_driver_flags(dip->devi_major, DevnameFlags::attached, DevnameFlags::none);
  return DEV_OK;
}

int detach_node(dev_info_t* dip, ConfigFlags flags) {
  if (read_once(dip->devi_ref) != 0) return DEV_FAILED;
  const DeviceUse use = devi_stillreferenced(dip);
  if (use == DeviceUse::referenced || (use == DeviceUse::unknown && !has(flags, ConfigFlags::force))) return DEV_FAILED;

  set_device_state(dip, DeviceState::detaching);
  const int result = devi_detach(dip, DDI_DETACH);
  clear_device_state(dip, DeviceState::detaching);
  if (result != DEV_OK) return DEV_FAILED;
  forget_driver(dip);
  return DEV_OK;
}

int postattach_node(dev_info_t* dip) {
  MutexGuard guard{dacf_lock};
  dacfc_postattach(dip);  // a device that could not be configured is attached all the same
  return DEV_OK;
}

int predetach_node(dev_info_t* dip) {
  const auto says = [=](const char* name) { return ddi_prop_get_int(ANY_DEVICE, dip, PropFlags::own, name, 0) == 1; };
  if (mod_in_autounload() && (says("ddi-forceattach") || says("ddi-no-autodetach"))) return DEV_FAILED;
  MutexGuard guard{dacf_lock};
  return dacfc_predetach(dip);
}

int step_forward(dev_info_t* dip, ddi_node_state_t from) {
  if (in_state(dip, DeviceState::removed)) return DEV_FAILED;
  switch (from) {
    case DS_PROTO: return link_node(dip);
    case DS_LINKED: return bind_node(dip);
    case DS_BOUND: return init_node(dip);
    case DS_INITIALIZED: return probe_node(dip);
    case DS_PROBED: return attach_node(dip);
    case DS_ATTACHED: return postattach_node(dip);
    default: return DEV_FAILED;
  }
}

int step_back(dev_info_t* dip, ConfigFlags flags) {
  switch (i_ddi_node_state(dip)) {
    case DS_READY: return predetach_node(dip);
    case DS_ATTACHED: return detach_node(dip, flags);
    case DS_PROBED: return unprobe_node(dip);
    case DS_INITIALIZED: return uninit_node(dip);
    case DS_BOUND: unbind_node(dip); return DEV_OK;
    case DS_LINKED: return unlink_node(dip);
    default: return DEV_FAILED;
  }
}

ddi_node_state_t state_after(ddi_node_state_t state, int steps) { return ddi_node_state_t{raw(state) + steps}; }

void remove_unless_persistent(dev_info_t* dip) {
  if (!ndi_dev_is_persistent_node(dip)) ddi_remove_child(dip, 0);
}

}  // namespace

int i_ndi_config_node(dev_info_t* dip, ddi_node_state_t target, ConfigFlags) {
  int result = DEV_OK;
  while (result == DEV_OK) {
    const ddi_node_state_t state = read_once(dip->devi_node_state);
    if (state >= target) break;
    result = step_forward(dip, state);
    if (result == DEV_OK && state >= DS_BOUND) i_ddi_set_node_state(dip, state_after(state, +1));
  }
  da_log_enter(dip);
  return result;
}

int i_ndi_unconfig_node(dev_info_t* dip, ddi_node_state_t target, ConfigFlags flags) {
  int result = DEV_OK;
  while (result == DEV_OK && i_ddi_node_state(dip) > target) {
    const ddi_node_state_t next = state_after(i_ddi_node_state(dip), -1);
    result = step_back(dip, flags);
    if (result == DEV_OK) i_ddi_set_node_state(dip, next);
  }
  da_log_enter(dip);
  return result;
}

int ndi_devi_bind_driver(dev_info_t* dip, ConfigFlags flags) { return i_ndi_config_node(dip, DS_BOUND, flags); }
int ddi_initchild(dev_info_t*, dev_info_t* dip) { return i_ndi_config_node(dip, DS_INITIALIZED, ConfigFlags::none); }
int ddi_uninitchild(dev_info_t* dip) { return i_ndi_unconfig_node(dip, DS_BOUND, ConfigFlags::none); }

int impl_initnode(dev_info_t* dip) {
  if (ddi_initchild(ddi_get_parent(dip), dip) == DEV_OK) return DEV_OK;
  clear_device_state(dip, DeviceState::onlining);
  remove_unless_persistent(dip);
  return DEV_FAILED;
}

int impl_initdev(dev_info_t* dip) {
  if (i_ndi_config_node(dip, DS_READY, ConfigFlags::none) == DEV_OK) return DEV_OK;

  clear_device_state(dip, DeviceState::onlining | DeviceState::announce);
  if (dip->devi_major != NO_MAJOR && is_nexus(devopsp[dip->devi_major])) {
    ddi_uninitchild(dip);
    remove_unless_persistent(dip);
  } else {
    i_ndi_unconfig_node(dip, DS_INITIALIZED, ConfigFlags::none);
  }
  return DEV_FAILED;
}

int impl_proto_to_cf2(dev_info_t* dip) {
  const major_t major = dip->devi_major;
  if (major == NO_MAJOR || mod_hold_dev_by_major(major) == nullptr) return DEV_FAILED;

  DriverListGuard list{major};
  if (attach_if_needed(dip)) return DEV_OK;
  mod_rele_dev_by_major(major);
  return DEV_FAILED;
}
