// Setting up the console device.

#include <devices/devno.h>
#include <devices/driver.h>
#include <kplt/console.h>
#include <os/log/cmn_err.h>
#include <streams/autopush.h>
#include <streams/module.h>

// Points the three console device numbers at minor 0 of the console driver and registers the line
// module to be pushed on all its minors. Without the driver or the module they stay NODEV.
dev_t uconsdev = NODEV;
dev_t rconsdev = NODEV;
dev_t rwsconsdev = NODEV;

// Neither hold is ever released.
void consconfig() {
  const major_t major = ddi_name_to_major("console");
  const int discipline = findmod("line");
  if (major == NO_MAJOR || ddi_hold_installed_driver(major) == nullptr || discipline == NO_MODULE) {
    cmn_err(Severity::warning, "consconfig: there is no console");
    return;
  }
  uconsdev = rconsdev = rwsconsdev = makedevice(major, 0);

  // Static, because the autopush chain keeps pointing to it after the return.
  static autopush_t entry;
  MutexGuard guard{sad_lock};
  autopush_t*& chain = strpcache[major & strpmask];
  entry = {.ap_nextp = chain,
           .ap_common = {.apc_cmd = AutopushScope::all_minors, .apc_major = major, .apc_npush = 1},
           .ap_list = {static_cast<uint16_t>(discipline)},
           .ap_cnt = 1};
  chain = &entry;
}
