// Device ids on nodes. An id is registered as the hardware property "devid", in its string form, for a whole node or
// for one minor node; the searches lead from a device number to its id, and from an id to the device numbers.
#include <devices/devid.h>
#include <os/lib/string.h>
#include <os/time/clock.h>

#include "../framework.h"

int devid_deferred_attach_period = 5;  // seconds between a driver's deferred attaches for a search; -1: never
int ddi_all_drivers_devid;             // search every driver when the hint leads nowhere

namespace {

constexpr char DEVID_PROPERTY[] = "devid";

// For a minor name, its device number; without one, NODEV, which stands for the whole node.
bool device_named(dev_info_t* dip, const char* minor_name, dev_t* devp) {
  *devp = NODEV;
  return minor_name == nullptr || ddi_minorname_to_devtspectype(dip, minor_name, devp, nullptr) == DEV_OK;
}

struct Search {
  const char* id;  // in its string form
  const char* minor_name;
};

bool is_wanted(const ddi_minor& minor, const char* minor_name) {
  if (minor_name == ALL_MINORS) return true;
  if (minor_name == ALL_CHARACTER_MINORS) return minor.spec_type == SpecType::character;
  if (minor_name == ALL_BLOCK_MINORS) return minor.spec_type == SpecType::block;
  return strings_equal(minor.name, minor_name);
}

const ddi_prop_t* registered_id(const dev_info_t& dip, dev_t dev) {
  const ddi_prop_t* id = i_ddi_prop_search(dev, DEVID_PROPERTY, PropFlags::string, &dip.devi_hw_prop_ptr);
  return id != nullptr && id->prop_len > 0 && id->prop_val[id->prop_len - 1] == '\0' ? id : nullptr;
}

// Counts the matching minor nodes of a driver, and stores as many as `found` has room for. Inside its busy marker.
size_t ddi_common_devid_to_devlist(const devnames& driver, const Search& search, KmemBuffer<dev_t>& found) {
  size_t count = 0;
  for (dev_info_t& dip : nodes_of(driver)) {
    if (i_ddi_node_state(&dip) != DS_READY) continue;
    MutexGuard guard{dip.devi_lock};
    const ddi_prop_t* node_id = registered_id(dip, NODEV);
    for (const ddi_minor_data& entry : minors_of(&dip)) {
      if (entry.type != DDM_MINOR || !is_wanted(entry.mu.d_minor, search.minor_name)) continue;
      const ddi_prop_t* id = node_id != nullptr ? node_id : registered_id(dip, entry.mu.d_minor.dev);
      if (id == nullptr || ddi_devid_str_compare(id->prop_val, search.id) != 0) continue;
      if (count < found.count()) found[count] = entry.mu.d_minor.dev;
      count++;
    }
  }
  return count;
}

KmemBuffer<dev_t> collect(major_t major, const Search& search) {
  DriverListGuard list{major};
  KmemBuffer<dev_t> found;
  for (;;) {  // minor nodes may come and go between the counting and the collecting
    const size_t count = ddi_common_devid_to_devlist(devnamesp[major], search, found);
    if (count == found.count()) return found;
    found = KmemBuffer<dev_t>{count};
  }
}

// Tries the instances that were absent so far, though not for every search: that can take long.
bool attach_deferred(major_t major) {
  devnames& driver = devnamesp[major];
  MutexGuard guard{driver.dn_lock};
  if (devid_deferred_attach_period == -1) return false;
  if (lbolt64_now() - driver.dn_devid_ldda < int64_t{devid_deferred_attach_period} * hz) return false;
  guard.unlock();
  e_ddi_deferred_attach(major, NODEV);
  guard.lock();
  driver.dn_devid_ldda = lbolt64_now();
  return true;
}

KmemBuffer<dev_t> ddi_major_devid_to_devlist(major_t major, const Search& search) {
  const dev_ops* ops = ddi_hold_installed_driver(major);
  if (ops == nullptr) return {};
  ScopeExit release{[=] { ddi_rele_driver(major); }};
  if (ops->devo_getinfo == nullptr || !has(devnamesp[major].dn_flags, DevnameFlags::attached)) return {};

  KmemBuffer<dev_t> found = collect(major, search);
  return !found && attach_deferred(major) ? collect(major, search) : std::move(found);
}

// The first driver but `tried` whose name passes the test and which has the id.
template <typename Test>
KmemBuffer<dev_t> search_drivers(const Search& search, major_t tried, Test test) {
  for (major_t major = 0; major < devcnt; major++) {
    const char* name = ddi_major_to_name(major);
    if (major == tried || name == nullptr || *name == '\0' || !test(name)) continue;
    if (KmemBuffer<dev_t> found = ddi_major_devid_to_devlist(major, search)) return found;
  }
  return {};
}

// A hint of full length may be the end of a longer name.
KmemBuffer<dev_t> ddi_hint_devid_to_devlist(const Search& search, const char* hint, major_t tried) {
  if (strlen(hint) != DEVID_HINT_SIZE) return {};
  return search_drivers(search, tried, [=](const char* name) {
    const size_t length = strlen(name);
    return length > DEVID_HINT_SIZE && strings_equal(name + length - DEVID_HINT_SIZE, hint);
  });
}

KmemBuffer<dev_t> ddi_all_drivers_devid_to_devlist(const Search& search, major_t tried) {
  if (ddi_all_drivers_devid == 0) return {};
  return search_drivers(search, tried, [](const char*) { return true; });
}

}  // namespace

int ddi_devid_minor_register(dev_info_t* dip, const char* minor_name, ddi_devid_t id) {
  if (dip == nullptr || ddi_driver_major(dip) == NO_MAJOR || ddi_devid_valid(id) != DEV_OK) return DEV_FAILED;
  dev_t dev;
  if (!device_named(dip, minor_name, &dev)) return DEV_FAILED;

  set_driver_hint(id, dip);
  char* text = ddi_devid_str_encode(id, nullptr);
  const PropResult result = ndi_prop_update_string(dev, dip, DEVID_PROPERTY, text);
  ddi_devid_str_free(text);
  if (result != PropResult::ok) return DEV_FAILED;
  if (minor_name == nullptr) dip->devi_devid = reinterpret_cast<ddi_devid_t>(-1);  // only a mark
  return DEV_OK;
}

void ddi_devid_minor_unregister(dev_info_t* dip, const char* minor_name) {
  dev_t dev;
  if (!device_named(dip, minor_name, &dev)) return;
  if (minor_name == nullptr) dip->devi_devid = nullptr;
  ndi_prop_remove(dev, dip, DEVID_PROPERTY);
}

int ddi_devid_register(dev_info_t* dip, ddi_devid_t id) { return ddi_devid_minor_register(dip, nullptr, id); }
void ddi_devid_unregister(dev_info_t* dip) { ddi_devid_minor_unregister(dip, nullptr); }

int ddi_lyr_get_devid(dev_t dev, ddi_devid_t* idp) {
  const HeldDevice device{dev, VCHR};
  if (device.node() == nullptr) return DEV_FAILED;
  char* text;
  const auto look_up = [&](dev_t owner) {
    return ddi_prop_lookup_string(owner, device.node(), PropFlags::this_node, DEVID_PROPERTY, &text) == PropResult::ok;
  };
  if (!look_up(dev) && !look_up(ANY_DEVICE)) return DEV_FAILED;
  const int result = ddi_devid_str_decode(text, idp, nullptr);
  ddi_prop_free(text);
  return result == DEV_OK && *idp != nullptr ? DEV_OK : DEV_FAILED;
}

int ddi_lyr_get_minor_name(dev_t dev, SpecType spec_type, char** namep) {
  *namep = nullptr;
  const HeldDevice device{dev, VCHR};
  if (device.node() == nullptr) return DEV_FAILED;

  KmemBuffer<char> copy;
  MutexGuard guard{device.node()->devi_lock};
  while (const char* name = ddi_devtspectype_to_minorname(device.node(), dev, spec_type)) {
    const size_t size = strlen(name) + 1;
    if (size == copy.count()) {
      *namep = strcpy(copy.release(), name);
      return DEV_OK;
    }
    Unlocked unlocked{device.node()->devi_lock};
    copy = KmemBuffer<char>{size};
  }
  return DEV_FAILED;
}

int ddi_lyr_devid_to_devlist(const impl_devid* id, const char* minor_name, int* count, dev_t** list) {
  if (ddi_devid_valid(id) != DEV_OK) return DEV_FAILED;
  char hint[DEVID_HINT_SIZE + 1] = {};
  memcpy(hint, id->did_driver, DEVID_HINT_SIZE);
  const major_t hinted = ddi_name_to_major(hint);

  char* text = ddi_devid_str_encode(id, nullptr);
  const Search search{text, minor_name};
  KmemBuffer<dev_t> found = ddi_major_devid_to_devlist(hinted, search);
  if (!found) found = ddi_hint_devid_to_devlist(search, hint, hinted);
  if (!found) found = ddi_all_drivers_devid_to_devlist(search, hinted);
  ddi_devid_str_free(text);

  *count = found.count();
  *list = found.release();
  return *list != nullptr ? DEV_OK : DEV_FAILED;
}

void ddi_lyr_free_devlist(dev_t* list, int count) { kmem_delete_array(list, count); }
