// What the system and the machine call themselves.
#pragma once

#include <abi/system.h>

extern "C" {

extern utsname_t utsname;
extern char srpc_domain[SYS_NMLN];
extern const char architecture[];
extern char platform[SYS_NMLN];  // from a boot property, by setup_ddi
extern const char isa_list[];
extern const char hw_provider[];
extern const char hw_serial[];

// After a boot over the network: the server's reply, behind room for the interface's name, and the device's path.
extern char* dhcack;
extern const char* netdev_path;

void nodename_set();  // told when utsname.nodename has changed
// The machine's own selectors of sysconfig; fails through set_errno.
int mach_sysconfig(ConfigName name);
// The firmware's name for a device path.
const char* convert_boot_device_name(const char* path);
}
