// Device control: the helpers with which a nexus driver serves an administration command.
#include <devices/devctl.h>
#include <devices/hotplug.h>
#include <fs/specfs.h>
#include <os/lib/format.h>
#include <os/lib/nvlist.h>
#include <os/lib/string.h>

#include "../framework.h"

namespace {

// A null address means that the name was not given, which is no error. The buffer is stored in the
// handle before it is filled, so that after a failed read ndi_dc_freehdl still finds and frees it.
bool copy_name_in(uint32_t address, char** name) {
  if (address == 0) return true;
  *name = kmem_new_array<char>(DEVICE_NAME_MAX);
  return UserPtr<const char>{address}.read_string(*name, DEVICE_NAME_MAX) == 0;
}

bool copy_list_in(uint32_t address, size_t size, nvlist_t** list) {
  if (address == 0) return true;
  // The size comes from the user, so it is bounded before kernel memory is allocated for it.
  if (size == 0 || size > DEVCTL_MAX_LIST) return false;
  KmemBuffer<char> packed{size};
  return UserPtr<const char>{address}.read(packed.get(), size) == 0 &&
         nvlist_unpack(packed.get(), size, list, AllocFlags::sleep) == 0;
}

// Copies the value out to the address the user gave in the request; a failed copy becomes
// DEV_BAD_ADDRESS.
template <typename T>
int answer(const devctl_iocdata* handle, const T& value) {
  return handle->cpyout_buf.as<T>().write(value) == 0 ? DEV_OK : DEV_BAD_ADDRESS;
}

DevctlDeviceState device_state(dev_info_t* dip, major_t major) {
  DriverListGuard list{major};
  // The order decides for a node with both bits: it is offline. Busy is only ever added to online.
  if (in_state(dip, DeviceState::offline)) return DevctlDeviceState::offline;
  if (in_state(dip, DeviceState::down)) return DevctlDeviceState::down;
  const bool busy = devi_stillreferenced(dip) == DeviceUse::referenced;
  return busy ? DevctlDeviceState::online | DevctlDeviceState::busy : DevctlDeviceState::online;
}

// T and Stored are deduced separately, so the pointer that value_of yields need only convert to
// the one that update takes.
template <typename T, typename Stored>
PropResult update_array(dev_info_t* dip, const nvpair_t* pair, int (*value_of)(const nvpair_t*, T**, uint32_t*),
                        PropUpdateArray<Stored>* update) {
  T* values;
  uint32_t count;
  if (value_of(pair, &values, &count) != 0) return PropResult::bad_argument;
  return update(NODEV, dip, nvpair_name(pair), values, count);
}

PropResult add_property(dev_info_t* dip, const nvpair_t* pair) {
  switch (nvpair_type(pair)) {
    case DATA_TYPE_INT32: {
      int32_t value;
      nvpair_value_int32(pair, &value);
      return ndi_prop_update_int(NODEV, dip, nvpair_name(pair), value);
    }
    case DATA_TYPE_STRING: {
      char* value;
      nvpair_value_string(pair, &value);
      return ndi_prop_update_string(NODEV, dip, nvpair_name(pair), value);
    }
    case DATA_TYPE_BYTE_ARRAY: return update_array(dip, pair, nvpair_value_byte_array, ndi_prop_update_byte_array);
    case DATA_TYPE_INT32_ARRAY: return update_array(dip, pair, nvpair_value_int32_array, ndi_prop_update_int_array);
    case DATA_TYPE_STRING_ARRAY:
      return update_array(dip, pair, nvpair_value_string_array, ndi_prop_update_string_array);
    // A type not listed here fails the whole creation: i_dc_devi_create frees the node and returns
    // EINVAL.
    default: return PropResult::bad_argument;
  }
}

// Builds a node under the parent from the user's list, turning each pair but the name into a
// property. On failure the half-built node is freed and *dipp is left alone, so the caller has
// nothing to undo.
int i_dc_devi_create(const devctl_iocdata* handle, dev_info_t* parent, dev_info_t** dipp) {
  const nvlist_t* list = handle->nvl_user;
  char* name;
  if (list == nullptr || nvlist_lookup_string(list, DEVCTL_NODE_NAME, &name) != 0) return EINVAL;
  // A name of exactly DEVICE_NAME_MAX characters is refused too, as it would leave no room for the
  // terminator.
  if (strlen(name) >= DEVICE_NAME_MAX) return EINVAL;

  dev_info_t* dip;
  ndi_devi_alloc_sleep(parent, name, SELF_IDENTIFYING_NODEID, &dip);
  for (nvpair_t* pair = nullptr; (pair = nvlist_next_nvpair(list, pair)) != nullptr;) {
    // The name has already gone into the node itself and must not become a property as well.
    if (strings_equal(nvpair_name(pair), DEVCTL_NODE_NAME)) continue;
    if (const PropResult result = add_property(dip, pair); result != PropResult::ok) {
      ndi_devi_free(dip);
      return result == PropResult::no_memory ? ENOMEM : EINVAL;
    }
  }
  *dipp = dip;
  return 0;
}

int create_offline(dev_info_t* dip) {
  set_device_state(dip, DeviceState::offline | DeviceState::report);
  // Without a major number no driver was bound, and there would be no driver list to lock for the
  // step below.
  if (ndi_devi_online(dip, ConfigFlags::bind_only) != DEV_OK || dip->devi_major == NO_MAJOR) return ENXIO;
  DriverListGuard list{dip->devi_major};
  return ddi_initchild(ddi_get_parent(dip), dip) == DEV_OK ? 0 : EINVAL;
}

int create_online(dev_info_t* dip) {
  if (ndi_devi_online(dip, ConfigFlags::attach_now) != DEV_OK) return ENXIO;
  // Going online can succeed without a driver having been found, so the node's state is checked as
  // well.
  return i_ddi_node_state(dip) >= DS_BOUND ? 0 : ENODEV;
}

// Tells the user the node's name and address, if a buffer was given for it. A node "sd" at "1,0"
// is answered as "sd@1,0", and one without an address as "sd@".
int answer_with_name(const devctl_iocdata* handle, const dev_info_t* dip) {
  if (!handle->cpyout_buf) return 0;
  char text[DEVICE_NAME_MAX];
  const char* address = ddi_get_name_addr(dip);
  snprintf(text, sizeof text, "%s@%s", ddi_node_name(dip), address != nullptr ? address : "");
  return handle->cpyout_buf.write(text, strlen(text));
}

}  // namespace

// Copies the request and all it points to into the kernel, so that later steps work on a handle
// the user cannot change. The caller gets the handle only on success, and must give it back with
// ndi_dc_freehdl.
int ndi_dc_allochdl(UserPtr<const devctl_request> user, devctl_iocdata** handlep) {
  devctl_request request;
  if (user.read(request) != 0) return DEV_BAD_ADDRESS;
  auto* handle = kmem_new<devctl_iocdata>();
  handle->cmd = request.cmd;
  handle->flags = request.flags;
  handle->cpyout_buf = UserPtr<void>{request.cpyout_buf};
  if (!copy_name_in(request.c_nodename, &handle->c_nodename) ||
      !copy_name_in(request.c_unitaddr, &handle->c_unitaddr) ||
      !copy_list_in(request.nvl_user, request.nvl_usersz, &handle->nvl_user)) {
    ndi_dc_freehdl(handle);
    return DEV_BAD_ADDRESS;
  }
  *handlep = handle;
  return DEV_OK;
}

// Also takes a half-filled handle from ndi_dc_allochdl, whose absent parts are null. The names are
// freed by the full DEVICE_NAME_MAX they were allocated with, not by their length.
void ndi_dc_freehdl(devctl_iocdata* handle) {
  if (handle->c_nodename != nullptr) kmem_delete_array(handle->c_nodename, DEVICE_NAME_MAX);
  if (handle->c_unitaddr != nullptr) kmem_delete_array(handle->c_unitaddr, DEVICE_NAME_MAX);
  if (handle->nvl_user != nullptr) nvlist_free(handle->nvl_user);
  kmem_delete(handle);
}

int ndi_dc_return_dev_state(dev_info_t* dip, const devctl_iocdata* handle) {
  if (dip == nullptr || handle == nullptr) return DEV_FAILED;
  const major_t major = ddi_driver_major(dip);
  // device_state locks the list of the driver with this number, so a node without one cannot be
  // answered for.
  return major != NO_MAJOR ? answer(handle, device_state(dip, major)) : DEV_FAILED;
}

int ndi_dc_return_bus_state(dev_info_t* dip, const devctl_iocdata* handle) {
  BusState state;
  // The state is filled in only when ndi_get_bus_state succeeds, and that call also refuses a null
  // node.
  return handle != nullptr && ndi_get_bus_state(dip, &state) == DEV_OK ? answer(handle, state) : DEV_FAILED;
}

int ndi_dc_return_ap_state(const devctl_ap_state* state, const devctl_iocdata* handle) {
  if (state == nullptr || handle == nullptr) return DEV_FAILED;
  // The reserved bytes are cleared in a copy, so that nothing the driver left in them reaches the
  // user and the driver's own state stays as it was.
  devctl_ap_state copy = *state;
  bzero(copy.ap_reserved, sizeof copy.ap_reserved);
  return answer(handle, copy);
}

// A node can be made in one call or in two. With *dipp null it is built from the handle's list;
// with a node there, such as one from an earlier build_only call, that node is taken further. So
// *dipp must be set before the call whenever dipp is given.
int ndi_dc_devi_create(const devctl_iocdata* handle, dev_info_t* parent, DevctlCreate how, dev_info_t** dipp) {
  dev_info_t* dip = dipp != nullptr ? *dipp : nullptr;
  if (how == DevctlCreate::build_only && dipp == nullptr) return EINVAL;  // nobody would have the node
  if (dip == nullptr) {
    if (const int error = i_dc_devi_create(handle, parent, &dip)) return error;
  }

  int error = 0;
  if (how != DevctlCreate::build_only) {
    TreeChangeGuard changing;  // nobody else removes the node while it is being made
    error = has(handle->flags, DevctlFlags::create_offline) ? create_offline(dip) : create_online(dip);
    if (error == 0) error = answer_with_name(handle, dip);
    // Failing to copy the name out also undoes the node, even one the caller brought. The exchange
    // leaves null for *dipp, so that the caller does not keep a pointer to a removed node.
    if (error != 0) ndi_devi_offline(std::exchange(dip, nullptr), ConfigFlags::remove);
  }
  if (dipp != nullptr) *dipp = dip;
  return error;
}

int ndi_get_bus_state(dev_info_t* dip, BusState* state) {
  if (dip == nullptr || state == nullptr || ddi_get_driver(dip) == nullptr || !is_nexus(ddi_get_driver(dip))) {
    return DEV_FAILED;
  }
  // Read once, so that both tests see the same bits while others may change them. With both bits
  // set, quiesced is the answer.
  const DeviceState bits = read_once(dip->devi_state);
  *state = has(bits, DeviceState::bus_quiesced) ? BusState::quiesced
           : has(bits, DeviceState::bus_down)   ? BusState::shut_down
                                                : BusState::active;
  return DEV_OK;
}

int ndi_set_bus_state(dev_info_t* dip, BusState state) {
  if (dip == nullptr) return DEV_FAILED;
  switch (state) {
    case BusState::active:
      // Active has no bit of its own: it is the absence of the other two, which are cleared in one
      // change.
      i_devi_change_state(dip, DeviceState::report, DeviceState::bus_quiesced | DeviceState::bus_down);
      return DEV_OK;
    case BusState::quiesced: set_device_state(dip, DeviceState::bus_quiesced | DeviceState::report); return DEV_OK;
    case BusState::shut_down: set_device_state(dip, DeviceState::bus_down | DeviceState::report); return DEV_OK;
  }
  // Reached only by a value outside the enumeration.
  return DEV_FAILED;
}
