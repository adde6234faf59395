// Minor nodes. A clone minor node is an entry on the clone driver's node, whose minor number is the major number of
// the driver that made it, and an alias of that entry on that driver's own node; the alias holds the clone driver.
//
// A list is changed under its node's devi_lock. A removal also keeps the list marked busy while, with the lock dropped,
// it tells the rest of the system.
#include <devices/instance.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>

#include "../framework.h"

int vexddi_netifname_constraints = 1;

namespace {

constexpr size_t INTERFACE_NAME_MAX = 16;

struct MinorRequest {
  dev_info_t* dip;
  const char* name;
  SpecType spec_type;
  minor_t minor;
  const char* node_type;
  MinorFlags flags;
  ddi_minor_type type;

  bool is_clone() const { return has(flags, MinorFlags::clone); }
};

void complain(const MinorRequest& request) {
  cmn_err(Severity::warning, "Cannot create minor node for <%s> <%s> <%d>", ddi_binding_name(request.dip), request.name,
          request.minor);
}

// ---- Network interface names

// An interface is named by its driver and a unit number, so the driver's name may not run into a number.
bool apply_ifname_constraints(const char* name) {
  const size_t length = strlen(name);
  if (length == 0 || length > INTERFACE_NAME_MAX || is_digit(name[0]) || is_digit(name[length - 1])) return false;
  for (size_t i = 0; i < length; i++) {
    if (!is_letter(name[i]) && !is_digit(name[i]) && name[i] != '_') return false;
  }
  return true;
}

bool names_an_interface(const MinorRequest& request) {
  return request.type == DDM_MINOR && strings_equal(request.node_type, NETWORK_NODE_TYPE) &&
         !strings_equal(request.name, "llc1") && !strings_equal(request.name, "llc2");
}

bool interface_name_is_valid(const MinorRequest& request) {
  size_t length = strlen(request.name);
  if (!request.is_clone()) {
    while (length > 0 && is_digit(request.name[length - 1])) length--;
  }
  const char* driver = ddi_driver_name(request.dip);
  if (strlen(driver) != length || strncmp(driver, request.name, length) != 0) {
    cmn_err(Severity::warning, "Minor name <%s> does not match network driver name <%s>", request.name, driver);
    return false;
  }
  if (apply_ifname_constraints(driver)) return true;
  cmn_err(Severity::warning,
          "Network driver's name: <%s> violates network driver naming constraints (see  ddi_create_minor_node(9F)).",
          driver);
  return false;
}

// ---- Creating

bool is_acceptable(const MinorRequest& request) {
  if (request.spec_type != SpecType::character && request.spec_type != SpecType::block) return false;
  if (request.name == nullptr) return false;
  if (request.minor > MAX_MINOR) {
    cmn_err(Severity::warning, "%s%d:%s minor 0x%x too big for 32-bit applications", ddi_binding_name(request.dip),
            ddi_get_instance(request.dip), request.name, request.minor);
    return false;
  }
  if (ddi_driver_major(request.dip) == NO_MAJOR) {
    complain(request);
    cmn_err(Severity::plain, "Can't find major dev number for <%s>\n", ddi_binding_name(request.dip));
    return false;
  }
  return vexddi_netifname_constraints == 0 || !names_an_interface(request) || interface_name_is_valid(request);
}

MinorFlags privilege_class(const MinorRequest& request) {
  const MinorFlags asked = request.flags & MinorFlags::class_mask;
  if (any(asked) && asked <= MinorFlags::numbered) return asked;
  return request.is_clone() || is_pseudo_device(request.dip) ? MinorFlags::everywhere : MinorFlags::numbered;
}

// The clone driver's node, with that driver held.
dev_info_t* hold_clone_node(const MinorRequest& request) {
  const major_t major = ddi_name_to_major("clone");
  if (ddi_hold_installed_driver(major) != nullptr) {
    if (dev_info_t* node = ddi_find_devinfo("clone", NO_INSTANCE, true)) return node;
    ddi_rele_driver(major);
  }
  complain(request);
  cmn_err(Severity::plain,
          major == NO_MAJOR ? "Can't find clone major dev number\n" : "Can't find clone devinfo node\n");
  return nullptr;
}

void ddi_append_minor_node(dev_info_t* dip, ddi_minor_data* entry) {
  MutexGuard guard{dip->devi_lock};
  i_devi_enter(dip, DeviceState::changing_minors, DeviceState::changing_minors, true);
  entry->dip = dip;
  ddi_minor_data** link = &dip->devi_minor;
  while (*link != nullptr) link = &(*link)->next;
  *link = entry;
  i_devi_exit(dip, DeviceState::changing_minors, true);
}

// Makes the entry on `owner`, and an alias of it if that is the clone node.
ddi_minor_data* add_entry(const MinorRequest& request, dev_info_t* owner, dev_t dev, MinorFlags mdclass) {
  auto entry = KmemBuffer<ddi_minor_data>::zeroed(1, AllocFlags::no_sleep);
  auto alias = KmemBuffer<ddi_minor_data>::zeroed(request.is_clone() ? 1 : 0, AllocFlags::no_sleep);
  if (!entry || (request.is_clone() && !alias)) return nullptr;
  char* name = i_ddi_strdup(request.name, AllocFlags::no_sleep);
  if (name == nullptr) return nullptr;

  entry->type = request.type;
  entry->mu.d_minor = {name, dev, request.spec_type, request.node_type, 0, -1, mdclass};
  ddi_append_minor_node(owner, entry.get());
  if (alias) {
    alias->type = DDM_ALIAS;
    alias->mu.d_alias.dmp = entry.get();
    ddi_append_minor_node(request.dip, alias.release());
  }
  return entry.release();
}

int create_in_class(const MinorRequest& request, MinorFlags mdclass) {
  dev_info_t* owner = request.is_clone() ? hold_clone_node(request) : request.dip;
  if (owner == nullptr) return DEV_FAILED;
  const minor_t minor = request.is_clone() ? ddi_driver_major(request.dip) : request.minor;
  ddi_minor_data* entry = add_entry(request, owner, makedevice(ddi_driver_major(owner), minor), mdclass);
  if (entry == nullptr) {
    if (request.is_clone()) ddi_rele_driver(owner->devi_major);
    return DEV_FAILED;
  }

  // The minor nodes of an attach are announced with their node.
  if (!in_state(request.dip, DeviceState::attaching | DeviceState::detaching)) {
    i_log_devfs_minor_create(owner, request.name);
  }
  dacfc_match_create_minor(request.name, request.node_type, owner, entry, request.flags);
  return DEV_OK;
}

int ddi_create_minor_common(MinorRequest request) {
  if (request.node_type == nullptr) request.node_type = PSEUDO_NODE_TYPE;
  if (!is_acceptable(request)) return DEV_FAILED;
  const MinorFlags mdclass = privilege_class(request);
  if (create_in_class(request, mdclass) != DEV_OK) return DEV_FAILED;
  return mdclass == MinorFlags::each_host ? create_in_class(request, MinorFlags::numbered) : DEV_OK;
}

// ---- Removing

void free_entry(ddi_minor_data* entry) {
  dacfc_forget_minor(entry);
  string_free(entry->mu.d_minor.name);
  kmem_delete(entry);
}

void ddi_remove_minor_alias_node(dev_info_t* clone, ddi_minor_data* entry) {
  {
    MutexGuard guard{clone->devi_lock};
    unlink_from_chain<&ddi_minor_data::next>(clone->devi_minor, entry);
  }
  free_entry(entry);
}

void free_alias(ddi_minor_data* alias) {
  dev_info_t* clone = alias->mu.d_alias.dmp->dip;
  ddi_remove_minor_alias_node(clone, alias->mu.d_alias.dmp);
  ddi_rele_driver(clone->devi_major);
  kmem_delete(alias);
}

ddi_minor_data* unlink_first_named(dev_info_t* dip, const char* name) {
  MutexGuard guard{dip->devi_lock};
  for (ddi_minor_data& entry : minors_of(dip)) {
    if (name != nullptr && !strings_equal(name, minor_of(entry).name)) continue;
    unlink_from_chain<&ddi_minor_data::next>(dip->devi_minor, &entry);
    return &entry;
  }
  return nullptr;
}

}  // namespace

int ddi_create_minor_node(dev_info_t* dip, const char* name, SpecType spec_type, minor_t minor, const char* node_type,
                          MinorFlags flags) {
  return ddi_create_minor_common({dip, name, spec_type, minor, node_type, flags, DDM_MINOR});
}

int ddi_create_default_minor_node(dev_info_t* dip, const char* name, SpecType spec_type, minor_t minor,
                                  const char* node_type, MinorFlags flags) {
  return ddi_create_minor_common({dip, name, spec_type, minor, node_type, flags, DDM_DEFAULT});
}

int ddi_create_internal_pathname(dev_info_t* dip, const char* name, SpecType spec_type, minor_t minor) {
  return ddi_create_minor_common({dip, name, spec_type, minor, "internal", MinorFlags::none, DDM_INTERNAL_PATH});
}

void ddi_remove_minor_node(dev_info_t* dip, const char* name) {
  i_devi_enter(dip, DeviceState::changing_minors, DeviceState::changing_minors, false);
  while (ddi_minor_data* entry = unlink_first_named(dip, name)) {
    i_log_devfs_minor_remove(dip, minor_of(*entry).name);
    if (entry->type == DDM_ALIAS) {
      free_alias(entry);
    } else {
      free_entry(entry);
      if (name != nullptr) break;
    }
  }
  i_devi_exit(dip, DeviceState::changing_minors, false);
}

int ddi_minorname_to_devtspectype(dev_info_t* dip, const char* name, dev_t* devp, SpecType* spec_type) {
  MutexGuard guard{dip->devi_lock};
  for (const ddi_minor_data& entry : minors_of(dip)) {
    if (entry.type != DDM_MINOR || !strings_equal(entry.mu.d_minor.name, name)) continue;
    if (devp != nullptr) *devp = entry.mu.d_minor.dev;
    if (spec_type != nullptr) *spec_type = entry.mu.d_minor.spec_type;
    return DEV_OK;
  }
  return DEV_FAILED;
}

const char* ddi_devtspectype_to_minorname(dev_info_t* dip, dev_t dev, SpecType spec_type) {
  ASSERT(mutex_owned(&dip->devi_lock));
  for (const ddi_minor_data& entry : minors_of(dip)) {
    if (entry.type != DDM_MINOR) continue;
    const ddi_minor& minor = entry.mu.d_minor;
    if (minor.dev == dev && (spec_type == SpecType::any || minor.spec_type == spec_type)) return minor.name;
  }
  return nullptr;
}
