// The boot arguments, and the steps of start-up that the platform calls or watches.
#pragma once

#include <kplt/boot.h>
#include <os/types.h>

enum class ClusterFlags : uint32_t {
  none = 0,
  configured = 0x1,
  booted = 0x2,
  installing = 0x4,
  devices_enabled = 0x8
};
KIVRA_FLAG_SET(ClusterFlags);

constexpr int BOOT_VERSION = 9;

extern "C" {

extern char kern_bootargs[256];
extern const char* initname;
extern ClusterFlags cluster_bootflags;
extern int interrupts_unleashed;
extern int swaploaded;  // start-up has got far enough for modules to be loaded in the usual way
extern int netboot;

int check_boot_version(int version);
void bootflags();
// Sets up process 0, threads and ids: on the boot thread, after kmem_init and mod_setup.
void kern_setup1();
void* boot_virt_alloc(void* addr, size_t size);

// The first code of the process that becomes init.
[[noreturn]] void icode();

// Entered on thread t0 with interrupts masked.
[[noreturn]] void main();
}
