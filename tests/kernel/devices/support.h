// Making nodes for a test, and looking at what the framework did.
#pragma once

#include <devices/hotplug.h>
#include <devices/minor.h>
#include <os/lib/string.h>
#include <tests/check.h>
#include <tests/fixtures/devices/lab.h>
#include <tests/kernel/messages.h>

// The first or second test bus, attached.
dev_info_t* test_bus(int index = 0);

size_t nodes_in_use();
bool unload(const char* driver);

// A persistent node that is taken off line and removed at the end of its scope.
class Node : Immovable {
 public:
  Node(dev_info_t* parent, const char* name, const char* unit, const char* switch_on = nullptr);
  ~Node();

  operator dev_info_t*() const { return dip_; }
  dev_info_t* operator->() const { return dip_; }

  void set(const char* name, const char* value) { ndi_prop_update_string(NODEV, dip_, name, value); }
  void clear(const char* name) { ndi_prop_remove(NODEV, dip_, name); }
  int online() { return ndi_devi_online(dip_, ConfigFlags::attach_now); }
  int offline(ConfigFlags flags = ConfigFlags::none) { return ndi_devi_offline(dip_, flags); }
  int initialize();
  dev_t device() const { return makedevice(dip_->devi_major, dip_->devi_instance * LEAF_MINORS); }

 private:
  dev_info_t* dip_;
};

// A leaf on the first bus, attached.
struct Leaf : Node {
  Leaf() : Node{test_bus(), "testleaf", "leaf"} { CHECK_EQ(online(), DEV_OK); }
};
