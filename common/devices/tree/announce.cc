// The system events that tell user level to bring /devices, /dev and the instance file up to date.
#include <devices/sysevent/sysevent.h>
#include <os/lib/nvlist.h>
#include <os/log/cmn_err.h>
#include <os/thread/lifecycle.h>

#include "../framework.h"

namespace {

struct DevfsEvent {
  const char* subclass;
  const char* path = nullptr;
  const char* minor_name = nullptr;
};

bool attach_names(sysevent_t* event, const DevfsEvent& what, AllocFlags alloc) {
  nvlist_t* names;
  if (nvlist_alloc(&names, NvFlags::unique_name_and_type, alloc) != 0) return false;
  if (nvlist_add_string(names, "di.path", what.path) == 0 &&
      (what.minor_name == nullptr || nvlist_add_string(names, "mi.name", what.minor_name) == 0) &&
      sysevent_attach_attributes(event, names) == SyseventResult::ok) {
    return true;
  }
  nvlist_free(names);
  return false;
}

sysevent_t* new_event(const char* subclass, AllocFlags alloc) {
  return sysevent_alloc("EC_devfs", subclass, "ZEBK:kern:ddi", alloc);
}

SyseventResult post(const DevfsEvent& what, AllocFlags alloc) {
  sysevent_t* event = new_event(what.subclass, alloc);
  if (event == nullptr) return SyseventResult::no_memory;
  sysevent_id_t id;
  const bool complete = what.path == nullptr || attach_names(event, what, alloc);
  const SyseventResult result = complete ? log_sysevent(event, alloc, &id) : SyseventResult::no_memory;
  sysevent_free(event);
  return result;
}

// For something new, which will have no device file if the event is lost.
void announce(dev_info_t* dip, const char* subclass, const char* minor_name, AllocFlags alloc) {
  const NodePath path{dip, alloc};
  const SyseventResult result =
      path.text() != nullptr ? post({subclass, path.text(), minor_name}, alloc) : SyseventResult::no_memory;
  const char* driver = ddi_driver_name(dip);
  if (result == SyseventResult::no_transport) {
    cmn_err(Severity::warning, "/devices or /dev may not be current for driver %s (%s). Run nodemkr -i %s", driver,
            "evrelayd not responding", driver);
  } else if (result != SyseventResult::ok) {
    cmn_err(Severity::warning, "/devices or /dev may not be current for driver %s. Run nodemkr -i %s", driver, driver);
  }
}

}  // namespace

void i_log_devfs_add_devinfo(dev_info_t* dip) {
  if (!i_ddi_io_initialized() || !in_state(dip, DeviceState::announce)) return;
  clear_device_state(dip, DeviceState::announce);
  announce(dip, "ESC_devfs_devi_add", nullptr, AllocFlags::sleep);
}

void i_log_devfs_remove_devinfo(const char* path) { post({"ESC_devfs_devi_remove", path}, AllocFlags::sleep); }

void i_log_devfs_minor_create(dev_info_t* dip, const char* name) {
  announce(dip, "ESC_devfs_minor_create", name, servicing_interrupt() ? AllocFlags::no_sleep : AllocFlags::sleep);
}

void i_log_devfs_minor_remove(dev_info_t* dip, const char* name) {
  if (in_state(dip, DeviceState::attaching | DeviceState::detaching) || i_ddi_node_state(dip) < DS_INITIALIZED) return;
  post({"ESC_devfs_minor_remove", NodePath{dip}.text(), name}, AllocFlags::sleep);
}

void i_log_devfs_instance_mod() {
  if (!i_ddi_io_initialized()) return;
  const SyseventResult result = post({"ESC_devfs_instance_mod"}, AllocFlags::no_sleep);
  if (result != SyseventResult::ok && result != SyseventResult::no_memory) {
    cmn_err(Severity::warning, "i_log_devfs_instance_mod: failed to post event");
  }
}
