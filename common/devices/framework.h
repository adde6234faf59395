// What the parts of the device framework ask of each other, and nobody else does.
#pragma once

#include <devices/dacf.h>
#include <devices/driver.h>
#include <devices/minor.h>

extern "C" {

// tree/node.cc
void i_ddi_node_cache_init();
void da_log_enter(dev_info_t* dip);

// tree/nodeid.cc
void impl_ddi_init_nodeid();
int impl_ddi_alloc_nodeid(int* nodeid);
int impl_ddi_take_nodeid(int nodeid, AllocFlags alloc);
void impl_ddi_free_nodeid(int nodeid);

// tree/binding.cc. Linking and binding need no busy marker, so several threads may meet at a new node: binding_lock
// makes each of the two steps, and the marking of a node as removed, whole. It comes before devinfo_tree_lock and any
// dn_lock.
extern kmutex_t binding_lock;
int bind_node(dev_info_t* dip);
void unbind_node(dev_info_t* dip);
void add_to_dn_list(devnames* dnp, dev_info_t* dip);
void remove_from_dn_list(devnames* dnp, dev_info_t* dip);
dev_info_t* in_dn_list(const devnames* dnp, const dev_info_t* dip);  // dn_lock is held; `dip` may have been freed
void add_global_props(dev_info_t* dip);
void remove_global_props(dev_info_t* dip);

// tree/search.cc
dev_info_t* find_duplicate_child(dev_info_t* parent, dev_info_t* dip);
dev_info_t* find_other_child(dev_info_t* dip, NodeNamer* namer);  // same driver, same address

// tree/parallel_attach.cc
void mta_init();

// tree/online.cc, tree/hotplug_daemon.cc
int i_ndi_devi_attach_node(devnames* dnp, dev_info_t* dip, ConfigFlags flags);
void i_ndi_devi_hotplug_wakeup(dev_info_t* dip, major_t major);
void i_ndi_remove_new_devinfo(dev_info_t* dip);
void free_removed_node(dev_info_t* dip);  // now, or when the tree-change semaphore is released

// tree/announce.cc: system events. None fails; a loss that leaves /devices stale is reported on the console.
void i_log_devfs_add_devinfo(dev_info_t* dip);
void i_log_devfs_remove_devinfo(const char* path);
void i_log_devfs_minor_create(dev_info_t* dip, const char* name);
void i_log_devfs_minor_remove(dev_info_t* dip, const char* name);
void i_log_devfs_instance_mod();

// driver/callback.cc
void impl_ddi_callback_init();

// driver/devid.cc
void set_driver_hint(impl_devid* id, const dev_info_t* dip);

// bus/shortcuts.cc
void ddi_optimize_dtree(dev_info_t* dip);

// rules/reservation.cc. The first two take dacf_lock; the callers of the others hold it.
void dacfc_match_create_minor(const char* name, const char* node_type, dev_info_t* dip, ddi_minor_data* minor,
                              MinorFlags flags);
void dacfc_forget_minor(ddi_minor_data* minor);
int dacfc_postattach(dev_info_t* dip);
int dacfc_predetach(dev_info_t* dip);
void dacf_clr_rsrvs(dev_info_t* dip, dacf_opid_t opid);

}  // extern "C"

inline void set_device_state(dev_info_t* dip, DeviceState bits) { i_devi_change_state(dip, bits, DeviceState::none); }
inline void clear_device_state(dev_info_t* dip, DeviceState bits) { i_devi_change_state(dip, DeviceState::none, bits); }
inline bool in_state(const dev_info_t* dip, DeviceState bits) { return has(read_once(dip->devi_state), bits); }
inline auto minors_of(const dev_info_t* dip) { return chain<&ddi_minor_data::next>(dip->devi_minor); }

// Holds a driver without loading it. dn_lock is held.
inline dev_ops* hold_if_loaded(major_t major) {
  dev_ops* ops = devopsp[major];
  if (!driver_is_loaded(ops)) return nullptr;
  ops->devo_refcnt++;
  return ops;
}

// The node of a device number, whose driver is held for a scope.
class HeldDevice : Immovable {
 public:
  HeldDevice(dev_t dev, vtype_t type) : dev_{dev}, dip_{e_ddi_get_dev_info(dev, type)} {}
  ~HeldDevice() {
    if (dip_ != nullptr) ddi_rele_driver(getmajor(dev_));
  }

  dev_info_t* node() const { return dip_; }
  PropResult ask_driver(ddi_prop_op_t op, PropFlags flags, const char* name, void* value, int* length) const {
    return dip_ != nullptr ? cdev_prop_op(dev_, dip_, op, flags, name, value, length) : PropResult::not_found;
  }

 private:
  dev_t dev_;
  dev_info_t* dip_;
};
