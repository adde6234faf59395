// The framework's start-up, which copies the firmware's device tree, and the reset of devices at shutdown.
#include <devices/instance.h>
#include <devices/sysevent/sysevent.h>
#include <kplt/boot.h>
#include <kplt/devices.h>
#include <kplt/identity.h>
#include <kplt/prom.h>
#include <modules/bindings.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>

#include "../framework.h"

dev_info_t* top_devinfo;
char* rootname;

namespace {

constexpr size_t FIRMWARE_NAME_MAX = 32;

KmemBuffer<char> boot_property(const char* name) {
  auto value = KmemBuffer<char>::zeroed(max(bop_getproplen(bootops, name), 0) + 1);
  bop_getprop(bootops, name, value.get());
  return value;
}

// The root node is named after the machine, so that name has to bind to the root nexus.
void bind_root_name(major_t major) {
  if (make_mbind(rootname, major, nullptr, &mb_hashtab)) return;
  cmn_err(Severity::warning,
          "A driver or driver alias has already registered the name \"%s\".  The root nexus needs to use this name, "
          "and will override the existing entry. Please correct /etc/name_to_major and/or /etc/driver_aliases and "
          "reboot.",
          rootname);
  delete_mbind(rootname, &mb_hashtab);
  if (!make_mbind(rootname, major, nullptr, &mb_hashtab)) panic("mb_hashtab: inconsistent state.");
}

void impl_create_root_class() {
  const major_t major = ddi_name_to_major("rootnex");
  if (major == NO_MAJOR) panic("Couldn't find major number for 'rootnex'");

  rootname = boot_property("mfg-name").release();
  for (char* slash; (slash = strchr(rootname, '/')) != nullptr;) *slash = '_';
  add_class(rootname, "root");
  bind_root_name(major);
  copy_string(platform, boot_property("impl-arch-name").get(), sizeof platform);
}

// A firmware property that fits in `size` bytes with one to spare; its length, or -1. A name is given its NUL.
int getlongprop_buf(pnode_t node, const char* property, char* buffer, int size) {
  int length = prom_getproplen(node, property);
  if (length < 1 || length >= size || prom_getprop(node, property, buffer) == -1) return -1;
  if (strings_equal(property, "name") && buffer[length - 1] != '\0') buffer[length++] = '\0';
  return length;
}

// Copies the first acceptable firmware node from `node` on. One that has no usable name, or that the platform refuses,
// is left out with its whole subtree.
void copy_first_acceptable(pnode_t node, dev_info_t* parent) {
  for (; node != PROM_NO_NODE && node != PROM_BAD_NODE; node = prom_nextnode(node)) {
    char name[FIRMWARE_NAME_MAX];
    if (getlongprop_buf(node, "name", name, sizeof name) == -1 || check_status(node, name, parent) != DEV_OK) continue;
    ddi_add_child(parent, name, node, NO_INSTANCE);
    return;
  }
}

// Makes the node's next sibling and its first child, just before the walk needs them.
void get_neighbors(dev_info_t* dip) {
  if (dev_info_t* parent = ddi_get_parent(dip)) copy_first_acceptable(prom_nextnode(ddi_get_nodeid(dip)), parent);
  copy_first_acceptable(prom_childnode(ddi_get_nodeid(dip)), dip);
}

void di_dfs(dev_info_t* first, void (*visit)(dev_info_t*)) {
  for (dev_info_t& dip : chain<&dev_info::devi_sibling>(first)) {
    visit(&dip);
    di_dfs(ddi_get_child(&dip), visit);
  }
}

void create_devinfo_tree() {
  i_ddi_node_cache_init();
  dev_info_t* root =
      i_ddi_alloc_node(nullptr, rootname, prom_nextnode(PROM_NO_NODE), NO_INSTANCE, nullptr, AllocFlags::sleep);
  root->devi_major = ddi_name_to_major("rootnex");
  devnamesp[root->devi_major].dn_head = root;
  i_ddi_set_binding_name(root, rootname);
  i_ddi_set_node_state(root, DS_BOUND);
  top_devinfo = root;
  di_dfs(root, get_neighbors);
}

Walk reset_leaf_device(dev_info_t* dip, void*) {
  const dev_ops* ops = ddi_get_driver(dip);
  if (ops != nullptr && ops->devo_cb_ops != nullptr && !is_nodev(ops->devo_reset)) devi_reset(dip, DDI_RESET_FORCE);
  return Walk::proceed;
}

}  // namespace

void setup_ddi() {
  e_ddi_instance_init();
  impl_ddi_init_nodeid();
  impl_create_root_class();
  create_devinfo_tree();
  impl_ddi_callback_init();
  log_event_init();
  mta_init();
  i_ddi_load_drvconf(NO_MAJOR);
}

void i_ddi_init_root() {
  if (impl_ddi_vexbus_initchild(top_devinfo) != DEV_OK) panic("Could not initialize root nexus");
  i_ddi_set_node_state(top_devinfo, DS_INITIALIZED);
}

// Takes no lock: the system is going down.
void reset_leaves() { ddi_walk_devs(top_devinfo, reset_leaf_device, nullptr); }
