// What the machine hands to the core at boot, and the steps of `main` that are the platform's.
#pragma once

#include <os/types.h>

enum class BootFlags : int {
  none = 0,
  ask_names = 0x1,
  single_user = 0x2,
  halt = 0x8,
  init_named = 0x10,
  no_boot_script = 0x20,
  debugger = 0x40,
  writable_root = 0x100,
  configure = 0x800,
  reconfigure = 0x1000,
  verbose = 0x2000,
  flush_cache = 0x10000,
  no_cluster = 0x40000,
};
KIVRA_FLAG_SET(BootFlags);

// A run of physical memory.
struct memlist {
  uint64_t address;
  uint64_t size;
  memlist* next;
};

struct BootOps;
using Initialiser = void (*)();

extern "C" {

extern BootFlags boothowto;

// Boot properties: "boot-args", "mfg-name", "impl-arch-name". The first returns the length, the second 0; both -1 if
// there is no such property.
extern BootOps* bootops;
int bop_getproplen(BootOps* ops, const char* name);
int bop_getprop(BootOps* ops, const char* name, void* value);

// Claims a range of kernel addresses before the heap manages them. Returns `address`, or null.
void* bop_alloc_virt(BootOps* ops, void* address, size_t size);

extern memlist* phys_install;  // all memory
extern memlist* phys_avail;    // less the kernel image and the boot archive, in address order
extern pgcnt_t physinstalled;

// The translation tables that the machine runs on when `main` is called. The root table maps physical memory, the
// kernel image and the on-board devices with 16 MB entries, and every context points at it.
constexpr int MMU_CONTEXTS = 256;
constexpr int ROOT_TABLE_ENTRIES = 256;
extern uint32_t kernel_root_table[ROOT_TABLE_ENTRIES];
extern uint32_t context_table[MMU_CONTEXTS];

// The bounds of the kernel image.
extern char kernel_text[], kernel_text_end[], kernel_data[], kernel_end[];

void startup();
void vm_init();
void post_startup();
extern const Initialiser init_tbl[];  // each ends with null
extern const Initialiser mp_init_tbl[];

// Whether mdboot runs the halt callbacks.
extern int mdboot_invoke_cb;

// Ends the machine. `command` and `function` are uadmin's.
[[noreturn]] void mdboot(int command, int function, const char* boot_arguments);

}  // extern "C"
