// The clone driver, whose node carries every clone minor node. Minor number N stands for "a new device of the STREAMS
// driver with major number N"; the special-device file system opens that driver directly, so nothing ever arrives here.
//
// It has no detach entry point, so once the first clone minor node has loaded it, it stays: its node is where every
// clone minor node lives, for the life of the system. Each clone minor node holds it only while the driver that made
// it is attached; a clone open holds only the driver that it opens.
#include <devices/driver.h>
#include <modules/linkage.h>

namespace {

dev_info_t* clone_node;

int clone_attach(dev_info_t* dip, ddi_attach_cmd_t) {
  clone_node = dip;
  return DEV_OK;
}

int clone_info(dev_info_t*, ddi_info_cmd_t command, void*, void** result) {
  *result = command == DDI_INFO_DEVT2DEVINFO ? clone_node : info_instance(0);
  return DEV_OK;
}

cb_ops clone_entries = {.cb_flag = DriverFlags::mt_safe};
dev_ops clone_ops = {.devo_getinfo = clone_info, .devo_attach = clone_attach, .devo_cb_ops = &clone_entries};
modldrv driver{&mod_driverops, "clone opens", &clone_ops};

}  // namespace

MODULE_LINKAGE(&driver)
