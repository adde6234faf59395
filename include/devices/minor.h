// Minor nodes: the names and device numbers by which a driver makes its devices known.
// A node's list is read under its devi_lock.
#pragma once

#include <devices/devinfo.h>

enum class SpecType : int { any = 0, character = 0x2000, block = 0x6000 };

enum class ddi_minor_type : int {
  DDM_MINOR,
  DDM_ALIAS,          // stands for an entry on the clone driver's node
  DDM_DEFAULT,        // what a path without a minor name means
  DDM_INTERNAL_PATH,  // not exported as a device
};
using enum ddi_minor_type;

// The clone bit, and a privilege class: how far the device reaches in a cluster.
enum class MinorFlags : uint32_t {
  none = 0,
  clone = 0x1,
  everywhere = 0x2,
  one_host = 0x4,
  each_host = 0x6,  // makes a second entry of the class `numbered`
  numbered = 0x8,
  class_mask = 0xe,
};
KIVRA_FLAG_SET(MinorFlags);

inline constexpr char PSEUDO_NODE_TYPE[] = "ddi_pseudo";
inline constexpr char NETWORK_NODE_TYPE[] = "ddi_network";

struct ddi_minor {
  char* name;
  dev_t dev;
  SpecType spec_type;
  const char* node_type;  // the driver's string, not a copy
  int iminor;
  int eminor;
  MinorFlags mdclass;
};

struct ddi_minor_alias {
  ddi_minor_data* dmp;
};

struct ddi_minor_data {
  ddi_minor_data* next;
  dev_info_t* dip;
  ddi_minor_type type;
  union {
    ddi_minor d_minor;
    ddi_minor_alias d_alias;
  } mu;
};

// The minor node that an entry is, or stands for.
inline const ddi_minor& minor_of(const ddi_minor_data& entry) {
  return (entry.type == DDM_ALIAS ? *entry.mu.d_alias.dmp : entry).mu.d_minor;
}

extern "C" {

// A null node type means PSEUDO_NODE_TYPE.
int ddi_create_minor_node(dev_info_t* dip, const char* name, SpecType spec_type, minor_t minor, const char* node_type,
                          MinorFlags flags);
int ddi_create_default_minor_node(dev_info_t* dip, const char* name, SpecType spec_type, minor_t minor,
                                  const char* node_type, MinorFlags flags);
int ddi_create_internal_pathname(dev_info_t* dip, const char* name, SpecType spec_type, minor_t minor);
void ddi_remove_minor_node(dev_info_t* dip, const char* name);  // null: all of them

// Ordinary minor nodes only. The second is called with devi_lock held, and SpecType::any matches both kinds.
int ddi_minorname_to_devtspectype(dev_info_t* dip, const char* name, dev_t* devp, SpecType* spec_type);
const char* ddi_devtspectype_to_minorname(dev_info_t* dip, dev_t dev, SpecType spec_type);

}  // extern "C"
