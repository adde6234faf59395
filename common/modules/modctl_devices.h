// The commands of modctl that concern drivers and devices. Each returns 0 or an error number.
#pragma once

#include <abi/modctl.h>
#include <devices/minor.h>
#include <os/user_ptr.h>

// Declares the handlers that run_command calls for driver and device commands, with user memory
// passed as UserPtr so that it is reached only by copying. Variable-length answers mostly come in
// pairs, one call for the size and one for the data; modctl_devid2paths does both, measuring when
// its buffer is null.
int modctl_add_major(UserPtr<const modconfig> record);
int modctl_rem_major(major_t major);
int modctl_getmaj(UserPtr<const char> name, size_t size, UserPtr<major_t> result);
int modctl_getname(UserPtr<char> buffer, size_t size, UserPtr<const major_t> major);
int modctl_load_drvconf(major_t major);
int modctl_unload_drvconf(major_t major);

int modctl_devt2instance(dev_t dev, UserPtr<int> result);
int modctl_get_fbname(UserPtr<char> buffer);
int modctl_sizeof_devid(dev_t dev, UserPtr<size_t> result);
int modctl_get_devid(dev_t dev, size_t size, UserPtr<void> buffer);
int modctl_sizeof_minorname(dev_t dev, SpecType type, UserPtr<size_t> result);
int modctl_get_minorname(dev_t dev, SpecType type, size_t size, UserPtr<char> buffer);
int modctl_devid2paths(UserPtr<const void> devid, uint32_t minors, UserPtr<size_t> length, UserPtr<char> buffer);
