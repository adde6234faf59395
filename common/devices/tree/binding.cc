// Which driver serves a node; the lists of each driver's nodes and of the orphans; and what comes from a driver's
// configuration file. A list is guarded by its record's dn_lock.
#include <devices/hotplug.h>
#include <devices/instance.h>
#include <devices/sysevent/sysevent.h>
#include <kplt/dispatch.h>
#include <kplt/prom.h>
#include <modules/hwconf.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/proc/proc.h>
#include <os/thread/lifecycle.h>

#include "../framework.h"

devnames orphanlist;
kmutex_t binding_lock;

namespace {

// Packs strings one after the other, each with its NUL.
char* encode_composite_string(char* const* strings, uint32_t count, size_t* length, AllocFlags alloc) {
  size_t total = 0;
  for (uint32_t i = 0; i < count; i++) total += strlen(strings[i]) + 1;
  auto* packed = static_cast<char*>(kmem_alloc(total, alloc));
  if (packed == nullptr) {
    cmn_err(Severity::notice, "?failed to allocate device node compatstr");
    return nullptr;
  }
  char* end = packed;
  for (uint32_t i = 0; i < count; i++) end += strlen(strcpy(end, strings[i])) + 1;
  *length = total;
  return packed;
}

// Reads "compatible" into the node, once. A node that lacks it, or whose value is no list of strings, has none.
void lookup_compatible(dev_info_t* dip) {
  if (dip->devi_compat_names != nullptr) return;
  const PropFlags where = ndi_dev_is_prom_node(dip) ? PropFlags::this_node : PropFlags::own;
  char** names;
  uint32_t count;
  if (ddi_prop_lookup_string_array(ANY_DEVICE, dip, where, "compatible", &names, &count) != PropResult::ok) return;
  dip->devi_compat_names = encode_composite_string(names, count, &dip->devi_compat_length, AllocFlags::sleep);
  ddi_prop_free(names);
}

// The first "compatible" entry that names a driver, else the node's name.
const char* choose_binding_name(dev_info_t* dip) {
  lookup_compatible(dip);
  if (dip->devi_compat_names == nullptr) return dip->devi_node_name;
  char* name = nullptr;
  while ((name = prom_decode_composite_string(dip->devi_compat_names, dip->devi_compat_length, name)) != nullptr) {
    if (ddi_name_to_major(name) != NO_MAJOR) return name;
  }
  return dip->devi_node_name;
}

// Firmware nodes come first, then the other persistent ones, so that they are attached in that order.
void add_to_ordered_dn_list(devnames* dnp, dev_info_t* dip) {
  const auto stays_before = [=](const dev_info_t* other) {
    if (ndi_dev_is_prom_node(dip)) return ndi_dev_is_prom_node(other);
    return !ndi_dev_is_persistent_node(dip) || ndi_dev_is_persistent_node(other);
  };
  dev_info_t** link = &dnp->dn_head;
  while (*link != nullptr && stays_before(*link)) link = &(*link)->devi_next;
  dip->devi_next = *link;
  *link = dip;
}

void link_to_driver_list(dev_info_t* dip) {
  if (ndi_dev_is_persistent_node(dip)) remove_from_dn_list(&orphanlist, dip);
  add_to_dn_list(&devnamesp[dip->devi_major], dip);
}

void unlink_from_driver_list(dev_info_t* dip) {
  remove_from_dn_list(&devnamesp[dip->devi_major], dip);
  if (ndi_dev_is_persistent_node(dip)) add_to_dn_list(&orphanlist, dip);
}

// Whether a configured node's properties may be given to this one.
bool accepts_properties(const dev_info_t* dip) {
  return ndi_dev_is_persistent_node(dip) && i_ddi_node_state(dip) < DS_INITIALIZED &&
         dip->devi_sys_prop_ptr == nullptr && dip->devi_drv_prop_ptr == nullptr;
}

void attach_drivers() {
  for (major_t major = 0; major < devcnt; major++) {
    if (!has(devnamesp[major].dn_flags, DevnameFlags::force_attach)) continue;
    if (ddi_hold_installed_driver(major) != nullptr) ddi_rele_driver(major);
  }
}

}  // namespace

void change_driver_flags(major_t major, DevnameFlags set, DevnameFlags clear) {
  devnames& driver = devnamesp[major];
  MutexGuard guard{driver.dn_lock};
  driver.dn_flags = (driver.dn_flags & ~clear) | set;
}

dev_info_t* in_dn_list(const devnames* dnp, const dev_info_t* dip) {
  for (dev_info_t& node : nodes_of(*dnp)) {
    if (&node == dip) return &node;
  }
  return nullptr;
}

void add_to_dn_list(devnames* dnp, dev_info_t* dip) {
  MutexGuard guard{dnp->dn_lock};
  if (in_dn_list(dnp, dip) == nullptr) return add_to_ordered_dn_list(dnp, dip);
  cmn_err(Severity::notice, "add_to_dn_list: node %s already in list", ddi_binding_name(dip));
}

void remove_from_dn_list(devnames* dnp, dev_info_t* dip) {
  MutexGuard guard{dnp->dn_lock};
  if (unlink_from_chain<&dev_info::devi_next>(dnp->dn_head, dip)) dip->devi_next = nullptr;
}

int bind_node(dev_info_t* dip) {
  MutexGuard guard{binding_lock};
  if (i_ddi_node_state(dip) != DS_LINKED) return DEV_OK;
  if (in_state(dip, DeviceState::removed)) return DEV_FAILED;

  const char* name = choose_binding_name(dip);
  const major_t major = ddi_name_to_major(name);
  if (major == NO_MAJOR || has(devnamesp[major].dn_flags, DevnameFlags::removed)) return DEV_FAILED;
  i_ddi_set_binding_name(dip, name);
  dip->devi_major = major;
  i_ddi_set_node_state(dip, DS_BOUND);
  link_to_driver_list(dip);
  return DEV_OK;
}

void unbind_node(dev_info_t* dip) {
  unlink_from_driver_list(dip);
  dip->devi_major = NO_MAJOR;
}

void add_global_props(dev_info_t* dip) {
  ddi_prop_list_t* list = devnamesp[dip->devi_major].dn_global_prop_ptr;
  if (list == nullptr) return;
  i_ddi_prop_list_hold(list);
  MutexGuard guard{dip->devi_lock};
  dip->devi_global_prop_list = list;
}

void remove_global_props(dev_info_t* dip) {
  MutexGuard guard{dip->devi_lock};
  ddi_prop_list_t* list = std::exchange(dip->devi_global_prop_list, nullptr);
  guard.unlock();
  if (list != nullptr) i_ddi_prop_list_rele(list);
}

void i_ddi_bind_devs() {
  TreeChangeGuard changing;  // no orphan is taken off line and freed meanwhile
  MutexGuard guard{orphanlist.dn_lock};
  dev_info_t* dip = orphanlist.dn_head;
  while (dip != nullptr) {
    dev_info_t* next = ddi_get_next(dip);
    {
      Unlocked unlocked{orphanlist.dn_lock};  // binding takes the node off this list
      ndi_devi_bind_driver(dip, ConfigFlags::none);
    }
    // If the next node has left the list meanwhile, start again: trying a node twice does no harm.
    dip = next == nullptr || in_dn_list(&orphanlist, next) != nullptr ? next : orphanlist.dn_head;
  }
}

void i_ddi_unbind_devs(major_t major) {
  DriverListGuard list{major};
  if (driver_is_loaded(read_once(devopsp[major]))) {
    cmn_err(Severity::notice, "attempt to unbind major %d when driver is loaded", major);
    return;
  }
  for (dev_info_t& dip : nodes_of(devnamesp[major])) i_ndi_unconfig_node(&dip, DS_LINKED, ConfigFlags::none);
}

int i_ddi_load_drvconf(major_t major) {
  if (major != NO_MAJOR && major >= devcnt) return EINVAL;
  const major_t first = major == NO_MAJOR ? 0 : major;
  const major_t end = major == NO_MAJOR ? devcnt : major + 1;
  for (major_t driver = first; driver < end; driver++) {
    DriverListGuard list{driver};
    impl_make_parlist(driver);
  }
  e_ddi_unorphan_instance_nos();
  return 0;
}

int i_ddi_unload_drvconf(major_t major) {
  if (major >= devcnt) return EINVAL;
  DriverListGuard list{major};
  return impl_free_parlist(major);
}

int ndi_merge_node(dev_info_t* dip, NodeNamer* namer) {
  dev_info_t* twin = find_other_child(dip, namer);
  if (twin == nullptr) return DEV_FAILED;

  MutexGuard guard{dip->devi_lock};
  MutexGuard twin_guard{twin->devi_lock};
  if (accepts_properties(twin)) {
    twin->devi_sys_prop_ptr = std::exchange(dip->devi_sys_prop_ptr, nullptr);
    twin->devi_drv_prop_ptr = std::exchange(dip->devi_drv_prop_ptr, nullptr);
  }
  return DEV_OK;
}

void ndi_merge_wildcard_node(dev_info_t* dip) {
  ReadGuard tree{devinfo_tree_lock};
  MutexGuard guard{dip->devi_lock};
  for (dev_info_t& sibling : children_of(ddi_get_parent(dip))) {
    if (&sibling == dip || sibling.devi_major != dip->devi_major) continue;
    MutexGuard sibling_guard{sibling.devi_lock};
    if (!accepts_properties(&sibling)) continue;
    sibling.devi_sys_prop_ptr = i_ddi_prop_list_dup(dip->devi_sys_prop_ptr, AllocFlags::sleep);
    sibling.devi_drv_prop_ptr = i_ddi_prop_list_dup(dip->devi_drv_prop_ptr, AllocFlags::sleep);
  }
}

void i_ddi_forceattach_drivers() {
  if (thread_create(nullptr, 0, attach_drivers, nullptr, 0, &p0, ThreadState::runnable, minclsyspri) == nullptr) {
    attach_drivers();
  }
}

bool i_ddi_io_initialized() { return sysevent_daemon_init != 0; }
