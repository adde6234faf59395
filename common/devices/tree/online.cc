// Configuring a nexus's children, and taking nodes on and off line.
//
// Whole operations run under the tree-change semaphore; a node's state changes inside its driver's busy marker, which
// is left before its children are worked on. A node that is not persistent is removed by a failed attach, by an
// off-line, and at any moment by the unloading of its driver. Under the semaphore it stays readable, but has no driver.
#include <devices/hotplug.h>
#include <devices/mdi.h>
#include <modules/hwconf.h>
#include <os/log/cmn_err.h>

#include "../framework.h"

namespace {

constexpr DeviceState IN_TRANSITION = DeviceState::onlining | DeviceState::offlining;
constexpr DeviceState OUT_OF_SERVICE = DeviceState::offline | DeviceState::down | DeviceState::degraded;

bool is_loaded(major_t major) { return driver_is_loaded(read_once(devopsp[major])); }
bool is_ready(const dev_info_t* dip) { return i_ddi_node_state(dip) == DS_READY; }
bool is_attached_nexus(const dev_info_t* dip) { return dip->devi_ops != nullptr && is_nexus(dip->devi_ops); }

bool i_ndi_devi_has_initialized_children(const dev_info_t* dip) {
  ReadGuard guard{devinfo_tree_lock};
  for (const dev_info_t& child : children_of(dip)) {
    if (i_ddi_node_state(&child) > DS_BOUND) return true;
  }
  return false;
}

const char* status_word(const dev_info_t* dip, DeviceState state) {
  if (has(state, DeviceState::offline)) return "offline";
  if (has(state, DeviceState::down)) return "down";
  if (has(state, DeviceState::bus_quiesced)) return "quiesced";
  if (has(state, DeviceState::bus_down)) return "down";
  return is_ready(dip) ? "online" : "unknown";
}

void report_arrival(dev_info_t* dip) {
  i_ndi_devi_report_status_change(dip, nullptr);
  i_log_devfs_add_devinfo(dip);
}

// ---- Configuring

void i_ndi_devi_config(dev_info_t* dip, ConfigFlags flags);

// Makes the children that the configuration files give this parent. Those of a driver that is not loaded are left for
// its installation to make.
void i_ndi_make_spec_children(dev_info_t* parent, KmemBuffer<bool>& to_load) {
  hwc_spec* specs = hwc_get_child_spec(parent);
  for (const hwc_spec& spec : chain<&hwc_spec::hwc_next>(specs)) {
    if (!is_loaded(spec.hwc_major)) {
      to_load[spec.hwc_major] = true;
      continue;
    }
    dev_info_t* child = i_ddi_alloc_node(parent, spec.hwc_devi_name, PSEUDO_NODEID, NO_INSTANCE,
                                         spec.hwc_devi_sys_prop_ptr, AllocFlags::sleep);
    DriverListGuard list{spec.hwc_major};
    impl_initnode(child);
  }
  hwc_free_spec_list(specs);
}

void i_ndi_hot_attach_driver(dev_info_t* parent, major_t major, ConfigFlags flags) {
  if (ddi_hold_installed_driver(major) == nullptr) return;
  // An attached node of a held driver stays, so its link can be followed after its children have been configured.
  for (dev_info_t& dip : chain<&dev_info::devi_next>(devnamesp[major].dn_head)) {
    if (!is_ready(&dip)) continue;
    set_device_state(&dip, DeviceState::report);
    i_ndi_devi_report_status_change(&dip, nullptr);
    if (ddi_get_parent(&dip) == parent) {
      set_device_state(&dip, DeviceState::announce);
      i_log_devfs_add_devinfo(&dip);
    }
    i_ndi_devi_config(&dip, flags);
  }
  ddi_rele_driver(major);
}

void i_ndi_devi_config(dev_info_t* dip, ConfigFlags flags) {
  if (!is_attached_nexus(dip)) return;
  auto to_load = KmemBuffer<bool>::zeroed(devcnt);
  i_ndi_make_spec_children(dip, to_load);

  for (dev_info_t& child : children_of(dip)) {
    if (!has(flags, ConfigFlags::keep_state)) i_devi_change_state(&child, DeviceState::report, OUT_OF_SERVICE);
    ndi_devi_bind_driver(&child, flags);
    const major_t major = read_once(child.devi_major);
    if (major != NO_MAJOR && !is_loaded(major)) to_load[major] = true;
  }
  for (major_t major = 0; major < to_load.count(); major++) {
    if (to_load[major]) i_ndi_hot_attach_driver(dip, major, flags);
  }
  for (dev_info_t& child : children_of(dip)) {
    const major_t major = read_once(child.devi_major);
    if (major != NO_MAJOR && !to_load[major] && !in_state(&child, DeviceState::offline)) ndi_devi_online(&child, flags);
  }
}

// ---- On line

// Installing the driver attaches all its persistent nodes, and may remove the others.
int attach_by_installing(major_t major, dev_info_t* dip) {
  if (ddi_hold_installed_driver(major) == nullptr) return DEV_FAILED;
  ScopeExit release{[=] { ddi_rele_driver(major); }};
  {
    MutexGuard guard{devnamesp[major].dn_lock};
    if (in_dn_list(&devnamesp[major], dip) == nullptr || !is_ready(dip)) return DEV_FAILED;
  }
  set_device_state(dip, DeviceState::report);
  report_arrival(dip);
  return DEV_OK;
}

// ---- Off line

int i_ndi_devi_offline(dev_info_t* dip, ConfigFlags flags);

struct SubtreeWalk {
  dev_info_t* top;
  ConfigFlags flags;
};

Walk i_ndi_devi_offline_node(dev_info_t* dip, void* arg) {
  const auto& walk = *static_cast<SubtreeWalk*>(arg);
  if (dip == walk.top) return Walk::stop;
  i_ndi_devi_offline(dip, walk.flags);  // one that stays is found by the caller
  return Walk::proceed;
}

int i_ndi_devi_unconfig(dev_info_t* dip, ConfigFlags flags) {
  SubtreeWalk walk{dip, flags | ConfigFlags::uninitialize};
  i_ndi_walkdevs_bottom_up(dip, i_ndi_devi_offline_node, &walk);
  return i_ndi_devi_has_initialized_children(dip) ? DEV_FAILED : DEV_OK;
}

// Inside the marker of the node's own driver, whose installation may be walking its list.
bool remove_if_idle(dev_info_t* dip) {
  const auto remove = [=] { return i_ddi_node_state(dip) < DS_INITIALIZED && ddi_remove_child(dip, 0) == DEV_OK; };
  const major_t major = read_once(dip->devi_major);
  if (major == NO_MAJOR) return remove();
  DriverListGuard list{major};
  return remove();
}

Walk i_ndi_devi_remove_node(dev_info_t* dip, void*) { return remove_if_idle(dip) ? Walk::proceed : Walk::stop; }

// The caller owns no marker: a child's comes before its parent's.
int i_ndi_devi_remove_subtree(dev_info_t* dip, const char* path) {
  if (i_ndi_walkdevs_bottom_up(dip, i_ndi_devi_remove_node, nullptr) == Walk::stop) return DEV_BUSY;
  if (*path != '\0') i_log_devfs_remove_devinfo(path);
  return DEV_OK;
}

// Detaches the node and all below it.
int detach_subtree(dev_info_t* dip, ConfigFlags flags, DriverListGuard& list) {
  if (const int result = mdi_devi_offline(dip, flags); result != DEV_OK) return result;
  if (is_ready(dip) && is_attached_nexus(dip)) {
    list.leave();
    const int result = i_ndi_devi_unconfig(dip, flags);
    list.enter();
    if (result != DEV_OK) return DEV_BUSY;
  }
  return i_ndi_unconfig_node(dip, DS_INITIALIZED, flags) == DEV_OK ? DEV_OK : DEV_FAILED;
}

int retire_detached(dev_info_t* dip, ConfigFlags flags, DriverListGuard& list) {
  const NodePath path{dip};
  i_devi_change_state(dip, DeviceState::offline | DeviceState::report, DeviceState::offlining);
  i_ndi_remove_new_devinfo(dip);  // or the daemon would attach a node that is off line
  i_ndi_devi_report_status_change(dip, path.text());

  if (!ndi_dev_is_persistent_node(dip)) flags |= ConfigFlags::remove;
  if (has(flags, ConfigFlags::remove | ConfigFlags::uninitialize)) ddi_uninitchild(dip);
  if (!has(flags, ConfigFlags::remove)) return DEV_OK;
  list.leave();
  const int result = i_ndi_devi_remove_subtree(dip, path.text());
  list.enter();
  return result;
}

// Keeps a driver that is loaded from going away, without loading one that is not.
class [[nodiscard]] DriverPin : Immovable {
 public:
  explicit DriverPin(major_t major) : major_{major} {
    MutexGuard guard{devnamesp[major].dn_lock};
    held_ = hold_if_loaded(major) != nullptr;
  }
  ~DriverPin() {
    if (held_) ddi_rele_driver(major_);
  }

 private:
  major_t major_;
  bool held_;
};

int i_ndi_devi_offline(dev_info_t* dip, ConfigFlags flags) {
  if (dip == ddi_root_node()) return DEV_BUSY;
  const major_t major = read_once(dip->devi_major);
  if (major == NO_MAJOR) {
    return has(flags, ConfigFlags::remove) ? i_ndi_devi_remove_subtree(dip, NodePath{dip}.text()) : DEV_OK;
  }

  DriverListGuard list{major};
  DriverPin pin{major};
  if (in_state(dip, IN_TRANSITION) || in_state(ddi_get_parent(dip), DeviceState::onlining)) return DEV_BUSY;

  const DeviceState was_offline = read_once(dip->devi_state) & DeviceState::offline;
  set_device_state(dip, DeviceState::offlining);
  int result = detach_subtree(dip, flags, list);
  if (result == DEV_OK) result = retire_detached(dip, flags, list);
  if (result != DEV_OK) {
    i_ndi_config_node(dip, DS_READY, ConfigFlags::none);
    i_devi_change_state(dip, was_offline, DeviceState::offlining | DeviceState::offline);
  }
  return result;
}

}  // namespace

int i_ndi_devi_attach_node(devnames* dnp, dev_info_t* dip, ConfigFlags flags) {
  const major_t major = dnp - devnamesp;
  DriverListGuard list{major};
  if (is_ready(dip)) {
    i_log_devfs_add_devinfo(dip);
    return DEV_OK;
  }
  if (in_state(dip, IN_TRANSITION)) return DEV_BUSY;
  if (!is_loaded(major)) {
    list.leave();
    return attach_by_installing(major, dip);
  }

  set_device_state(dip, DeviceState::onlining);
  if (impl_proto_to_cf2(dip) != DEV_OK) {
    clear_device_state(dip, DeviceState::onlining);  // still set if it was the driver that failed to load
    if (ndi_dev_is_persistent_node(dip)) ddi_uninitchild(dip);
    return DEV_FAILED;
  }
  report_arrival(dip);
  list.leave();

  if (has(flags, ConfigFlags::children) || in_state(dip, DeviceState::configure_children)) {
    i_ndi_devi_config(dip, flags);
  }
  clear_device_state(dip, DeviceState::onlining);
  ddi_rele_driver(major);
  return DEV_OK;
}

int ndi_devi_config(dev_info_t* dip, ConfigFlags flags) {
  TreeChangeGuard changing;
  i_ndi_devi_config(dip, flags);
  return DEV_OK;
}

void i_ndi_devi_config_by_major(major_t major) {
  if (major >= devcnt) return;
  TreeChangeGuard changing;
  DriverPin pin{major};
  if (!is_nexus(devopsp[major])) return;
  for (dev_info_t& dip : chain<&dev_info::devi_next>(devnamesp[major].dn_head)) {
    if (!is_ready(&dip) || i_ndi_devi_has_initialized_children(&dip)) continue;
    i_ndi_devi_config(&dip, ConfigFlags::children | ConfigFlags::attach_now | ConfigFlags::keep_state);
  }
}

int ndi_devi_unconfig(dev_info_t* dip, ConfigFlags flags) {
  TreeChangeGuard changing;
  for (dev_info_t& child : children_of(dip)) ndi_devi_offline(&child, flags);
  return ddi_get_child(dip) != nullptr ? DEV_FAILED : DEV_OK;
}

int ndi_devi_online(dev_info_t* dip, ConfigFlags flags) {
  // A node without a driver is no failure: it is attached when one is added.
  if (ndi_devi_bind_driver(dip, flags) != DEV_OK || has(flags, ConfigFlags::bind_only)) return DEV_OK;
  if (const int result = mdi_devi_online(dip, flags); result != DEV_OK) return result;

  const major_t major = read_once(dip->devi_major);
  if (major == NO_MAJOR) return DEV_FAILED;

  DeviceState wanted = DeviceState::report;
  if (i_ddi_node_state(dip) < DS_ATTACHED) wanted |= DeviceState::announce;
  if (has(flags, ConfigFlags::children)) wanted |= DeviceState::configure_children;
  i_devi_change_state(dip, wanted, OUT_OF_SERVICE);

  if (!has(flags, ConfigFlags::attach_now)) {
    i_ndi_devi_hotplug_wakeup(dip, major);
    return DEV_OK;
  }
  TreeChangeGuard changing;
  const int result = i_ndi_devi_attach_node(&devnamesp[major], dip, flags | ConfigFlags::children);
  return result == DEV_OK ? DEV_OK : DEV_FAILED;
}

int ndi_devi_offline(dev_info_t* dip, ConfigFlags flags) {
  TreeChangeGuard changing;
  return i_ndi_devi_offline(dip, flags);
}

void i_ndi_devi_report_status_change(dev_info_t* dip, const char* path) {
  const DeviceState state = read_once(dip->devi_state);
  if (!has(state, DeviceState::report) || i_ddi_node_state(dip) < DS_INITIALIZED) return;
  clear_device_state(dip, DeviceState::report);
  cmn_err(Severity::plain, "?%s (%s%d) %s\n", path != nullptr ? path : NodePath{dip}.text(), ddi_driver_name(dip),
          ddi_get_instance(dip), status_word(dip, state));
}
