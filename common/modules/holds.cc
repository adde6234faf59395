// The list of modules: making and finding records, holding them, and noting who depends on whom.
#include <devices/driver.h>
#include <kplt/atomic.h>
#include <modules/bindings.h>
#include <modules/linkage.h>

#include "framework.h"

kmutex_t mod_lock;
kcondvar_t mod_cv;
int last_module_id = 1;
ModDebug moddebug;

namespace {

template <typename Match>
modctl* find_module(Match matches) {
  for (modctl* mp = modules.mod_next; mp != &modules; mp = mp->mod_next) {
    if (matches(*mp)) return mp;
  }
  return nullptr;
}

// Traces walk the list without the lock, so the record is whole before it is reachable.
modctl* add_module(const char* modname) {
  auto* mp = kmem_new<modctl>();
  mp->mod_modname = string_dup(modname);
  mp->mod_id = last_module_id++;
  mp->mod_next = &modules;
  mp->mod_prev = modules.mod_prev;
  membar_producer();
  modules.mod_prev = modules.mod_prev->mod_next = mp;
  return mp;
}

template <typename Match>
modctl* hold_first(Match matches) {
  MutexGuard guard{mod_lock};
  modctl* mp = find_module(matches);
  if (mp == nullptr || held_by_caller(mp)) return nullptr;
  hold_exclusively(mp);
  return mp;
}

void add_once(modctl_list** list, modctl* mp) {
  for (const modctl_list& entry : chain<&modctl_list::modl_next>(*list)) {
    if (entry.modl_modp == mp) return;
  }
  auto* entry = kmem_new<modctl_list>();
  *entry = {*list, mp};
  *list = entry;
}

dev_ops* hold_if_installed(major_t major) {
  MutexGuard guard{devnamesp[major].dn_lock};
  dev_ops* ops = devopsp[major];
  if (!driver_is_loaded(ops)) return nullptr;
  ops->devo_refcnt++;
  return ops;
}

}  // namespace

void mod_dprintf(ModDebug bits, const char* format, ...) {
  if (!has(moddebug, bits)) return;
  va_list args;
  va_start(args, format);
  vprintf(format, args);
  va_end(args);
}

bool mod_hold_by_modctl(modctl* mp, ModHold kind) {
  ASSERT(mutex_owned(&mod_lock));
  if (mp->mod_busy) {
    mp->mod_want = true;
    cv_wait(&mod_cv, &mod_lock);
    mp->mod_want = false;
    return true;
  }
  if (kind == ModHold::exclusive) {
    mp->mod_busy = true;
    mp->mod_inprogress_thread = curthread;
  } else {
    mp->mod_stub++;
  }
  return false;
}

void hold_exclusively(modctl* mp) {
  while (mod_hold_by_modctl(mp, ModHold::exclusive)) continue;
}

void mod_release(modctl* mp, ModHold kind) {
  ASSERT(mutex_owned(&mod_lock));
  if (kind == ModHold::exclusive) {
    mp->mod_busy = false;
    mp->mod_inprogress_thread = nullptr;
  } else {
    mp->mod_stub--;
  }
  cv_broadcast(&mod_cv);
}

void mod_release_mod(modctl* mp, ModHold kind) {
  mod_dprintf(ModDebug::holds, "Releasing %s\n", mp->mod_filename);
  MutexGuard guard{mod_lock};
  mod_release(mp, kind);
}

modctl* mod_hold_by_name(const char* name) {
  const char* modname = base_name(name);
  MutexGuard guard{mod_lock};
  modctl* mp = find_module([=](const modctl& known) { return strings_equal(known.mod_modname, modname); });
  if (mp == nullptr) mp = add_module(modname);
  if (held_by_caller(mp)) {
    guard.unlock();
    mod_dprintf(ModDebug::holds, "circular dependency loading %s\n", name);
    return nullptr;
  }

  hold_exclusively(mp);
  if (mp->mod_filename == nullptr || (modname != name && !strings_equal(mp->mod_filename, name))) {
    string_free(std::exchange(mp->mod_filename, string_dup(name)));
  }
  guard.unlock();
  mod_dprintf(ModDebug::holds, "Holding %s\n", mp->mod_filename);
  return mp;
}

modctl* mod_hold_by_id(int id) {
  return hold_first([=](const modctl& mp) { return mp.mod_id == id; });
}

modctl* mod_hold_next_by_id(int id) {
  return hold_first([=](const modctl& mp) { return mp.mod_id > id; });
}

void mod_make_dependent(modctl* dependent, modctl* on) {
  MutexGuard guard{mod_lock};
  add_once(&on->mod_dependents, dependent);
  add_once(&dependent->mod_requisites, on);
}

modctl* mod_find_by_filename(const char* subdir, const char* filename) {
  const size_t prefix = subdir != nullptr ? strlen(subdir) : 0;
  MutexGuard guard{mod_lock};
  return find_module([=](const modctl& mp) {
    const char* path = mp.mod_filename;
    if (subdir == nullptr) return strings_equal(path, filename);
    return strncmp(path, subdir, prefix) == 0 && path[prefix] == '/' && strings_equal(path + prefix + 1, filename);
  });
}

modctl* mod_getctl(const modlinkage* linkage) {
  MutexGuard guard{mod_lock};
  return find_module([=](const modctl& mp) { return mp.mod_linkage == linkage; });
}

const char* mod_containing_pc(const void* pc) {
  for (const modctl& mp : ring<&modctl::mod_next>(&modules)) {
    if (uintptr_t(pc) - uintptr_t(mp.mod_text) < mp.mod_text_size) return mp.mod_modname;
  }
  return "<unknown>";
}

uintptr_t modlookup(const char* name, const char* symbol) {
  const ModuleHold mp{mod_hold_by_name(name)};
  return mp ? kobj_lookup(mp->mod_mp, symbol) : 0;
}

uintptr_t modgetsymvalue(const char* name, bool kernel_only) { return kobj_getsymvalue(name, kernel_only); }
const char* modgetsymname(uintptr_t value, size_t* offset) { return kobj_getsymname(value, offset); }

// ---- Drivers

dev_ops* mod_hold_dev_by_major(major_t major) {
  if (major >= devcnt) return nullptr;
  for (;;) {
    if (dev_ops* ops = hold_if_installed(major)) return ops;
    const char* name = mod_major_to_name(major);
    const int id = name != nullptr ? modload("drv", name) : -1;
    if (id == -1) return nullptr;

    // While the module is held it stays as it is: if it is installed and the slot is empty, it is no such driver.
    const ModuleHold mp{mod_hold_by_id(id)};
    if (!mp || mp->mod_installed) return hold_if_installed(major);
  }
}

void mod_rele_dev_by_major(major_t major) {
  MutexGuard guard{devnamesp[major].dn_lock};
  dev_ops* ops = devopsp[major];
  if (ops->devo_refcnt <= 0) panic("mod_rele_dev_by_major: Unheld driver: major number <%u>", major);
  ops->devo_refcnt--;
}

dev_ops* mod_hold_dev_by_devi(dev_info_t* dip) { return mod_hold_dev_by_major(ddi_name_to_major(ddi_node_name(dip))); }

void mod_rele_dev_by_devi(dev_info_t* dip) {
  const major_t major = ddi_name_to_major(ddi_node_name(dip));
  if (major != NO_MAJOR) mod_rele_dev_by_major(major);
}
