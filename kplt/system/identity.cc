// What the system and the machine call themselves.

#include <kplt/identity.h>
#include <os/proc/syscall.h>

utsname_t utsname = {
    .sysname = "Kivra", .nodename = "kivra", .release = "1.0", .version = "generic", .machine = "sparcv8"};
char srpc_domain[SYS_NMLN];
const char architecture[] = "sparc";
char platform[SYS_NMLN];
const char isa_list[] = "sparcv8 sparcv7 sparc";
const char hw_provider[] = "generic";
const char hw_serial[] = "0";

char* dhcack;
const char* netdev_path;

// Nothing on this machine keeps a copy of the name.
void nodename_set() {}

int mach_sysconfig(ConfigName) { return set_errno(EINVAL); }

// The kernel's device paths are the firmware's.
const char* convert_boot_device_name(const char* path) { return path; }
