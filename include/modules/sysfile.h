// The kernel configuration file, etc/system: variables to set, modules to exclude or force, and the root and swap.
// It is read once, before there are threads; the list of its entries never changes afterwards.
#pragma once

#include <os/types.h>

struct modctl;
struct vnode;

enum class SysCommand : int {
  exclude = 0,
  include = 1,
  forceload = 2,
  rootdev = 3,
  rootfs = 4,
  swapdev = 5,
  swapfs = 6,
  moddir = 7,
  set = 8,
  unknown = 9,
  set32 = 10,
  set64 = 11,
};

enum class SysOp : int { none = 0, assign = 1, bit_and = 2, bit_or = 3 };

struct sysparam {
  sysparam* sys_next;
  SysCommand sys_type;
  SysOp sys_op;
  char* sys_modnam;   // the module of a "set" line; null for the kernel
  char* sys_ptr;      // the variable of a "set" line, or the value of another command
  uint64_t sys_info;  // the value of a "set" line
};

// The passes of mod_sysctl(), and what each takes as its argument.
enum class SysPass : int {
  forceload = 0,         // null; the platform runs it once the root is mounted
  kernel_variables = 1,  // null
  module_variables = 2,  // the modctl just loaded
  check_exclude = 3,     // a module or file name; the result is 1 if it is excluded
};

enum class BootObjFlags : uint32_t { none = 0, valid = 0x1 };
KIVRA_FLAG_SET(BootObjFlags);

struct bootobj {
  char bo_fstype[16];
  char bo_name[256];
  BootObjFlags bo_flags;
  size_t bo_size;
  vnode* bo_vp;
};

extern "C" {

extern const char* systemfile;
extern bootobj rootfs, swapfile;
extern sysparam* sysparam_hd;  // in the order of the file

// From kmem_init, between its two phases. With `ask`, the file's name is asked for on the console.
void mod_read_system_file(bool ask);
int mod_sysctl(SysPass pass, const void* argument);
// Calls `function` on each entry of that type until one gives non-zero, which is returned.
int mod_sysctl_type(SysCommand type, int (*function)(sysparam*, void*), void* argument);
void setparams();

}  // extern "C"
