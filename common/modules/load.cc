// Loading and installing modules, and telling what is loaded.
#include <kplt/absent/cluster.h>
#include <kplt/absent/debugger.h>
#include <modules/linkage.h>
#include <modules/stubs.h>
#include <modules/sysfile.h>
#include <os/boot.h>
#include <os/defer/callb.h>
#include <os/lib/format.h>
#include <os/proc/proc.h>
#include <os/sync/semaphore.h>
#include <os/thread/lifecycle.h>

#include "framework.h"

// Brings a module in by two steps, and reports on modules by id. mod_load reads the file, asks the
// module for its linkage and installs its stubs; modinstall then installs the requisites and calls
// _init. The mod_hold_ functions find a module by name, take it through one or both steps and
// return it held, or return null and set the status. modload runs both steps on a thread with a
// larger stack and waits for it, while modinfo_by_id combines the module's record with what its
// own _info says.
int modrootloaded;

namespace {

constexpr pri_t HELPER_PRIORITY = 99;

// Work that is handed to a thread of its own.
struct loadmt {
  const char* name;
  void (*work)(void*);
  void* argument;
  ksema_t sema;  // posted when it is done
};

// The requester is not swapped out while it waits on a semaphore, so the request can stay on its stack.
void modload_thread(loadmt* request) {
  kmutex_t checkpoint_lock{};
  callb_cpr_t checkpoint;
  callb_cpr_init(&checkpoint, &checkpoint_lock, request->name);
  request->work(request->argument);
  // The request lies on the stack of run_on_fresh_stack, which may return as soon as this is
  // posted, so nothing below may touch it.
  sema_v(&request->sema);
  mutex_enter(&checkpoint_lock);
  callb_cpr_exit(&checkpoint);
}

KmemBuffer<char> module_path(const char* subdir, const char* name) {
  const bool nested = subdir != nullptr;
  // Room for the slash and the terminator: "drv" and "sd" take 3 + 1 + 2 + 1 = 7 bytes.
  KmemBuffer<char> path{(nested ? strlen(subdir) + 1 : 0) + strlen(name) + 1};
  sprintf(path.get(), "%s%s%s", nested ? subdir : "", nested ? "/" : "", name);
  return path;
}

bool module_file_exists(const char* path) {
  _buf* file = kobj_open_path(path, true);
  if (file != nullptr) kobj_close_file(file);
  return file != nullptr;
}

int modload_now(const char* path) {
  // A record is for ever, so none is made for a name that merely happens to be asked for.
  if (modrootloaded && swaploaded && !module_file_exists(path)) return -1;
  int status;
  const ModuleHold mp{mod_hold_installed_mod(path, true, &status)};
  // The reason in status is dropped here, as callers of modload learn only that there is no id.
  if (!mp) return -1;
  curcpu()->cpu_sysinfo.modload++;
  return mp->mod_id;
}

bool is_excluded(const modctl* mp) {
  // Either name is enough to exclude the module.
  return mod_sysctl(SysPass::check_exclude, mp->mod_modname) != 0 ||
         mod_sysctl(SysPass::check_exclude, mp->mod_filename) != 0;
}

void trace_addresses(ModDebug bits, const char* event, const modctl* mp) {
  const module* object = mp->mod_mp;
  mod_dprintf(bits, "%s '%s' id %d loaded @ 0x%p/0x%p size %d/%d\n", event, mp->mod_filename, mp->mod_id, object->text,
              object->data, object->text_size, object->data_size);
}

modlinkage* ask_for_linkage(modctl* mp) {
  // Zeroed, so that mi_base is null if _info reports success without setting it. The linkage that
  // mod_info stores there belongs to the module, so the pointer outlives this buffer.
  auto info = KmemBuffer<modinfo>::zeroed(1);
  info->mi_info = ModInfoRequest::linkage;
  return mod_getinfo(mp, info.get()) ? static_cast<modlinkage*>(info->mi_base) : nullptr;
}

// The list keeps the requisites of a module's earlier files too: one that is not loaded is not needed now.
bool install_requisites(modctl* mp) {
  for (const modctl_list& entry : chain<&modctl_list::modl_next>(mp->mod_requisites)) {
    MutexGuard guard{mod_lock};
    // A requisite that the caller holds already is not held a second time. If it is loaded but not
    // yet installed, as in a circle of modules that need each other, its install cannot be
    // completed from here, and modinstall fails with ENXIO.
    if (held_by_caller(entry.modl_modp)) {
      if (entry.modl_modp->mod_loaded && !entry.modl_modp->mod_installed) return false;
      continue;
    }
    hold_exclusively(entry.modl_modp);
    // modinstall comes back to this function for the requisite's own requisites and takes mod_lock
    // again, so the lock must be free by then.
    guard.unlock();
    const ModuleHold requisite{entry.modl_modp};
    if (requisite->mod_loaded && modinstall(requisite.get()) != 0) return false;
  }
  return true;
}

modctl* hold_for_report(int id, ModInfoRequest request) {
  const bool next = has(request, ModInfoRequest::next);
  for (;;) {
    ModuleHold mp{next ? mod_hold_next_by_id(id) : mod_hold_by_id(id)};
    if (!mp || mp->mod_installed || has(request, ModInfoRequest::uninstalled)) return mp.hand_over();
    if (!next) return nullptr;
    // The search goes on behind the module that was skipped, whose hold ends with this round.
    id = mp->mod_id;
  }
}

}  // namespace

void run_on_fresh_stack(const char* name, void (*work)(void*), void* argument) {
  loadmt request{name, work, argument};
  // On t0, or when no thread can be created, the work is done on the current stack, so it happens
  // in either case.
  if (curthread == &t0 || thread_create(nullptr, 2 * _defaultstksz, modload_thread, &request, 0, &p0,
                                        ThreadState::runnable, HELPER_PRIORITY) == nullptr) {
    return work(argument);
  }
  sema_p(&request.sema);
}

bool mod_getinfo(modctl* mp, modinfo* info) {
  auto* describe = entry_point<decltype(_info)>(mp, "_info");
  if (describe == nullptr) {
    printf("_info() not defined properly\n");
    return false;
  }
  const int result = describe(info);
  mod_dprintf(ModDebug::entry_points, "Returned from _info, retval = %x\n", result);
  return result != 0;
}

int mod_load(modctl* mp, bool use_path) {
  if (mp->mod_loaded) return 0;
  if (is_excluded(mp)) {
    mod_dprintf(ModDebug::loads, "module %s(%s) is EXCLUDED and will not be loaded\n", mp->mod_filename,
                mp->mod_modname);
    return ENXIO;
  }

  mod_dprintf(ModDebug::holds, "loading '%s' id %d\n", mp->mod_filename, mp->mod_id);
  kobj_load_module(mp, use_path);
  // Whether the load worked is read from mod_mp, which is null after a failure.
  if (mp->mod_mp == nullptr) {
    const char* program = curproc() != nullptr ? curproc()->p_user.u_comm : "kplt";
    mod_dprintf(ModDebug::errors, "error loading '%s', program '%s'\n", mp->mod_filename, program);
    return ENOENT;
  }
  mp->mod_loaded = true;
  mp->mod_loadcnt++;
  trace_addresses(ModDebug::loads, "load", mp);

  mp->mod_linkage = ask_for_linkage(mp);
  if (has(cluster_bootflags, ClusterFlags::booted) && !modrootloaded) clboot_modload(mp);
  mod_sysctl(SysPass::module_variables, mp);

  const int error = install_stubs_by_name(mp, mp->mod_modname);
  if (error != 0) unlink_module(mp);
  return error;
}

int modinstall(modctl* mp) {
  if (mp->mod_installed) return 0;
  mod_dprintf(ModDebug::loads, "installing %s, module id %d.\n", mp->mod_modname, mp->mod_id);
  // Requisites come first, so that _init can already call into them.
  if (!install_requisites(mp)) return ENXIO;

  trace_addresses(ModDebug::errors, "init", mp);
  auto* initialise = entry_point<decltype(_init)>(mp, "_init");
  if (initialise == nullptr) {
    printf("_init() not defined properly\n");
    return EFAULT;
  }
  if (has(moddebug, ModDebug::entry_points)) {
    printf("breakpoint before calling _init()\n");
    if (fwmdebug != 0 || has(boothowto, BootFlags::debugger)) debug_enter("_init");
  }

  const int error = initialise();
  mod_dprintf(ModDebug::entry_points, "Returned from _init, val = %x\n", error);
  // After a failed _init the module stays loaded but not installed, and a later call tries again.
  // mod_hold_installed_mod goes further and asks for it to be unloaded.
  mp->mod_installed = error == 0;
  if (error != 0) {
    mod_dprintf(ModDebug::errors, "loadmodule:%s(%s): _init() error %d\n", mp->mod_filename, mp->mod_modname, error);
  }
  return error;
}

modctl* mod_hold_loaded_mod(const char* name, bool use_path, int* status) {
  ModuleHold mp{mod_hold_by_name(name)};
  *status = mp ? mod_load(mp.get(), use_path) : ENOSPC;
  // The hold passes to the caller only on success, and the caller must release it. On failure it
  // ends here.
  return *status == 0 ? mp.hand_over() : nullptr;
}

modctl* mod_hold_installed_mod(const char* name, bool use_path, int* status) {
  ModuleHold mp{mod_hold_loaded_mod(name, use_path, status)};
  if (!mp) return nullptr;
  *status = modinstall(mp.get());
  if (*status == 0) return mp.hand_over();
  // The result is not looked at, so *status keeps the error from modinstall.
  mod_unload(mp.get());
  return nullptr;
}

// Goes only as far as loading: install_requisites installs the requisite when the dependent is
// installed. The caller gets the hold on the requisite, or null.
modctl* mod_load_requisite(modctl* dependent, const char* name) {
  int status;
  modctl* requisite = mod_hold_loaded_mod(name, true, &status);
  if (requisite != nullptr) {
    mod_make_dependent(dependent, requisite);
  } else {
    mod_dprintf(ModDebug::errors, "error processing %s on which module %s depends\n", name, dependent->mod_modname);
  }
  return requisite;
}

int modload(const char* subdir, const char* name) {
  if (subdir != nullptr && strchr(name, '/') != nullptr) return -1;
  const KmemBuffer<char> path = module_path(subdir, name);
  int id = -1;
  // The work refers to path and id in this frame, which is possible because run_on_fresh_stack
  // waits until it is done.
  run_on_fresh_stack("modload", [&] { id = modload_now(path.get()); });
  return id;
}

// Stops after loading, so _init is not run, and works on the caller's own stack.
int modloadonly(const char* subdir, const char* name) {
  int status;
  const ModuleHold mp{mod_hold_loaded_mod(module_path(subdir, name).get(), true, &status)};
  return mp ? mp->mod_id : -1;
}

int modinfo_by_id(int id, modinfo* info) {
  const ModuleHold mp{hold_for_report(id, info->mi_info)};
  if (!mp) return EINVAL;
  info->mi_state = ModState::none;
  if (mp->mod_loaded) {
    info->mi_state = ModState::loaded;
    kobj_getmodinfo(mp->mod_mp, info);
  }
  // A module that is merely loaded is described from its object alone; its _info is not called
  // here.
  if (mp->mod_installed) {
    info->mi_state |= ModState::installed;
    mod_getinfo(mp.get(), info);
  }
  // For a "next" request this differs from the id that was passed in, and it is where the caller's
  // next request continues.
  info->mi_id = mp->mod_id;
  info->mi_loadcnt = mp->mod_loadcnt;
  copy_string(info->mi_name, mp->mod_modname, sizeof info->mi_name);
  return 0;
}
