// Names and paths of nodes, in both directions. A path is "/name@address" for each node below the root, and may end in
// ':' and the name of a minor node.
#include <kplt/prom.h>
#include <modules/bindings.h>
#include <modules/modctl.h>
#include <os/lib/format.h>
#include <os/lib/string.h>

#include "../framework.h"

namespace {

constexpr char PPA_PROPERTY[] = "ZEBK,gld_v0_ppa";

// Like the two that follow, writes within a path's size from `path` and returns the new length.
size_t append_component(char* path, size_t length, const char* name, const char* address) {
  const bool addressed = address != nullptr && *address != '\0';
  length += snprintf(path + length, DEVICE_PATH_MAX - length, addressed ? "/%s@%s" : "/%s", name, address);
  // snprintf returns the length it wanted, not the one it wrote. Cut to the index of the last
  // terminator, the length keeps DEVICE_PATH_MAX - length at 1 or more in the next call. A path
  // that is too long is truncated without an error.
  return min(length, DEVICE_PATH_MAX - 1);
}

size_t append_node(char* path, size_t length, const dev_info_t* dip) {
  path[length] = '\0';
  if (dip == ddi_root_node()) return length;
  // A node at DS_BOUND or below goes by the address that ddi_set_name_addr put aside when it was
  // cleared, so its path reads as it did while the node was initialised.
  const char* address = i_ddi_node_state(dip) > DS_BOUND ? dip->devi_addr : dip->devi_last_addr;
  return append_component(path, length, ddi_node_name(dip), address);
}

size_t ddi_pathname_work(const dev_info_t* dip, char* path) {
  // Recurses up to the root and appends on the way back. For sd@1 under pci@0 the lengths returned
  // are 0, then 6 for "/pci@0", then 11 for "/pci@0/sd@1".
  return append_node(path, dip == ddi_root_node() ? 0 : ddi_pathname_work(ddi_get_parent(dip), path), dip);
}

struct Component {
  const char* name;
  const char* address;  // empty when there is none
  const char* minor;    // null when there is none
};

// Cuts "name@address:minor" in place.
Component parse_name(char* text) {
  // The colon is cut first, so an '@' behind it stays in the minor name. "sd@1,0:a" gives "sd",
  // "1,0" and "a"; "sd:a" gives "sd", an empty address and "a".
  char* minor = strchr(text, ':');
  if (minor != nullptr) *minor++ = '\0';
  char* address = strchr(text, '@');
  if (address != nullptr) *address++ = '\0';
  return {text, address != nullptr ? address : "", minor};
}

// The driver of a child: that of the firmware's node at that place, or else the one that has the child's name.
major_t bind_child(const dev_info_t* parent, const Component& child) {
  NodePath path;
  append_component(path.text(), ddi_pathname_work(parent, path.text()), child.name, child.address);
  const char* binding_name = i_path_to_drv(path.text());
  return ddi_name_to_major(binding_name != nullptr ? binding_name : child.name);
}

// The child is held.
dev_info_t* findchild(dev_info_t* parent, major_t major, const char* address) {
  DriverListGuard list{major};
  for (dev_info_t& dip : nodes_of(devnamesp[major])) {
    // The parent is tested first, so that no other parent's nodes are initialised. Initialising
    // changes the node's state, which needs the busy marker held here.
    if (ddi_get_parent(&dip) != parent || impl_initnode(&dip) != DEV_OK) continue;
    if (ddi_get_name_addr(&dip) == nullptr || !strings_equal(ddi_get_name_addr(&dip), address)) continue;
    // Taken while the marker is still owned, so nobody can detach the node between the match and
    // the hold.
    ndi_hold_devi(&dip);
    return &dip;
  }
  return nullptr;
}

// Holds the child as well as its driver, whose hold alone would not keep it from being taken off line and freed.
dev_info_t* hold_child(dev_info_t* parent, const Component& component) {
  const major_t major = bind_child(parent, component);
  if (major == NO_MAJOR || ddi_hold_installed_driver(major) == nullptr) return nullptr;
  dev_info_t* child = findchild(parent, major, component.address);
  // With a child found, both holds pass to the caller, who undoes them with
  // release_node_and_driver.
  if (child == nullptr) ddi_rele_driver(major);
  return child;
}

void release_node_and_driver(dev_info_t* dip) {
  // Read first: once its hold is gone the node may be freed.
  const major_t major = dip->devi_major;
  ndi_rele_devi(dip);
  ddi_rele_driver(major);
}

dev_t device_number(dev_info_t* dip, const char* minor_name) {
  MutexGuard guard{dip->devi_lock};
  for (const ddi_minor_data& entry : minors_of(dip)) {
    const ddi_minor& minor = minor_of(entry);
    // With a name only that minor will do, and NODEV follows if there is none. Without one the
    // default entry is sought, then the first entry unless it is an alias, and last a number made
    // from the node: major 32, instance 3 gives makedevice(32, 3).
    if (minor_name != nullptr ? strings_equal(minor.name, minor_name) : entry.type == DDM_DEFAULT) return minor.dev;
  }
  if (minor_name != nullptr) return NODEV;
  const ddi_minor_data* first = dip->devi_minor;
  if (first != nullptr && first->type != DDM_ALIAS) return first->mu.d_minor.dev;
  return makedevice(dip->devi_major, ddi_get_instance(dip));
}

struct NodeQuery {
  int nodeid;
  const char* binding_name;
};

Walk i_find_node(dev_info_t* dip, void* arg) {
  auto* query = static_cast<NodeQuery*>(arg);
  if (ddi_get_nodeid(dip) != query->nodeid) return Walk::proceed;
  query->binding_name = ddi_binding_name(dip);
  return Walk::stop;
}

}  // namespace

major_t ddi_name_to_major(const char* name) { return mod_name_to_major(name); }
const char* ddi_major_to_name(major_t major) { return mod_major_to_name(major); }

const char* i_binding_to_drv_name(const char* binding_name) {
  const major_t major = ddi_name_to_major(binding_name);
  return major != NO_MAJOR ? ddi_major_to_name(major) : nullptr;
}

major_t ddi_driver_major(const dev_info_t* dip) {
  return ddi_binding_name(dip) != nullptr ? ddi_name_to_major(ddi_binding_name(dip)) : NO_MAJOR;
}

const char* ddi_driver_name(const dev_info_t* dip) {
  const major_t major = ddi_driver_major(dip);
  return major != NO_MAJOR ? ddi_major_to_name(major) : ddi_node_name(dip);
}

void ddi_set_name_addr(dev_info_t* dip, const char* address) {
  // Copied before the old strings are freed, since `address` may be one of them.
  char* copy = i_ddi_strdup(address, AllocFlags::sleep);
  char* previous = std::exchange(dip->devi_addr, copy);
  // Clearing moves the current address to devi_last_addr; a new address drops the old ones. "1,0"
  // followed by null leaves "1,0" there for append_node.
  string_free(std::exchange(dip->devi_last_addr, address == nullptr ? previous : nullptr));
  if (address != nullptr) string_free(previous);
}

char* ddi_deviname(const dev_info_t* dip, char* buffer) {
  append_node(buffer, 0, dip);
  return buffer;
}

char* i_ddi_parname(const dev_info_t* dip, char* buffer) {
  *buffer = '\0';
  if (dip != ddi_root_node()) append_component(buffer, 0, ddi_binding_name(dip), dip->devi_addr);
  return buffer;
}

char* ddi_pathname(const dev_info_t* dip, char* buffer) {
  ddi_pathname_work(dip, buffer);
  return buffer;
}

int ddi_dev_pathname(dev_t dev, char* buffer) {
  const major_t major = getmajor(dev);
  if (ddi_hold_installed_driver(major) == nullptr) return DEV_FAILED;
  dev_info_t* dip = e_ddi_get_dev_info(dev, VCHR);
  ddi_rele_driver(major);
  if (dip == nullptr) return DEV_FAILED;
  // This is the hold that comes with the node from e_ddi_get_dev_info; the one taken above covered
  // that call alone.
  ScopeExit release{[=] { ddi_rele_driver(major); }};

  const size_t length = ddi_pathname_work(dip, buffer);
  MutexGuard guard{dip->devi_lock};
  for (const ddi_minor_data& entry : minors_of(dip)) {
    if (minor_of(entry).dev != dev) continue;
    snprintf(buffer + length, DEVICE_PATH_MAX - length, ":%s", minor_of(entry).name);
    return DEV_OK;
  }
  // The buffer then holds the node's path without a minor name.
  return DEV_FAILED;
}

const char* i_path_to_drv(const char* firmware_path) {
  NodeQuery query{prom_finddevice(firmware_path), nullptr};
  if (query.nodeid == PROM_BAD_NODE || query.nodeid == PROM_NO_NODE) return nullptr;
  ReadGuard guard{devinfo_tree_lock};
  ddi_walk_devs(ddi_root_node(), i_find_node, &query);
  return query.binding_name;
}

int i_ddi_resolve_pathname(const char* path, dev_info_t** dipp, dev_t* devp) {
  if (*path != '/') return EINVAL;
  dev_info_t* dip = ddi_root_node();
  if (ddi_hold_installed_driver(dip->devi_major) == nullptr) return ENODEV;
  ndi_hold_devi(dip);
  // Captured by reference: whichever node the descent has reached is released with its driver, on
  // an error as on success.
  ScopeExit release{[&] { release_node_and_driver(dip); }};

  Pathname rest;
  if (const int error = pn_get(path, UIO_SYSSPACE, &rest)) return error;
  KmemBuffer<char> text{MAXNAMELEN};
  const char* minor_name = nullptr;
  for (pn_skipslash(&rest); rest.pn_pathlen != 0; pn_skipslash(&rest)) {
    if (pn_getcomponent(&rest, text.get()) != 0) return PATH_UNRESOLVED;
    const Component component = parse_name(text.get());
    dev_info_t* child = hold_child(dip, component);
    if (child == nullptr) return PATH_UNRESOLVED;
    // The child is held before its parent is let go, so the descent never stands on a node that
    // could be freed.
    release_node_and_driver(std::exchange(dip, child));
    // Overwritten by each component, so only the last one's minor counts: "/pci@0:x/sd@1,0" ends
    // with none. It points into `text`, which therefore has to outlive the loop.
    minor_name = component.minor;
  }

  if (devp != nullptr) *devp = device_number(dip, minor_name);
  if (dipp != nullptr) {
    // A second driver hold, for the caller to release. The node's own hold ends with this
    // function.
    ndi_hold_driver(dip);
    *dipp = dip;
  }
  return 0;
}

dev_t ddi_pathname_to_dev_t(const char* path) {
  dev_t dev;
  return i_ddi_resolve_pathname(path, nullptr, &dev) == 0 ? dev : NODEV;
}

dev_info_t* i_ddi_path_to_devi(const char* path) {
  dev_info_t* dip;
  return i_ddi_resolve_pathname(path, &dip, nullptr) == 0 ? dip : nullptr;
}

int i_ddi_devi_get_ppa(dev_info_t* dip) {
  // A node without the property goes by its instance number.
  return ddi_prop_get_int(ANY_DEVICE, dip, PropFlags::own, PPA_PROPERTY, ddi_get_instance(dip));
}

void i_ddi_devi_set_ppa(dev_info_t* dip, int ppa) { e_ddi_prop_update_int(NODEV, dip, PPA_PROPERTY, ppa); }
