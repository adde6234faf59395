// Changing the device tree while the system runs: configuring a nexus, on-lining and off-lining nodes.
// The operations return DEV_OK, DEV_FAILED or DEV_BUSY, and may not be called before hotplug_daemon_init.
#pragma once

#include <devices/devinfo.h>

extern "C" {

void hotplug_daemon_init();  // from main

// The tree-change semaphore, which its owner may take again; `circular` is handed back at the release.
void i_ndi_block_device_tree_changes(int* circular);
void i_ndi_allow_device_tree_changes(int circular);

int ndi_devi_config(dev_info_t* dip, ConfigFlags flags);
int ndi_devi_unconfig(dev_info_t* dip, ConfigFlags flags);
void i_ndi_devi_config_by_major(major_t major);
int ndi_devi_online(dev_info_t* dip, ConfigFlags flags);
int ndi_devi_offline(dev_info_t* dip, ConfigFlags flags);

// The queue of nodes that wait for the daemon. An empty queue does not mean that the last attach has ended.
int i_ndi_attach_new_devinfo(major_t major);  // under the semaphore
bool i_ndi_devi_hotplug_queue_empty(bool nowait, uint32_t seconds);

void i_ndi_devi_report_status_change(dev_info_t* dip, const char* path);  // `path` may be null

}  // extern "C"

class [[nodiscard]] TreeChangeGuard : Immovable {
 public:
  TreeChangeGuard() { i_ndi_block_device_tree_changes(&circular_); }
  ~TreeChangeGuard() { i_ndi_allow_device_tree_changes(circular_); }

 private:
  int circular_;
};
