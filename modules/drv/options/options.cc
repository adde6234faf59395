// The driver of the "options" node, whose properties are the last resort of every search. It never detaches.
#include <devices/driver.h>
#include <modules/linkage.h>

namespace {

dev_ops options_ops = {.devo_attach = nulldev};
modldrv driver{&mod_driverops, "system options", &options_ops};

}  // namespace

MODULE_LINKAGE(&driver)
