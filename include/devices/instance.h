// Instance numbers: unique among a driver's nodes, and kept across boots by /etc/path_to_inst.
#pragma once

#include <devices/devinfo.h>

struct in_drv;

enum class ClusterState : int { DC_READONLY, DC_INSTALLING, DC_READY };
using enum ClusterState;

// The numbering policy, which a cluster module may replace.
struct dc_ops {
  int version;
  int (*dc_get_major)(const char* driver, major_t* major);
  int (*dc_free_major)(const char* driver, major_t major);
  int (*dc_major_name)(major_t major, char* driver);
  int (*dc_sync_instances)();
  int (*dc_instance_path)(major_t major, char* path, int instance);
  int (*dc_get_instance)(major_t major, const char* path, int* instance);
  int (*dc_free_instance)(major_t major, const char* path, int instance);
  int (*dc_map_minor)(major_t major, minor_t minor, minor_t* result, int type);
  int (*dc_unmap_minor)(major_t major, minor_t minor);
  int (*dc_resolve_minor)(major_t major, minor_t minor, minor_t* result, int* type);
  int (*dc_devconfig_lock)();
  int (*dc_devconfig_unlock)();
  int (*dc_service_config)();
};

extern "C" {

extern dc_ops dcops;
extern const char* instance_file;

void e_ddi_instance_init();
void in_pathin(const char* path, int instance, const char* driver);  // one line of the file; `driver` may be null

int e_ddi_assign_instance(dev_info_t* dip);
void e_ddi_keep_instance(dev_info_t* dip);
void e_ddi_free_instance(dev_info_t* dip);
int in_next_local_instance(major_t major);
bool is_pseudo_device(const dev_info_t* dip);

// Parks the dn_inlist of a driver that is being removed, and gives the numbers back once it is named again.
void e_ddi_orphan_instance_nos(in_drv* list);
void e_ddi_unorphan_instance_nos();

int dcops_install(const dc_ops* ops, ClusterState state);
int dc_get_linstance_count();  // the numbers that were handed out during a cluster boot
int dc_get_linstance(int index, major_t* major, const char** path, int* instance);

// Device paths of one host of a cluster begin "/node@" (the base) and its number (together, the prefix).
const char* i_ddi_get_dpath_base();
const char* i_ddi_get_dpath_prefix();
int ddi_get_dev_nodeid(major_t major, int instance);  // 0 when the device's path names no host

}  // extern "C"
