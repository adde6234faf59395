// Making the device nodes that a driver's configuration file specifies. The caller owns the driver's busy marker.
#include <kplt/devices.h>
#include <modules/bindings.h>

#include "framework.h"
#include "hwconf.h"

namespace {

// Turns configuration specifications into child nodes under the parents they match. Control enters
// with a driver's whole group list, where class groups are first rewritten into parent groups, or
// with nodes waiting for their driver, where only the unbound group is applied. Both ways use a
// NodeMaker, which matches specifications against a parent and numbers the children it keeps. A
// specification's parent is compared as a path if it starts with '/', as a name with address if it
// contains '@', and otherwise as a binding or driver name.
bool match_parent(const dev_info_t* dip, const NodeNames& names, const char* parent) {
  if (parent[0] == '/') return strings_equal(parent, names.path());
  if (strchr(parent, '@') != nullptr) {
    return strings_equal(parent, names.node_and_address()) || strings_equal(parent, names.binding_and_address());
  }
  const char* driver = ddi_driver_name(dip);
  return strings_equal(parent, ddi_binding_name(dip)) || (driver != nullptr && strings_equal(parent, driver));
}

hwc_spec* impl_replicate_hwc_spec(const hwc_spec& spec, const char* parent) {
  hwc_spec* copy = copy_spec(spec);
  copy->hwc_parent_name = string_dup(parent);
  return copy;
}

// For each specification that names a class, one that names each driver that exports the class.
par_list* impl_replicate_class_spec(const par_list& class_group) {
  par_list* groups = nullptr;
  for (const hwc_class& exported : chain<&hwc_class::class_next>(hcl_head)) {
    for (const hwc_spec& spec : chain<&hwc_spec::hwc_next>(class_group.par_specs)) {
      // A class with three exporters turns one specification into three; a class without exporters
      // yields none, so the result may be null.
      if (!strings_equal(spec.hwc_class_name, exported.class_name)) continue;
      add_spec(impl_replicate_hwc_spec(spec, exported.class_exporter), &groups);
    }
  }
  return groups;
}

class NodeMaker {
 public:
  NodeMaker(major_t major, mta_handle* parallel) : unbound_{get_unbound_parlist(major)}, parallel_{parallel} {}

  bool has_unbound() const { return unbound_ != nullptr; }

  void make_unbound_children(dev_info_t* parent) {
    if (unbound_ != nullptr) make_children(parent, *unbound_);
  }

  void make_groups(par_list* groups) {
    for (const par_list& group : chain<&par_list::par_next>(groups)) {
      if (group.par_major == PAR_CLASS) {
        par_list* by_parent = impl_replicate_class_spec(group);
        make_groups(by_parent);
        impl_delete_par_list(by_parent);
      } else if (group.par_major != PAR_UNBOUND) {
        impl_attach_child_devinfos(group);
      }
    }
  }

 private:
  void impl_attach_child_devinfos(const par_list& group) {
    // The hold keeps the parents' driver in place while its instance list is walked. If it fails,
    // there is nothing to release.
    if (ddi_hold_installed_driver(group.par_major) == nullptr) return;
    for (dev_info_t& parent : chain<&dev_info::devi_next>(devnamesp[group.par_major].dn_head)) {
      if (i_ddi_node_state(&parent) != DS_READY) continue;
      // Unbound specifications go first and so take the lower numbers.
      make_unbound_children(&parent);
      make_children(&parent, group);
    }
    ddi_rele_driver(group.par_major);
  }

  void make_children(dev_info_t* parent, const par_list& group) {
    const NodeNames names{parent};
    for (const hwc_spec& spec : chain<&hwc_spec::hwc_next>(group.par_specs)) {
      if (match_parent(parent, names, spec.hwc_parent_name)) make_child(parent, spec);
    }
  }

  void make_child(dev_info_t* parent, const hwc_spec& spec) {
    dev_info_t* child = ddi_add_child(parent, spec.hwc_devi_name, PSEUDO_NODEID, next_instance_);
    child->devi_sys_prop_ptr = i_ddi_prop_list_dup(spec.hwc_devi_sys_prop_ptr, AllocFlags::sleep);
    // A refused child is removed before the count moves on, so its number goes to the next one.
    if (impl_check_cpu(child) != DEV_OK) {
      ddi_remove_child(child, 0);
      return;
    }
    next_instance_++;
    // By now the number is spent: a child that fails here stays in the tree and keeps it.
    if (impl_initnode(child) != DEV_OK) return;
    if (parallel_ != nullptr) {
      mta_add_dip(parallel_, child);
    } else {
      impl_initdev(child);
    }
  }

  par_list* unbound_;
  mta_handle* parallel_;
  int next_instance_ = 0;
};

bool awaits_driver(const dev_info_t* dip) {
  return i_ddi_node_state(dip) != DS_READY && !has(dip->devi_state, DeviceState::offline) &&
         ndi_dev_is_persistent_node(dip);
}

}  // namespace

int impl_make_devinfos(major_t major) {
  devnames& driver = devnamesp[major];
  // Read before any node is made; a nested call for the same driver leaves the flags to the
  // outermost one.
  const bool outermost = driver.dn_circular == 0;
  mta_handle* parallel = mta_get_handle(major);
  NodeMaker{major, parallel}.make_groups(driver.dn_pl);
  // Children were only queued while the groups were walked; they are handed over once all groups
  // are done.
  if (parallel != nullptr) mta_attach_devi_list(parallel);
  if (outermost) change_driver_flags(major, DevnameFlags::conf_nodes, DevnameFlags::none);
  return 0;
}

// The holds are released by the nodes' own major numbers: a node bound through "compatible" bears another name.
void attach_driver_to_hw_nodes(major_t major, dev_ops*) {
  NodeMaker maker{major, nullptr};
  for (dev_info_t& dip : nodes_of(devnamesp[major])) {
    if (!awaits_driver(&dip)) continue;
    dev_info_t* parent = ddi_get_parent(&dip);
    // The parent is brought up before children are made under it, and its hold lasts until they
    // are made.
    if (maker.has_unbound() && parent != nullptr && impl_proto_to_cf2(parent) == DEV_OK) {
      maker.make_unbound_children(parent);
      mod_rele_dev_by_major(parent->devi_major);
    }
    if (impl_proto_to_cf2(&dip) == DEV_OK) mod_rele_dev_by_major(dip.devi_major);
  }
}
