// The module switch: registering STREAMS modules by name, loading them on demand and holding them.

#include <modules/modctl.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>
#include <streams/module.h>

namespace {

constexpr int MODULE_SLOTS = 50;

// A lock pointer marks a slot as taken. Built-in entries carry a common marker there instead of a
// lock of their own, and are neither locked nor counted.
bool is_free(const fmodsw_impl_t& entry) { return entry.f_lock == nullptr; }
bool is_built_in(const fmodsw_impl_t& entry) { return entry.f_lock == fmodsw_built_in(); }

int index_of(const char* name) {
  MutexGuard guard{fmodsw_lock};
  return findmodbyname(name);
}

// The test and the count share one lock, so a module cannot go away between them if its f_str is
// cleared under that lock.
bool hold_if_loaded(fmodsw_impl_t& entry) {
  MutexGuard guard{*entry.f_lock};
  if (entry.f_str != nullptr) entry.f_count++;
  return entry.f_str != nullptr;
}

// The module may be unloaded again before it is held. But a file of that name need not be this module at all.
bool load_and_hold(fmodsw_impl_t& entry) {
  if (is_built_in(entry)) return true;
  while (!hold_if_loaded(entry)) {
    const int id = modload("strmod", entry.f_name);
    if (id == -1) return false;

    modctl* module = mod_hold_by_id(id);
    if (module == nullptr) continue;
    const bool still_installed = module->mod_installed;
    const bool held = hold_if_loaded(entry);
    mod_release_mod(module, ModHold::exclusive);
    // Not held but still installed means that the file did not fill this entry, so trying again
    // would not help. Not held and no longer installed means it was unloaded meanwhile, so the
    // loop loads it again.
    if (held || still_installed) return held;
  }
  return true;
}

int add_holds(int index, int count) {
  fmodsw_impl_t& entry = fmodsw[index];
  if (is_free(entry)) return 1;
  if (is_built_in(entry)) return 0;
  MutexGuard guard{*entry.f_lock};
  entry.f_count += count;
  return 0;
}

}  // namespace

fmodsw_impl_t fmodsw[MODULE_SLOTS];
// With 50 slots this is 49: the searches end at index 48, and findmodbyindex refuses 49.
int fmodcnt = MODULE_SLOTS - 1;
kmutex_t fmodsw_lock;

// The caller holds fmodsw_lock. Comparing one character more than the longest name keeps a name of
// full length from matching a longer one that begins with it.
int findmodbyname(const char* name) {
  for (int index = 0; index < fmodcnt; index++) {
    const char* known = fmodsw[index].f_name;
    if (known[0] != '\0' && strncmp(known, name, MODULE_NAME_MAX + 1) == 0) return index;
  }
  return NO_MODULE;
}

int allocate_fmodsw(const char* name) {
  MutexGuard guard{fmodsw_lock};
  if (const int index = findmodbyname(name); index != NO_MODULE) return index;
  for (int index = 0; index < fmodcnt; index++) {
    fmodsw_impl_t& entry = fmodsw[index];
    if (!is_free(entry)) continue;
    copy_string(entry.f_name, name, sizeof entry.f_name);
    entry.f_count = 0;
    // Set last, as this is what makes the slot count as taken.
    entry.f_lock = kmem_new<kmutex_t>();
    return index;
  }
  return NO_MODULE;
}

void free_fmodsw(fmodsw_impl_t* fp) {
  mutex_destroy(fp->f_lock);
  kmem_delete(fp->f_lock);
  *fp = {};
}

// The second lookup finds a module that registered itself while loading. Success leaves a hold,
// which the caller gives back with fmod_release.
int findmod(const char* name) {
  int index = index_of(name);
  if (index == NO_MODULE && modload("strmod", name) != -1) index = index_of(name);
  return index != NO_MODULE && load_and_hold(fmodsw[index]) ? index : NO_MODULE;
}

bool findmodbyindex(int index) {
  return index >= 0 && index < fmodcnt && !is_free(fmodsw[index]) && load_and_hold(fmodsw[index]);
}

int fmod_hold(int index) { return add_holds(index, 1); }

int fmod_release(int index) { return add_holds(index, -1); }
