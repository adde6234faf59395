// Driver configuration files, drv/NAME.conf: device nodes that no probing finds, and a driver's global properties.
//
// A driver's lists change only while the device framework has marked the driver busy. The hashes through which a parent
// finds its children's specifications have a lock of their own.
#pragma once

#include <os/types.h>

struct ddi_prop;
struct dev_info;
struct dev_ops;

// One node to make, under the parent named or under every parent that exports the class.
struct hwc_spec {
  hwc_spec* hwc_next;
  char* hwc_parent_name;
  char* hwc_class_name;
  char* hwc_devi_name;
  ddi_prop* hwc_devi_sys_prop_ptr;
  hwc_spec* hwc_hash_next;
  major_t hwc_major;  // of the driver whose file it comes from
};

// The specifications of one file whose parents have one driver.
struct par_list {
  par_list* par_next;
  hwc_spec* par_specs;
  major_t par_major;
};
constexpr major_t PAR_CLASS = major_t(-1);    // they name a class; the last group
constexpr major_t PAR_UNBOUND = major_t(-2);  // they name a path that has no known driver; the first group

extern "C" {

// Reads the driver's file, unless it has been read.
par_list* impl_make_parlist(major_t major);
int impl_free_parlist(major_t major);
par_list* get_unbound_parlist(major_t major);

// Makes the driver's specified nodes under the parents that exist.
int impl_make_devinfos(major_t major);
// Attaches a newly installed driver's hardware nodes, and makes its unbound specifications' nodes beside them.
void attach_driver_to_hw_nodes(major_t major, dev_ops* ops);

// Copies of the specifications that name this node as parent, for hwc_free_spec_list().
hwc_spec* hwc_get_child_spec(dev_info* dip);

// Adds to *groups and *properties. 0, or -1 if the file cannot be opened.
int hwc_parse(const char* name, par_list** groups, ddi_prop** properties);

void hwc_hash_init();
void hwc_hash(hwc_spec* specs, major_t major);
void hwc_unhash(hwc_spec* specs);

void hwc_free(hwc_spec* spec);
void hwc_free_spec_list(hwc_spec* list);
void impl_delete_par_list(par_list* list);

}  // extern "C"
