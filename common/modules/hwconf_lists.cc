// Where a driver's specifications are kept: in groups by their parent's driver, and in two hashes, by parent and by
// class, through which a parent finds its children. hwc_hash_lock guards the hashes and hwc_hash_next.
#include <devices/driver.h>
#include <os/lib/format.h>
#include <os/lib/modhash.h>

#include <initializer_list>

#include "framework.h"
#include "hwconf.h"

namespace {

constexpr size_t HASH_CHAINS = 64;
constexpr char PSEUDO_PATH[] = "/pseudo";

kmutex_t hwc_hash_lock;
mod_hash_t* hwc_par_hash;
mod_hash_t* hwc_class_hash;

auto specs_from(hwc_spec* first) { return chain<&hwc_spec::hwc_next>(first); }

// The driver of a parent, which is given as a path or a name, perhaps with a unit address.
major_t get_major(const char* parent) {
  if (parent[0] == '/') {
    const char* driver = i_path_to_drv(parent);
    const major_t major = driver != nullptr ? ddi_name_to_major(driver) : NO_MAJOR;
    if (major != NO_MAJOR) return major;
  }
  char name[DEVICE_NAME_MAX];
  copy_string(name, parent[0] == '/' ? base_name(parent) : parent, sizeof name);
  if (char* address = strchr(name, '@')) *address = '\0';
  return ddi_name_to_major(name);
}

par_list* group_for(major_t major, par_list** groups) {
  for (par_list& group : chain<&par_list::par_next>(*groups)) {
    if (group.par_major == major) return &group;
  }
  par_list** place = groups;
  while (*place != nullptr && (major == PAR_CLASS || (*place)->par_major == PAR_UNBOUND)) place = &(*place)->par_next;
  auto* group = kmem_new<par_list>();
  *group = {*place, nullptr, major};
  return *place = group;
}

// Calls change(hash, key) with the hash that the entry belongs in.
template <typename Change>
void with_hash_of(const hwc_spec& spec, const char* caller, Change change) {
  if (spec.hwc_parent_name != nullptr) return change(hwc_par_hash, spec.hwc_parent_name);
  if (spec.hwc_class_name != nullptr) return change(hwc_class_hash, spec.hwc_class_name);
  cmn_err(Severity::warning, "%s: No class or parent specified", caller);
}

void enter_key(mod_hash_t* hash, const char* key, hwc_spec* first) {
  char* copy = string_dup(key);
  if (mod_hash_insert(hash, copy, first) == 0) return;
  string_free(copy);
  cmn_err(Severity::warning, "hwc hash state inconsistent");
}

void hash_insert(mod_hash_t* hash, const char* key, hwc_spec* spec) {
  hwc_spec* last = mod_hash_lookup<hwc_spec>(hash, key);
  if (last == nullptr) return enter_key(hash, key, spec);
  while (last->hwc_hash_next != nullptr) last = last->hwc_hash_next;
  last->hwc_hash_next = spec;
}

void hash_remove(mod_hash_t* hash, const char* key, hwc_spec* spec) {
  hwc_spec* const old_first = mod_hash_lookup<hwc_spec>(hash, key);
  hwc_spec* first = old_first;
  unlink_from_chain<&hwc_spec::hwc_hash_next>(first, spec);
  spec->hwc_hash_next = nullptr;
  if (first == old_first) return;
  mod_hash_destroy(hash, key);
  if (first != nullptr) enter_key(hash, key, first);
}

// Gathers copies of what the hashes hold under a node's several names.
class ChildSpecs {
 public:
  void add_by_parent(const char* key) {
    if (key == nullptr || key[0] == '\0') return;
    for (size_t i = 0; i < tried_count_; i++) {
      if (strings_equal(tried_[i], key)) return;
    }
    tried_[tried_count_++] = key;
    add(hwc_par_hash, key);
  }

  void add(mod_hash_t* hash, const char* key) {
    for (const hwc_spec& spec : chain<&hwc_spec::hwc_hash_next>(mod_hash_lookup<hwc_spec>(hash, key))) {
      *end_ = copy_spec(spec);
      end_ = &(*end_)->hwc_next;
    }
  }

  hwc_spec* list() const { return list_; }

 private:
  static constexpr size_t NAMES = 5;

  const char* tried_[NAMES];
  size_t tried_count_ = 0;
  hwc_spec* list_ = nullptr;
  hwc_spec** end_ = &list_;
};

}  // namespace

void add_spec(hwc_spec* spec, par_list** groups) {
  const char* parent = spec->hwc_parent_name;
  major_t major = parent != nullptr ? get_major(parent) : PAR_CLASS;
  if (parent != nullptr && major == NO_MAJOR) {
    if (parent[0] != '/' || strncmp(parent, PSEUDO_PATH, sizeof PSEUDO_PATH - 1) == 0) {
      cmn_err(Severity::warning, "add_spec: No major number for %s", parent);
      return hwc_free(spec);
    }
    major = PAR_UNBOUND;
  }
  hwc_spec** end = &group_for(major, groups)->par_specs;
  while (*end != nullptr) end = &(*end)->hwc_next;
  *end = spec;
}

hwc_spec* copy_spec(const hwc_spec& spec) {
  auto* copy = kmem_new<hwc_spec>();
  copy->hwc_devi_name = string_dup(spec.hwc_devi_name);
  copy->hwc_devi_sys_prop_ptr = i_ddi_prop_list_dup(spec.hwc_devi_sys_prop_ptr, AllocFlags::sleep);
  copy->hwc_major = spec.hwc_major;
  return copy;
}

void hwc_free(hwc_spec* spec) {
  string_free(spec->hwc_parent_name);
  string_free(spec->hwc_class_name);
  string_free(spec->hwc_devi_name);
  i_ddi_prop_list_delete(spec->hwc_devi_sys_prop_ptr);
  kmem_delete(spec);
}

void hwc_free_spec_list(hwc_spec* list) {
  for (hwc_spec& spec : chain_removable<&hwc_spec::hwc_next>(list)) hwc_free(&spec);
}

void impl_delete_par_list(par_list* list) {
  for (par_list& group : chain_removable<&par_list::par_next>(list)) {
    hwc_free_spec_list(group.par_specs);
    kmem_delete(&group);
  }
}

void hwc_hash_init() {
  hwc_par_hash = mod_hash_create_strhash("hwc parent spec hash", HASH_CHAINS, mod_hash_null_valdtor);
  hwc_class_hash = mod_hash_create_strhash("hwc class spec hash", HASH_CHAINS, mod_hash_null_valdtor);
}

void hwc_hash(hwc_spec* specs, major_t major) {
  MutexGuard guard{hwc_hash_lock};
  for (hwc_spec& spec : specs_from(specs)) {
    spec.hwc_major = major;
    with_hash_of(spec, "hwc_hash", [&](mod_hash_t* hash, const char* key) { hash_insert(hash, key, &spec); });
  }
}

void hwc_unhash(hwc_spec* specs) {
  MutexGuard guard{hwc_hash_lock};
  for (hwc_spec& spec : specs_from(specs)) {
    with_hash_of(spec, "hwc_unhash", [&](mod_hash_t* hash, const char* key) { hash_remove(hash, key, &spec); });
  }
}

hwc_spec* hwc_get_child_spec(dev_info_t* dip) {
  const NodeNames names{dip};
  const char** classes;
  const int class_count = i_ddi_get_exported_classes(dip, &classes);

  ChildSpecs specs;
  MutexGuard guard{hwc_hash_lock};
  for (const char* key : {names.path(), names.node_and_address(), names.binding_and_address(), ddi_binding_name(dip),
                          ddi_driver_name(dip)}) {
    specs.add_by_parent(key);
  }
  for (int i = 0; i < class_count; i++) specs.add(hwc_class_hash, classes[i]);
  i_ddi_free_exported_classes(classes, class_count);
  return specs.list();
}

par_list* impl_make_parlist(major_t major) {
  devnames& driver = devnamesp[major];
  if (has(driver.dn_flags, DevnameFlags::conf_parsed | DevnameFlags::removed)) return driver.dn_pl;
  if (driver.dn_name == nullptr) return nullptr;

  char file_name[MOD_NAME_MAX];
  par_list* groups = nullptr;
  ddi_prop_t* properties = nullptr;
  if (snprintf(file_name, sizeof file_name, "drv/%s.conf", driver.dn_name) >= sizeof file_name ||
      hwc_parse(file_name, &groups, &properties) != 0) {
    return nullptr;
  }

  if (properties != nullptr) driver.dn_global_prop_ptr = i_ddi_prop_list_create(properties);
  for (par_list& group : chain<&par_list::par_next>(groups)) hwc_hash(group.par_specs, major);
  const bool force_attach = !i_ddi_io_initialized() && i_ddi_prop_search(ANY_DEVICE, "ddi-forceattach",
                                                                         PropFlags::integer, &properties) != nullptr;
  driver.dn_pl = groups;
  change_driver_flags(major, DevnameFlags::conf_parsed, DevnameFlags::none);
  if (force_attach) change_driver_flags(major, DevnameFlags::force_attach, DevnameFlags::none);
  return groups;
}

int impl_free_parlist(major_t major) {
  devnames& driver = devnamesp[major];
  if (driver.dn_global_prop_ptr != nullptr) i_ddi_prop_list_rele(std::exchange(driver.dn_global_prop_ptr, nullptr));
  for (par_list& group : chain<&par_list::par_next>(driver.dn_pl)) hwc_unhash(group.par_specs);
  impl_delete_par_list(std::exchange(driver.dn_pl, nullptr));
  change_driver_flags(major, DevnameFlags::none, DevnameFlags::conf_parsed);
  return 0;
}

par_list* get_unbound_parlist(major_t major) {
  par_list* first = devnamesp[major].dn_pl;
  return first != nullptr && first->par_major == PAR_UNBOUND ? first : nullptr;
}
