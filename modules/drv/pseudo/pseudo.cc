// The nexus of the devices that are no hardware. A child's instance number, which is its address too, comes from its
// "instance" property; failing that it is the one it was made with, or 0.
#include <devices/nexus.h>
#include <devices/power/power.h>
#include <modules/linkage.h>
#include <os/lib/format.h>
#include <os/log/cmn_err.h>

namespace {

int init_child(dev_info_t* child) {
  const int instance = ddi_prop_get_int(ANY_DEVICE, child, PropFlags::own, "instance", max(ddi_get_instance(child), 0));
  if (instance < 0) return DEV_FAILED;
  char address[sizeof "2147483647"];
  numtos(instance, address);
  ddi_set_name_addr(child, address);
  child->devi_instance = instance;
  pm_init_child(child);
  return DEV_OK;
}

int uninit_child(dev_info_t* child) {
  pm_uninit_child(child);
  ddi_set_name_addr(child, nullptr);
  return DEV_OK;
}

int pseudo_ctl(dev_info_t* dip, dev_info_t* rdip, ddi_ctl_enum_t op, void* arg, void* result) {
  switch (op) {
    case DDI_CTLOPS_INITCHILD: return init_child(static_cast<dev_info_t*>(arg));
    case DDI_CTLOPS_UNINITCHILD: return uninit_child(static_cast<dev_info_t*>(arg));
    case DDI_CTLOPS_REPORTDEV:
      cmn_err(Severity::plain, "?pseudo-device: %s%d\n", ddi_driver_name(rdip), ddi_get_instance(rdip));
      return DEV_OK;
    default: return ddi_ctlops(dip, rdip, op, arg, result);
  }
}

constexpr bus_ops pseudo_bus_ops = {.bus_map = nullbusmap, .bus_ctl = pseudo_ctl};
dev_ops pseudo_ops = {.devo_attach = nulldev, .devo_bus_ops = &pseudo_bus_ops};
modldrv driver{&mod_driverops, "pseudo devices", &pseudo_ops};

}  // namespace

MODULE_LINKAGE(&driver)
