// What the three files on driver configuration ask of each other.
#pragma once

#include <devices/driver.h>
#include <modules/hwconf.h>

// Files the entry under its parent's driver, or frees it if there can be no such parent.
void add_spec(hwc_spec* spec, par_list** groups);

// A copy that names neither a parent nor a class.
hwc_spec* copy_spec(const hwc_spec& spec);

// The ways in which a specification may name a node as its parent, besides its binding and driver names.
class NodeNames {
 public:
  explicit NodeNames(const dev_info_t* dip) : path_{dip} {
    ddi_deviname(dip, node_.get());
    i_ddi_parname(dip, binding_.get());
  }

  const char* path() const { return path_.text()[0] != '\0' ? path_.text() : "/"; }
  const char* node_and_address() const { return without_slash(node_.get()); }
  const char* binding_and_address() const { return without_slash(binding_.get()); }

 private:
  static const char* without_slash(const char* name) { return name[0] == '/' ? name + 1 : name; }

  NodePath path_;
  KmemBuffer<char> node_{DEVICE_PATH_MAX};
  KmemBuffer<char> binding_{DEVICE_PATH_MAX};
};
