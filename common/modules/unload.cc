// Uninstalling and unloading modules, on request and by the daemon that clears out idle ones.
#include <devices/driver.h>
#include <devices/hotplug.h>
#include <kplt/time.h>
#include <modules/linkage.h>
#include <modules/stubs.h>
#include <os/defer/callb.h>
#include <os/defer/callout.h>
#include <os/thread/lifecycle.h>
#include <os/time/clock.h>

#include "framework.h"

int mod_uninstall_interval;  // seconds between passes; 0: only when woken
int modunload_disable_count;
kthread_t* mod_aul_thread;
unsigned mod_autounload_key;
kmutex_t mod_uninstall_lock;  // guards modunload_disable_count and the daemon's wait
kcondvar_t mod_uninstall_cv;

namespace {

auto dependents_of(const modctl* mp) { return chain<&modctl_list::modl_next>(mp->mod_dependents); }

// Holds all of a module's dependents, unless one of them is in the given state. Then it holds none.
//
// A thread that holds one dependent may be waiting for the module or for another dependent, so this waits with nothing
// held, not even the module: whatever was known about that must be looked at again afterwards.
bool mod_hold_dependents(modctl* mp, bool modctl::*in_the_way) {
  MutexGuard guard{mod_lock};
  for (;;) {
    modctl* busy = nullptr;
    for (const modctl_list& entry : dependents_of(mp)) {
      modctl* dependent = entry.modl_modp;
      if (held_by_caller(dependent)) panic("Deadlock can occur!");
      if (!dependent->mod_busy && dependent->*in_the_way) return false;
      if (dependent->mod_busy) busy = dependent;
    }
    if (busy == nullptr) break;
    mod_release(mp, ModHold::exclusive);
    hold_exclusively(busy);
    mod_release(busy, ModHold::exclusive);
    hold_exclusively(mp);
  }
  for (const modctl_list& entry : dependents_of(mp)) hold_exclusively(entry.modl_modp);
  return true;
}

// The list has not changed: a module gains a dependent only from the thread that holds it.
void mod_release_dependents(modctl* mp) {
  MutexGuard guard{mod_lock};
  for (const modctl_list& entry : dependents_of(mp)) mod_release(entry.modl_modp, ModHold::exclusive);
}

bool detach_driver(const modctl* mp) {
  const major_t major = ddi_name_to_major(mp->mod_modname);
  return major == NO_MAJOR || i_ddi_detach_installed_driver(major, false) == 0;
}

int call_fini(modctl* mp) {
  mod_dprintf(ModDebug::holds, "uninstalling %s\n", mp->mod_modname);
  if (kobj_lookup(mp->mod_mp, "_fini") == 0) return EBUSY;
  auto* finish = entry_point<decltype(_fini)>(mp, "_fini");
  if (finish == nullptr) {
    printf("_fini() not defined properly in %s\n", mp->mod_filename);
    return EFAULT;
  }

  const int status = finish();
  if (status == 0) {
    mp->mod_installed = false;
    mod_dprintf(ModDebug::loads, "uninstalled %s\n", mp->mod_modname);
  }
  mod_dprintf(ModDebug::entry_points, "Returned from _fini for %s, status = %x\n", mp->mod_filename, status);
  return status;
}

// Leaves alone, with success, a module that was asked for by name at boot or by the administrator.
int remove_unless_pinned(modctl* mp) {
  if (has(mp->mod_loadflags, ModLoadFlags::no_autounload)) return 0;
  const int error = moduninstall(mp);
  return error != 0 ? error : mod_unload(mp);
}

// Whether a pass may run.
bool wait_for_next_pass(callb_cpr_t* checkpoint) {
  MutexGuard guard{mod_uninstall_lock};
  callb_cpr_safe_begin(checkpoint);
  if (mod_uninstall_interval > 0) {
    cv_timedwait(&mod_uninstall_cv, &mod_uninstall_lock, ticks_from_now(seconds_to_ticks(mod_uninstall_interval)));
  } else {
    cv_wait(&mod_uninstall_cv, &mod_uninstall_lock);
  }
  callb_cpr_safe_end(checkpoint);
  return modunload_disable_count == 0 && !has(moddebug, ModDebug::no_autounload);
}

}  // namespace

void unlink_module(modctl* mp) {
  reset_stubs(mp);
  kobj_unload_module(mp);
  mp->mod_loaded = false;
  mp->mod_linkage = nullptr;
}

int moduninstall(modctl* mp) {
  if (read_once(mp->mod_stub) > 0) return EBUSY;
  if (!mp->mod_installed) return 0;
  if (!mod_hold_dependents(mp, &modctl::mod_installed)) return EBUSY;
  ScopeExit release{[=] { mod_release_dependents(mp); }};
  if (read_once(mp->mod_stub) > 0 || !detach_driver(mp)) return EBUSY;
  return mp->mod_installed ? call_fini(mp) : 0;
}

int mod_unload(modctl* mp) {
  if (!mod_hold_dependents(mp, &modctl::mod_loaded)) return EBUSY;
  ScopeExit release{[=] { mod_release_dependents(mp); }};
  if (mp->mod_installed) return EBUSY;
  if (!mp->mod_loaded) return 0;
  mod_dprintf(ModDebug::loads, "unloading %s, module id %d, loadcnt %d.\n", mp->mod_modname, mp->mod_id,
              mp->mod_loadcnt);
  unlink_module(mp);
  return 0;
}

int modunload(int id) {
  const ModuleHold mp{mod_hold_by_id(id)};
  if (!mp) return EINVAL;
  if (!detach_driver(mp.get())) return EBUSY;
  if (const int error = moduninstall(mp.get())) return error;
  if (const int error = mod_unload(mp.get())) {
    cmn_err(Severity::warning, "%s uninstalled but not unloaded", mp->mod_filename);
    return error;
  }
  curcpu()->cpu_sysinfo.modunload++;
  return 0;
}

int mod_remove_by_name(const char* name) {
  const ModuleHold mp{mod_hold_by_name(name)};
  return mp ? remove_unless_pinned(mp.get()) : EINVAL;
}

void mod_uninstall_all() {
  tsd_set(mod_autounload_key, curthread);
  for (int id = 0; const ModuleHold mp{mod_hold_next_by_id(id)};) {
    id = mp->mod_id;
    remove_unless_pinned(mp.get());
  }
  tsd_set(mod_autounload_key, nullptr);
}

bool mod_in_autounload() { return tsd_get(mod_autounload_key) != nullptr; }

void mod_uninstall_daemon() {
  mod_aul_thread = curthread;
  callb_cpr_t checkpoint;
  callb_cpr_init(&checkpoint, &mod_uninstall_lock, "mud");
  for (;;) {
    if (!wait_for_next_pass(&checkpoint)) continue;
    TreeChangeGuard tree;
    mod_uninstall_all();
  }
}

void modreap() {
  MutexGuard guard{mod_uninstall_lock};
  cv_broadcast(&mod_uninstall_cv);
}

void modunload_disable() {
  MutexGuard guard{mod_uninstall_lock};
  modunload_disable_count++;
}

void modunload_enable() {
  MutexGuard guard{mod_uninstall_lock};
  modunload_disable_count--;
}
