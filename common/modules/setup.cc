// Building the module framework's tables at start-up.
#include <devices/dacf.h>
#include <devices/driver.h>
#include <modules/bindings.h>
#include <os/lib/modhash.h>
#include <os/proc/syscall.h>
#include <os/thread/lifecycle.h>
#include <streams/ipp.h>
#include <streams/module.h>

#include "framework.h"

dev_ops** devopsp;

namespace {

constexpr major_t SPARE_MAJORS = 30;  // for drivers that are added while the system runs

void set_up_drivers() {
  const major_t highest = read_binding_file(majbind, &mb_hashtab);
  devcnt = min(highest + SPARE_MAJORS, MAX_MAJOR);
  devopsp = kmem_new_array<dev_ops*>(devcnt);
  for (major_t major = 0; major < devcnt; major++) devopsp[major] = &mod_nodev_ops;
  init_devnamesp(devcnt);
  make_aliases(&mb_hashtab);
}

// A loadable call that the binding file does not name is absent for good.
void set_up_loadable_calls() {
  for (size_t number = 0; number < NSYSCALL; number++) {
    sysent_t& entry = sysent[number];
    if (!has(entry.sy_flags, SysentFlags::loadable) || mod_getsysname(number) != nullptr) continue;
    entry.sy_callc = nosys_ent.sy_callc;
    entry.sy_flags &= ~SysentFlags::loadable;
  }
}

}  // namespace

void mod_setup() {
  kobj_sync();
  mod_hash_init();
  set_up_drivers();
  modload("misc", "cl_bootstrap");  // only a cluster has it

  read_binding_file(sysbind, &sb_hashtab);
  init_syscallnames(NSYSCALL);
  dacf_init();
  ipp_init();

  set_up_loadable_calls();
  for (int i = 0; i < fmodcnt; i++) {
    if (fmodsw[i].f_name[0] != '\0') fmodsw[i].f_lock = fmodsw_built_in();
  }

  read_class_file();
  tsd_create(&mod_autounload_key, nullptr);
}
