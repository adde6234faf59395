// A driver as a whole: its busy marker, installing it with all its nodes, and detaching them before it is unloaded.
#include <devices/hotplug.h>
#include <modules/hwconf.h>
#include <modules/modctl.h>

#include "../framework.h"

namespace {

constexpr DevnameFlags LIST_TAKEN = DevnameFlags::busy | DevnameFlags::detaching;

bool needs_no_marker(const devnames& driver, const dev_ops* ops) {
  if (!has(driver.dn_flags, LIST_TAKEN)) return has(driver.dn_flags, DevnameFlags::walked);
  // A leaf driver that asks for itself while its nodes are being made.
  return driver.dn_busy_thread == curthread && driver.dn_circular == 0 && !is_nexus(ops);
}

void make_configured_nodes(major_t major, const dev_ops* ops, bool nested) {
  if (has(devnamesp[major].dn_flags, DevnameFlags::conf_nodes) || (nested && is_nexus(ops))) return;
  // The file may have changed since boot; but an outer call may be walking what was read from it.
  if (i_ddi_io_initialized() && !nested) {
    impl_free_parlist(major);
    impl_make_parlist(major);
  }
  impl_make_devinfos(major);
}

// Inside the busy marker.
dev_ops* install(major_t major, bool nested) {
  dev_ops* ops = mod_hold_dev_by_major(major);
  if (ops == nullptr) return nullptr;
  make_configured_nodes(major, ops, nested);

  const devnames& driver = devnamesp[major];
  if (nested || has(driver.dn_flags, DevnameFlags::walked)) return ops;
  attach_driver_to_hw_nodes(major, ops);
  change_driver_flags(major, DevnameFlags::walked, DevnameFlags::none);
  if (has(driver.dn_flags, DevnameFlags::attached)) return ops;

  mod_rele_dev_by_major(major);
  mod_remove_by_name(driver.dn_name);
  change_driver_flags(major, DevnameFlags::none, DevnameFlags::walked);  // even if it stayed, the next hold tries again
  return nullptr;
}

// Attaches again the nodes that were detached before `refuser`.
void undo_detach(const devnames& driver, const dev_info_t* refuser) {
  for (dev_info_t& dip : nodes_of(driver)) {
    if (&dip == refuser) return;
    if (i_ddi_node_state(&dip) != DS_PROBED) continue;
    i_ndi_unconfig_node(&dip, DS_INITIALIZED, ConfigFlags::none);
    impl_initdev(&dip);
  }
}

// All or none, unless `force` asks for as many as will go.
int detachdevs(major_t major, bool force) {
  const dev_ops* ops = devopsp[major];
  if (ops == nullptr || ops->devo_detach == nullptr || is_nodev(ops->devo_detach)) return EBUSY;

  bool all_detached = true;
  for (dev_info_t& dip : nodes_of(devnamesp[major])) {
    if (i_ddi_node_state(&dip) < DS_ATTACHED) continue;
    if (is_nexus(ops)) return EBUSY;
    if (i_ndi_unconfig_node(&dip, DS_PROBED, ConfigFlags::none) == DEV_OK) continue;

    i_ndi_config_node(&dip, DS_READY, ConfigFlags::none);
    all_detached = false;
    if (!force) {
      undo_detach(devnamesp[major], &dip);
      return EBUSY;
    }
  }
  if (all_detached) change_driver_flags(major, DevnameFlags::none, DevnameFlags::attached);
  return 0;
}

void uninitdevs(major_t major) {
  for (dev_info_t& dip : nodes_of(devnamesp[major])) {
    if (i_ddi_node_state(&dip) >= DS_ATTACHED) continue;
    ddi_uninitchild(&dip);
    if (!ndi_dev_is_persistent_node(&dip)) ddi_remove_child(&dip, 0);
  }
  change_driver_flags(major, DevnameFlags::none, DevnameFlags::conf_nodes | DevnameFlags::walked);
}

void attach_all_deferred(major_t major) {
  DriverListGuard list{major};
  mta_handle* mta = mta_get_handle(major);
  for (dev_info_t& dip : nodes_of(devnamesp[major])) {
    const ddi_node_state_t state = i_ddi_node_state(&dip);
    if (state < DS_INITIALIZED || state == DS_READY || in_state(&dip, DeviceState::offline)) continue;
    if (mta != nullptr) {
      mta_add_dip(mta, &dip);
    } else {
      impl_initdev(&dip);
    }
  }
  if (mta != nullptr) mta_attach_devi_list(mta);
}

int attach_one_deferred(major_t major, dev_t dev) {
  DriverListGuard list{major};
  const int instance = dev_to_instance(dev);
  if (instance < 0) return DEV_FAILED;
  for (dev_info_t& dip : nodes_of(devnamesp[major])) {
    if (ddi_get_instance(&dip) != instance) continue;
    if (in_state(&dip, DeviceState::offline)) return DEV_FAILED;
    if (i_ddi_node_state(&dip) == DS_READY) return DEV_OK;
    if (impl_proto_to_cf2(&dip) != DEV_OK) return DEV_FAILED;
    ddi_rele_driver(major);
    return DEV_OK;
  }
  return DEV_FAILED;
}

}  // namespace

int deferred_attach_on;  // allows deferred attach before the event daemon is up

bool e_ddi_tryenter_driver_list(devnames* dnp, int* circular) {
  ASSERT(mutex_owned(&dnp->dn_lock));
  if (dnp->dn_busy_thread == curthread) {
    dnp->dn_circular++;
  } else {
    if (has(dnp->dn_flags, LIST_TAKEN)) return false;
    dnp->dn_flags |= DevnameFlags::busy;
    dnp->dn_busy_thread = curthread;
  }
  *circular = dnp->dn_circular;
  return true;
}

void e_ddi_enter_driver_list(devnames* dnp, int* circular) {
  while (!e_ddi_tryenter_driver_list(dnp, circular)) cv_wait(&dnp->dn_wait, &dnp->dn_lock);
}

void e_ddi_exit_driver_list(devnames* dnp, int circular) {
  ASSERT(mutex_owned(&dnp->dn_lock) && dnp->dn_busy_thread == curthread);
  if (circular != 0) {
    dnp->dn_circular--;
    return;
  }
  dnp->dn_busy_thread = nullptr;
  dnp->dn_flags &= ~LIST_TAKEN;
  cv_broadcast(&dnp->dn_wait);
}

dev_ops* ddi_hold_installed_driver(major_t major) {
  if (major >= devcnt || ddi_major_to_name(major) == nullptr) return nullptr;
  devnames& driver = devnamesp[major];
  MutexGuard guard{driver.dn_lock};
  if (needs_no_marker(driver, devopsp[major])) {
    if (dev_ops* ops = hold_if_loaded(major)) return ops;
  }

  int circular;
  e_ddi_enter_driver_list(&driver, &circular);
  ScopeExit leave{[&] { e_ddi_exit_driver_list(&driver, circular); }};
  if (circular == 0 && has(driver.dn_flags, DevnameFlags::walked)) {  // done by the thread that was waited for
    if (dev_ops* ops = hold_if_loaded(major)) return ops;
  }
  if (!i_ddi_io_initialized()) driver.dn_flags &= ~DevnameFlags::force_attach;  // the end of boot need not repeat it

  Unlocked unlocked{driver.dn_lock};
  return install(major, circular != 0);
}

void ddi_rele_driver(major_t major) { mod_rele_dev_by_major(major); }

int ddi_install_driver(const char* name) {
  const major_t major = ddi_name_to_major(name);
  if (ddi_hold_installed_driver(major) == nullptr) return DEV_FAILED;
  ddi_rele_driver(major);
  return DEV_OK;
}

int ddi_load_driver(const char* name) {
  return ddi_name_to_major(name) != NO_MAJOR && modloadonly("drv", name) != -1 ? DEV_OK : DEV_FAILED;
}

dev_ops* ndi_hold_driver(dev_info_t* dip) {
  return i_ddi_node_state(dip) >= DS_BOUND ? mod_hold_dev_by_major(dip->devi_major) : nullptr;
}

void ndi_rele_driver(dev_info_t* dip) { mod_rele_dev_by_major(dip->devi_major); }
dev_ops* ddi_hold_devi(dev_info_t* dip) { return ndi_hold_driver(dip); }
void ddi_rele_devi(dev_info_t* dip) { ndi_rele_driver(dip); }

int i_ddi_detach_installed_driver(major_t major, bool force) {
  devnames& driver = devnamesp[major];
  MutexGuard guard{driver.dn_lock};
  int circular;
  if (!e_ddi_tryenter_driver_list(&driver, &circular)) return EBUSY;
  ScopeExit leave{[&] { e_ddi_exit_driver_list(&driver, circular); }};
  driver.dn_flags |= DevnameFlags::detaching;

  const DevnameFlags flags = driver.dn_flags;
  const bool attached = has(flags, DevnameFlags::attached);
  if (attached && !force && devopsp[major]->devo_refcnt != 0) return EBUSY;

  Unlocked unlocked{driver.dn_lock};
  if (attached && detachdevs(major, force) != 0) return EBUSY;
  // Also without the mark of configured nodes: a node that withstood a forced detach has outlived it.
  if (attached || has(flags, DevnameFlags::conf_nodes)) uninitdevs(major);
  return 0;
}

int e_ddi_deferred_attach(major_t major, dev_t dev) {
  if (!i_ddi_io_initialized() && deferred_attach_on == 0) return DEV_FAILED;
  if (dev != NODEV) return attach_one_deferred(major, dev);
  attach_all_deferred(major);
  if (!i_ndi_devi_hotplug_queue_empty(true, 0)) {
    TreeChangeGuard changing;
    i_ndi_attach_new_devinfo(major);
  }
  return DEV_OK;
}
