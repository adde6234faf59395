// The boot flags, and the steps of start-up that the platform calls or watches.
#pragma once

#include <os/types.h>

enum class BootFlags : uint32_t {
  none = 0,
  ask = 0x1,  // for the names of the configuration file and the root
  single_user = 0x2,
  halt = 0x8,
  init_name = 0x10,  // the next word is the first program
  no_scripts = 0x20,
  debugger = 0x40,
  writable_root = 0x100,
  configure = 0x800,
  reconfigure = 0x1000,
  verbose = 0x2000,
  flush_cache = 0x10000,
  no_cluster = 0x40000,
};
KIVRA_FLAG_SET(BootFlags);

enum class ClusterFlags : uint32_t { none = 0, configured = 0x1, booted = 0x2, installing = 0x4, devices_enabled = 0x8 };
KIVRA_FLAG_SET(ClusterFlags);

constexpr int BOOT_VERSION = 9;

extern "C" {

extern BootFlags boothowto;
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

// Entered on thread t0 with interrupts masked.
[[noreturn]] void main();
}
