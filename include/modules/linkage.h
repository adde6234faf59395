// The contract that every loadable module is written against.
//
// A module lists what it adds to the kernel in a `modlinkage`, and has three entry points that hand that list to
// mod_install(), mod_remove() and mod_info(). A module with nothing else to do in them writes
//
//   modldrv driver{&mod_driverops, "null device", &null_ops};
//   MODULE_LINKAGE(&driver)
//
// A module without _fini is never unloaded. No constructor of a static object is run.
#pragma once

#include <abi/modctl.h>
#include <os/types.h>

struct dacfsw;
struct dev_ops;
struct execsw;
struct fmodsw;
struct ipp_ops;
struct modctl;
struct sclass;
struct sysent;
struct vfssw;

constexpr int MODREV_1 = 1;

struct modlinkage {
  int ml_rev;
  void* ml_linkage[4];  // the records below, ended by null
};

// How one kind of linkage record is entered in its kernel table, taken out, and located.
struct mod_ops {
  int (*modm_install)(void* record, modlinkage* linkage);
  int (*modm_remove)(void* record, modlinkage* linkage);
  int (*modm_info)(void* record, modlinkage* linkage, int* where);
};

struct modlmisc {
  const mod_ops* misc_modops;
  const char* misc_linkinfo;
};
struct modldrv {
  const mod_ops* drv_modops;
  const char* drv_linkinfo;
  dev_ops* drv_dev_ops;
};
struct modlsys {
  const mod_ops* sys_modops;
  const char* sys_linkinfo;
  struct sysent* sys_sysent;
};
struct modlfs {
  const mod_ops* fs_modops;
  const char* fs_linkinfo;
  struct vfssw* fs_vfssw;
};
struct modlstrmod {
  const mod_ops* strmod_modops;
  const char* strmod_linkinfo;
  struct fmodsw* strmod_fmodsw;
};
struct modlsched {
  const mod_ops* sched_modops;
  const char* sched_linkinfo;
  struct sclass* sched_class;
};
struct modlexec {
  const mod_ops* exec_modops;
  const char* exec_linkinfo;
  struct execsw* exec_execsw;
};
struct modldacf {
  const mod_ops* dacf_modops;
  const char* dacf_linkinfo;
  dacfsw* dacf_dacfsw;
};
struct modlipp {
  const mod_ops* ipp_modops;
  const char* ipp_linkinfo;
  struct ipp_ops* ipp_ops;
};

extern "C" {

extern const mod_ops mod_miscops, mod_driverops, mod_syscallops, mod_fsops, mod_strmodops, mod_schedops, mod_execops,
    mod_dacfops, mod_ippops;

int mod_install(modlinkage* linkage);
int mod_remove(modlinkage* linkage);
// 1 on success, 0 on failure.
int mod_info(modlinkage* linkage, modinfo* info);
modctl* mod_getctl(const modlinkage* linkage);

// Each module's own.
int _init();
int _fini();
int _info(modinfo* info);

}  // extern "C"

// The linkage of the given records, and the three entry points in their plainest form. At file scope.
#define MODULE_LINKAGE(...)                                       \
  static modlinkage module_linkage{MODREV_1, {__VA_ARGS__}};      \
  extern "C" int _init() { return mod_install(&module_linkage); } \
  extern "C" int _fini() { return mod_remove(&module_linkage); }  \
  extern "C" int _info(modinfo* info) { return mod_info(&module_linkage, info); }

// Names the modules that this one calls into, separated by blanks: MODULE_DEPENDS_ON("misc/a drv/b");
#define MODULE_DEPENDS_ON(paths) extern "C" const char _depends_on[] = paths
