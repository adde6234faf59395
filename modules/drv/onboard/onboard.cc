// The nexus of the on-board buses, which need no programming: it names their children, translates their addresses by
// the bus's "ranges", and passes all else upward. /etc/driver_aliases says which buses they are.
#include <kplt/devices.h>
#include <modules/linkage.h>

namespace {

constexpr bus_ops onboard_bus_ops = {.bus_ctl = impl_ddi_vexbus_ctlops};
dev_ops onboard_ops = {.devo_attach = nulldev, .devo_bus_ops = &onboard_bus_ops};
modldrv driver{&mod_driverops, "on-board buses", &onboard_ops};

}  // namespace

MODULE_LINKAGE(&driver)
