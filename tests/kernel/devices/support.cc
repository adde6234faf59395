/*
 * Makes, binds and removes nodes for the tests, and counts the nodes in use by asking the cache
 * that they are allocated from.
 */
#include "support.h"

#include <modules/linkage.h>
#include <modules/modctl.h>

MODULE_DEPENDS_ON("misc/devlab");

extern kmem_cache_t* ddi_node_cache;

dev_info_t* test_bus(int index) {
  dev_info_t* bus = i_ddi_path_to_devi(index == 0 ? "/testbus@e,1000" : "/testbus@e,2000");
  VERIFY(bus != nullptr);
  ddi_rele_driver(BUS_MAJOR);  // an attached nexus is never unloaded
  return bus;
}

size_t nodes_in_use() { return kmem_cache_stat(ddi_node_cache, "buf_inuse"); }

bool unload(const char* driver) {
  const modctl* module = mod_find_by_filename("drv", driver);
  return module != nullptr && modunload(module->mod_id) == 0;
}

Node::Node(dev_info_t* parent, const char* name, const char* unit, const char* switch_on) {
  ndi_devi_alloc_sleep(parent, name, SELF_IDENTIFYING_NODEID, &dip_);
  if (unit != nullptr) set("unit", unit);
  if (switch_on != nullptr) ndi_prop_create_boolean(NODEV, dip_, switch_on);
}

Node::~Node() {
  // With this property set the driver refuses to detach, and the check below would fail.
  clear("stubborn");
  CHECK_EQ(offline(ConfigFlags::remove), DEV_OK);
}

int Node::initialize() {
  if (ndi_devi_bind_driver(dip_, ConfigFlags::none) != DEV_OK) return DEV_FAILED;
  // Only the bind gives the node its major number, so the list cannot be locked any earlier.
  DriverListGuard list{dip_->devi_major};
  return ddi_initchild(ddi_get_parent(dip_), dip_);
}
