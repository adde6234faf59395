// The list of modules, and their way from known through loaded to installed and back.
//
// A record is made when a module is first named and is never freed. Every change of state is made under the record's
// exclusive hold; shared holds count the stub calls in progress, and the loadable system calls taking their entry's
// lock, and only keep the module from being uninstalled.
// mod_lock guards the list, the holds and the dependency lists, and is never held while a module's code runs.
#pragma once

#include <abi/modctl.h>
#include <kplt/kobj.h>
#include <kplt/mutex.h>
#include <os/thread/thread.h>

struct dev_info;
struct dev_ops;
struct mod_modinfo;
struct modlinkage;
struct vfs;

enum class ModLoadFlags : uint8_t { none = 0, no_autounload = 0x1 };
KIVRA_FLAG_SET(ModLoadFlags);

enum class ModHold : int { shared = 1, exclusive = 2 };

enum class ModDebug : uint32_t {
  none = 0,
  entry_points = 0x1,  // trace _init, _fini and _info
  no_autounload = 0x10,
  keep_syscalls = 0x40,
  keep_strmods = 0x80,
  keep_classes = 0x100,
  keep_filesystems = 0x400,
  keep_loaders = 0x800,
  keep_drivers = 0x1000,    // from the automatic unload pass only
  keep_rules = 0x8000,      // device-configuration modules
  keep_policies = 0x10000,  // from the automatic unload pass only
  holds = 0x20000000,
  errors = 0x40000000,
  loads = 0x80000000,
};
KIVRA_FLAG_SET(ModDebug);

struct modctl_list {
  modctl_list* modl_next;
  modctl* modl_modp;
};

struct modctl {
  modctl *mod_next, *mod_prev;  // a ring in order of id, headed by `modules`
  int mod_id;
  module* mod_mp;  // null while not loaded
  kthread_t* mod_inprogress_thread;
  struct mod_modinfo* mod_modinfo;  // its stubs, if any
  modlinkage* mod_linkage;
  const char* mod_filename;  // relative to the module directories
  const char* mod_modname;   // its last component: the record's key
  bool mod_busy;             // held exclusively
  int mod_stub;              // shared holds
  bool mod_loaded;
  bool mod_installed;
  ModLoadFlags mod_loadflags;
  bool mod_want;
  modctl_list* mod_requisites;
  modctl_list* mod_dependents;
  int mod_loadcnt;
  char* mod_text;
  size_t mod_text_size;
};

extern "C" {

extern kmutex_t mod_lock;
extern ModDebug moddebug;
extern int modrootloaded;  // the root file system is mounted
extern kthread_t* mod_aul_thread;

// Reads the binding files and builds the driver, system-call and loader tables. After kmem_init, with t0 current, and
// before kern_setup1 and strinit. It calls mod_hash_init, dacf_init and ipp_init.
void mod_setup();

// ---- Loading and unloading

// The module's id, or -1. Without a directory, `name` is a path relative to the module directories.
int modload(const char* subdir, const char* name);
// Links the module without installing it.
int modloadonly(const char* subdir, const char* name);
int modunload(int id);
int mod_remove_by_name(const char* name);

// These return the record held exclusively, or null with the reason in *status.
modctl* mod_hold_loaded_mod(const char* name, bool use_path, int* status);
modctl* mod_hold_installed_mod(const char* name, bool use_path, int* status);
// For the loader, which releases the hold.
modctl* mod_load_requisite(modctl* dependent, const char* name);

// ---- Holds. The first three hold exclusively, and give null for a record that the calling thread holds already.

modctl* mod_hold_by_name(const char* name);
modctl* mod_hold_by_id(int id);
modctl* mod_hold_next_by_id(int id);
// Under mod_lock. Returns true if it had to wait, in which case no hold was taken.
bool mod_hold_by_modctl(modctl* mp, ModHold kind);
void mod_release(modctl* mp, ModHold kind);  // under mod_lock
void mod_release_mod(modctl* mp, ModHold kind);

// ---- Questions

modctl* mod_find_by_filename(const char* subdir, const char* filename);
// The name of the module whose text holds the address, or "<unknown>". Takes no lock.
const char* mod_containing_pc(const void* pc);
uintptr_t modlookup(const char* name, const char* symbol);
uintptr_t modgetsymvalue(const char* name, bool kernel_only);
const char* modgetsymname(uintptr_t value, size_t* offset);
int modinfo_by_id(int id, modinfo* info);
// Calls the module's _info.
bool mod_getinfo(modctl* mp, modinfo* info);
// Prints if moddebug has any of the bits.
void mod_dprintf(ModDebug bits, const char* format, ...);

// ---- Automatic unloading

[[noreturn]] void mod_uninstall_daemon();
void modreap();
void mod_uninstall_all();
void modunload_disable();
void modunload_enable();
bool mod_in_autounload();

// ---- Drivers: a hold counts in devo_refcnt, and loads the driver if need be. Null if it is not to be had.

dev_ops* mod_hold_dev_by_major(major_t major);
void mod_rele_dev_by_major(major_t major);
// The driver that has the node's name.
dev_ops* mod_hold_dev_by_devi(dev_info* dip);
void mod_rele_dev_by_devi(dev_info* dip);

}  // extern "C"
