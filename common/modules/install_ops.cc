// For each kind of linkage record: entering it in the kernel table that owns such things, taking it out again when
// nothing uses it, and saying where it is. A refusal leaves the table as it was.
//
// Where a user of the table may be running inside the module, removal only tries the writer's lock: a module in use is
// reported busy, not waited for.
#include <devices/dacf.h>
#include <devices/driver.h>
#include <fs/vfs.h>
#include <kplt/atomic.h>
#include <kplt/dispatch.h>
#include <modules/bindings.h>
#include <modules/linkage.h>
#include <os/proc/exec.h>
#include <os/proc/syscall.h>
#include <os/sched/class.h>
#include <streams/ipp.h>
#include <streams/module.h>

#include "framework.h"

namespace {

// Links the records of a loadable module to the kernel tables for drivers, system calls, file
// systems, STREAMS modules, scheduling classes, program loaders and two kinds of policy. The
// mod_ops objects at the end are the entry points. Their wrappers find the module's name, restore
// the record's type and call the install, remove or locate function for that kind. Installing
// fills a slot or registers the operations; removing undoes this unless a debugging flag or a
// current user forbids it. Locating reports a table index where there is one.
constexpr int NOWHERE = -1;

bool must_keep(ModDebug kind) { return has(moddebug, kind); }
// Holds back only the module daemon's thread; another thread may still remove the module.
// must_keep alone holds back everyone.
bool daemon_must_keep(ModDebug kind) { return must_keep(kind) && curthread == mod_aul_thread; }

int not_installed(const char* name) {
  cmn_err(Severity::warning, "Cannot uninstall %s; not installed", name);
  return EINVAL;
}

// Runs clear() under the lock, if that can be had as writer at once.
template <typename Clear>
int clear_unless_in_use(krwlock_t* lock, Clear clear) {
  if (!rw_tryenter(lock, RwMode::writer)) return EBUSY;
  // Adopts the lock just taken, so that it is released after clear() has run.
  RwGuard guard{*lock, already_held};
  clear();
  return 0;
}

// ---- Miscellaneous modules

int mod_null(modlmisc*, const char*) { return 0; }
int mod_infonull(modlmisc*, const char*) { return NOWHERE; }

// ---- Drivers

bool is_mt_unsafe_leaf(const dev_ops* ops) {
  return !is_nexus(ops) && ops->devo_cb_ops != nullptr && !has(ops->devo_cb_ops->cb_flag, DriverFlags::mt_safe);
}

int mod_installdrv(modldrv* record, const char* name) {
  const major_t major = ddi_name_to_major(name);
  if (major == NO_MAJOR) {
    cmn_err(Severity::warning, "mod_installdrv: no major number for %s", name);
    return ENXIO;
  }
  if (is_mt_unsafe_leaf(record->drv_dev_ops)) {
    cmn_err(Severity::warning, "mod_installdrv: MT-unsafe driver '%s' rejected", name);
    return ENXIO;
  }
  // Test and store share one hold of the lock; otherwise two installations could both find the
  // slot free.
  MutexGuard guard{devnamesp[major].dn_lock};
  if (driver_is_loaded(devopsp[major])) {
    cmn_err(Severity::warning, "mod_installdrv: driver already installed %s", name);
    return EALREADY;
  }
  // The table keeps a pointer to the module's own operations, so these must stay in memory until
  // mod_removedrv has replaced it.
  devopsp[major] = record->drv_dev_ops;
  return 0;
}

int mod_removedrv(modldrv* record, const char* name) {
  if (daemon_must_keep(ModDebug::keep_drivers)) return EBUSY;
  const major_t major = ddi_name_to_major(name);
  if (major == NO_MAJOR) return not_installed(name);

  MutexGuard guard{devnamesp[major].dn_lock};
  const dev_ops* ops = devopsp[major];
  // A module may take out only its own operations. This also catches a slot that has already been
  // emptied.
  if (ops != record->drv_dev_ops) {
    cmn_err(Severity::notice, "?Mismatched device driver ops for <%s>", name);
    return EBUSY;
  }
  // Both signs of use count: references to the operations, and the flag for attached instances.
  if (ops->devo_refcnt != 0 || has(devnamesp[major].dn_flags, DevnameFlags::attached)) {
    mod_dprintf(ModDebug::holds, "Cannot unload device driver <%s>, refcnt %d\n", name, ops->devo_refcnt);
    return EBUSY;
  }
  // An empty slot holds the address of mod_nodev_ops rather than null.
  devopsp[major] = &mod_nodev_ops;
  return 0;
}

int mod_infodrv(modldrv*, const char* name) { return name != nullptr ? int(ddi_name_to_major(name)) : NOWHERE; }

// ---- System calls

int mod_infosysnum(const char* name) { return name != nullptr ? mod_getsysnum(name) : NOWHERE; }

sysent_t* mod_getsysent(const char* name) {
  const int number = mod_infosysnum(name);
  if (number == NOWHERE) {
    cmn_err(Severity::warning, "system call missing from bind file");
    return nullptr;
  }
  // Number 0 is not open to modules. Either flag is enough here, because a bound entry has lost
  // loadable but still bears no_unload; removal asks for loadable and loaded together.
  if (number < 1 || number >= int(NSYSCALL) ||
      !has(sysent[number].sy_flags, SysentFlags::loadable | SysentFlags::no_unload)) {
    cmn_err(Severity::warning, "system call entry %d is already in use", number);
    return nullptr;
  }
  return &sysent[number];
}

// Gives a call that takes its arguments as a vector the six-argument form that sy_callc needs. The
// parameters are ignored, as syscall_ap does not get them from here.
int64_t call_with_vector(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return syscall_ap(); }

void mod_installsys_sysent(sysent_t* slot, const sysent_t& entry) {
  using enum SysentFlags;
  // The flags a module may decide. Others in its record are ignored, so that it cannot change
  // whether the slot is loadable.
  constexpr SysentFlags MODULES_OWN = two_results | wide_result | no_unload | register_args;
  WriteGuard guard{*slot->sy_lock};
  slot->sy_narg = entry.sy_narg;
  slot->sy_call = entry.sy_call;
  // register_args is cleared first, lest the calling form of an earlier module survive in the
  // slot.
  slot->sy_flags = (slot->sy_flags & ~register_args) | (entry.sy_flags & MODULES_OWN) | loaded;
  // An entry that never unloads is bound directly: sy_callc is set last, once the fields behind it
  // are complete. Clearing loadable then makes mod_removesys_sysent refuse the slot for good.
  // Other entries keep their sy_callc.
  if (has(entry.sy_flags, no_unload)) {
    membar_producer();  // callers of a bound entry take no lock
    slot->sy_callc = has(entry.sy_flags, register_args) ? entry.sy_call.direct : call_with_vector;
    slot->sy_flags &= ~loadable;
  }
}

int mod_removesys_sysent(sysent_t* slot) {
  if (must_keep(ModDebug::keep_syscalls) || !has_all(slot->sy_flags, SysentFlags::loadable | SysentFlags::loaded)) {
    return EBUSY;
  }
  return clear_unless_in_use(slot->sy_lock, [=] {
    slot->sy_flags &= ~SysentFlags::loaded;
    // Points callers back to the loadable path, so a later call does not reach into the removed
    // module.
    slot->sy_callc = loadable_syscall;
    slot->sy_call.vector = nosys_vector;
  });
}

int mod_installsys(modlsys* record, const char* name) {
  sysent_t* slot = mod_getsysent(name);
  if (slot == nullptr) return ENOSPC;
  mod_installsys_sysent(slot, *record->sys_sysent);
  return 0;
}

int mod_removesys(modlsys* record, const char* name) {
  sysent_t* slot = mod_getsysent(name);
  // The slot must still hold this record's function; if another has it, or it was emptied before,
  // the module counts as not installed.
  const bool is_ours = slot != nullptr && slot->sy_call.direct == record->sys_sysent->sy_call.direct;
  return is_ours ? mod_removesys_sysent(slot) : not_installed(name);
}

int mod_infosys(modlsys*, const char* name) { return mod_infosysnum(name); }

// ---- File systems

using FsType = Held<vfssw_t>;

int mod_installfs(modlfs* record, const char*) {
  const vfssw_t& offered = *record->fs_vfssw;
  WriteGuard guard{vfssw_lock};
  // The lookup returns a held entry, and adopt takes over that hold. As type is declared after
  // guard, the hold is dropped before the lock is released.
  FsType type = FsType::adopt(vfs_getvfsswbyname(offered.vsw_name));
  if (!type) type.reset(allocate_vfssw(offered.vsw_name));
  if (!type) {
    cmn_err(Severity::warning, "no room for '%s' in vfssw!", offered.vsw_name);
    return ENXIO;
  }
  type->vsw_init = offered.vsw_init;
  type->vsw_flag = offered.vsw_flag;
  type->vsw_vfsops = offered.vsw_vfsops;
  // Without this flag the record offers no option table, and the slot's field is left alone.
  if (has(offered.vsw_flag, FsTypeFlags::has_options)) type->vsw_optproto = offered.vsw_optproto;
  // Runs last, so that it finds the fields filled and may replace the operations. It is called
  // with vfssw_lock held as writer and gets the slot's index.
  if (type->vsw_init != nullptr) type->vsw_init(type.get(), type.get() - vfssw);
  return 0;
}

int mod_removefs(modlfs* record, const char* name) {
  WriteGuard guard{vfssw_lock};
  if (must_keep(ModDebug::keep_filesystems)) return EBUSY;
  // This lookup adds a hold of its own, so a count of 1 below means that nobody else has one.
  const FsType type = FsType::adopt(vfs_getvfsswbyname(record->fs_vfssw->vsw_name));
  if (!type) return not_installed(name);
  // The table's operations, not the record's: vsw_init may have been the one to choose them.
  if (type->vsw_count != 1 || vfs_opsinuse(type->vsw_vfsops)) return EBUSY;
  type->vsw_flag = FsTypeFlags::none;
  type->vsw_init = nullptr;
  type->vsw_vfsops = nullptr;
  type->vsw_optproto = nullptr;
  return 0;
}

int mod_infofs(modlfs* record, const char*) {
  ReadGuard guard{vfssw_lock};
  const FsType type = FsType::adopt(vfs_getvfsswbyname(record->fs_vfssw->vsw_name));
  return type ? type.get() - vfssw : NOWHERE;
}

// ---- STREAMS modules

int mod_infostrmod(modlstrmod* record, const char*) {
  MutexGuard guard{fmodsw_lock};
  return findmodbyname(record->strmod_fmodsw->f_name);
}

int mod_installstrmod(modlstrmod* record, const char*) {
  const fmodsw_t& offered = *record->strmod_fmodsw;
  if (!has(offered.f_flag, DriverFlags::mt_safe)) {
    cmn_err(Severity::warning, "mod_install: MT-unsafe strmod '%s' rejected", offered.f_name);
    return ENXIO;
  }
  const int index = allocate_fmodsw(offered.f_name);
  if (index == NO_MODULE) {
    cmn_err(Severity::warning, "No available slots in fmodsw table for %s", offered.f_name);
    return ENOMEM;
  }
  fmodsw_impl_t& slot = fmodsw[index];
  // Here the lock's address serves as a mark: an entry that bears the built-in lock is refused
  // before anything is locked.
  if (slot.f_lock == fmodsw_built_in()) return EBUSY;
  MutexGuard guard{*slot.f_lock};
  slot.f_str = offered.f_str;
  slot.f_flag = offered.f_flag;
  return 0;
}

int mod_removestrmod(modlstrmod* record, const char* name) {
  const int index = mod_infostrmod(record, name);
  if (index == NO_MODULE) return not_installed(name);
  if (must_keep(ModDebug::keep_strmods)) return EBUSY;
  fmodsw_impl_t& slot = fmodsw[index];
  // Use is told by f_count and not by the lock, so waiting for the lock is in order here.
  MutexGuard guard{*slot.f_lock};
  if (slot.f_count != 0) return EBUSY;
  slot.f_str = nullptr;
  slot.f_flag = DriverFlags::none;
  return 0;
}

// ---- Scheduling classes

int mod_installsched(modlsched* record, const char*) {
  const sclass_t& offered = *record->sched_class;
  // Held from the allocation of the number until the slot is filled, so that two installations
  // cannot claim the same slot.
  MutexGuard table_guard{class_lock};
  id_t cid;
  if (const int error = alloc_cid(offered.cl_name, &cid)) return error;

  sclass_t& slot = sclass[cid];
  // A built-in class, or one whose functions are already set, is left as it is.
  if (!class_is_built_in(&slot) && slot.cl_funcs == nullptr) {
    WriteGuard guard{*slot.cl_lock};
    slot.cl_init = offered.cl_init;
    slot.cl_funcs = offered.cl_funcs;
    // From here on the record refers to the table's entry instead of the module's. The reference
    // taken above still names the module's own structure.
    record->sched_class = &slot;
    // Comes after the functions are set, since it is given the finished slot.
    disp_add(&slot);
    loaded_classes++;
    return 0;
  }
  printf("scheduling class %s is already installed\n", offered.cl_name);
  return EBUSY;
}

int mod_infosched(modlsched* record, const char*) {
  id_t cid;
  return getcidbyname(record->sched_class->cl_name, &cid) == 0 ? cid : NOWHERE;
}

int mod_removesched(modlsched* record, const char* name) {
  const id_t cid = mod_infosched(record, name);
  if (cid == NOWHERE) return not_installed(name);
  if (must_keep(ModDebug::keep_classes)) return EBUSY;
  sclass_t& slot = sclass[cid];
  // The slot keeps its name and number; without functions it can be filled again by
  // mod_installsched.
  return clear_unless_in_use(slot.cl_lock, [&] {
    slot.cl_init = nullptr;
    slot.cl_funcs = nullptr;
  });
}

// ---- Program loaders

int mod_installexec(modlexec* record, const char* name) {
  const execsw_t& offered = *record->exec_execsw;
  // Slots are found by magic number. One that is found may be empty, since mod_removeexec clears
  // the functions but leaves the magic, and a new slot is allocated only if none matches.
  execsw_t* slot = findexecsw(offered.exec_magic);
  if (slot == nullptr) slot = allocate_execsw(name, offered.exec_magic, offered.exec_maglen);
  if (slot == nullptr) {
    printf("no unused entries in 'execsw'\n");
    return ENOSPC;
  }
  // Functions in the slot mean that another loader already serves this magic.
  if (slot->exec_func != nullptr) {
    printf("exec type %x is already installed\n", uint8_t(slot->exec_magic[0]));
    return EBUSY;
  }
  WriteGuard guard{*slot->exec_lock};
  slot->exec_func = offered.exec_func;
  slot->exec_core = offered.exec_core;
  return 0;
}

int mod_removeexec(modlexec* record, const char* name) {
  execsw_t* slot = findexecsw(record->exec_execsw->exec_magic);
  if (slot == nullptr) return not_installed(name);
  if (must_keep(ModDebug::keep_loaders)) return EBUSY;
  return clear_unless_in_use(slot->exec_lock, [=] {
    slot->exec_func = nullptr;
    slot->exec_core = nullptr;
  });
}

int mod_infoexec(modlexec* record, const char*) {
  const execsw_t* slot = findexecsw(record->exec_execsw->exec_magic);
  return slot != nullptr ? slot - execsw : NOWHERE;
}

// ---- Operations for device-configuration rules

int mod_installdacf(modldacf* record, const char* name) { return dacf_module_register(name, record->dacf_dacfsw); }
int mod_removedacf(modldacf*, const char* name) { return dacf_module_unregister(name); }
// There is no index to report, so 0 merely says that the module has a name.
int mod_infodacf(modldacf*, const char* name) { return name != nullptr ? 0 : NOWHERE; }

// ---- Packet-policy modules

int mod_installipp(modlipp* record, const char* name) { return ipp_mod_register(name, record->ipp_ops); }

int mod_removeipp(modlipp*, const char* name) {
  // The module is known to the policy framework by a number, so the name is looked up before it is
  // unregistered.
  return daemon_must_keep(ModDebug::keep_policies) ? EBUSY : ipp_mod_unregister(ipp_mod_find(name));
}

int mod_infoipp(modlipp*, const char* name) { return name != nullptr ? ipp_mod_find(name) : NOWHERE; }

// ---- The tables

// Null while the module is first asked for its linkage, and for a linkage that is not the one its _info reports.
const char* module_name(const modlinkage* linkage) {
  const modctl* mp = mod_getctl(linkage);
  return mp != nullptr ? mp->mod_modname : nullptr;
}

// Change is fixed at compile time together with Record, which is what makes the cast from void fit
// the function called. Without a name nothing is changed.
template <typename Record, int (*Change)(Record*, const char*)>
int change_table(void* record, modlinkage* linkage) {
  const char* name = module_name(linkage);
  return name != nullptr ? Change(static_cast<Record*>(record), name) : EINVAL;
}

// Always succeeds; a module that is not found shows only in the place reported. The name may be
// null here, so a Locate function must test it or work from the record alone.
template <typename Record, int (*Locate)(Record*, const char*)>
int report_place(void* record, modlinkage* linkage, int* where) {
  *where = Locate(static_cast<Record*>(record), module_name(linkage));
  return 0;
}

// Ties the three functions to one record type: a function written for another record does not
// compile here.
template <typename Record, auto Install, auto Remove, auto Locate>
constexpr mod_ops OPERATIONS{change_table<Record, Install>, change_table<Record, Remove>, report_place<Record, Locate>};

}  // namespace

// Such modules own no table entry, so installing and removing succeed as soon as the module's name
// is known.
const mod_ops mod_miscops = OPERATIONS<modlmisc, mod_null, mod_null, mod_infonull>;
const mod_ops mod_driverops = OPERATIONS<modldrv, mod_installdrv, mod_removedrv, mod_infodrv>;
const mod_ops mod_syscallops = OPERATIONS<modlsys, mod_installsys, mod_removesys, mod_infosys>;
const mod_ops mod_fsops = OPERATIONS<modlfs, mod_installfs, mod_removefs, mod_infofs>;
const mod_ops mod_strmodops = OPERATIONS<modlstrmod, mod_installstrmod, mod_removestrmod, mod_infostrmod>;
const mod_ops mod_schedops = OPERATIONS<modlsched, mod_installsched, mod_removesched, mod_infosched>;
const mod_ops mod_execops = OPERATIONS<modlexec, mod_installexec, mod_removeexec, mod_infoexec>;
const mod_ops mod_dacfops = OPERATIONS<modldacf, mod_installdacf, mod_removedacf, mod_infodacf>;
const mod_ops mod_ippops = OPERATIONS<modlipp, mod_installipp, mod_removeipp, mod_infoipp>;
