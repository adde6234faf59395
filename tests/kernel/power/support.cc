/*
 * Builds device nodes for the power tests, turns the idle scan on and off, and hands over what the
 * driver has noted. A node gets its properties before it is attached and is removed when its scope
 * ends.
 */
#include "support.h"

#include <modules/linkage.h>
#include <os/lib/string.h>

MODULE_DEPENDS_ON("drv/powered");

namespace {

void set_scanning(bool on) {
  MutexGuard guard{pm_scan_lock};
  autopm_enabled = on;
}

}  // namespace

dev_info_t* top_bus() {
  static dev_info_t* bus;
  if (bus == nullptr) bus = i_ddi_path_to_devi("/powered@e,3000");
  VERIFY(bus != nullptr);
  return bus;
}

Device::Device(dev_info_t* parent, const char* unit, Strings components, Strings switches) {
  ndi_devi_alloc_sleep(parent, "powered", SELF_IDENTIFYING_NODEID, &dip_);
  ndi_prop_update_string(NODEV, dip_, "unit", unit);
  if (components.size() != 0) {
    ndi_prop_update_string_array(NODEV, dip_, "pm-components", components.begin(), components.size());
  }
  for (const char* name : switches) ndi_prop_create_boolean(NODEV, dip_, name);
  VERIFY(attach() == DEV_OK);
}

Device::~Device() {
  CHECK_EQ(dip_->devi_pm_kidsupcnt, 0);
  CHECK_EQ(detach(ConfigFlags::remove), DEV_OK);
}

Scanning::Scanning() {
  set_scanning(true);
  pm_rescan();
}

Scanning::~Scanning() {
  set_scanning(false);
  // Clearing the flag does not stop a pass that already holds the list. Taking the list as writer
  // waits for such a pass to let go.
  const ScanListGuard after_the_last_pass{RwMode::writer};
}

// The next call overwrites the returned text.
const char* journal() {
  static char taken[JOURNAL_SIZE];
  MutexGuard guard{power_lab.lock};
  strcpy(taken, power_lab.journal);
  power_lab.journal[0] = '\0';
  return taken;
}
