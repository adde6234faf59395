// What the files of the module framework ask of each other.
#pragma once

#include <modules/modctl.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>

extern "C" {

extern unsigned mod_autounload_key;

// The changes of state. Each takes the record held exclusively, and returns 0 or an error number.
int mod_load(modctl* mp, bool use_path);
int modinstall(modctl* mp);
int moduninstall(modctl* mp);
int mod_unload(modctl* mp);

void mod_make_dependent(modctl* dependent, modctl* on);

}  // extern "C"

// Takes a loaded module that is not installed out of memory, asking nobody.
void unlink_module(modctl* mp);

// Under mod_lock, which it drops while it waits.
void hold_exclusively(modctl* mp);
inline bool held_by_caller(const modctl* mp) { return mp->mod_inprogress_thread == curthread; }

// A shared hold as mod_hold_by_modctl takes one, under mod_lock, inline for the stubs, which hold a module around every
// call through them, so that the call has no frame of mod_hold_by_modctl's below the stub's. It fails, taking nothing,
// while the module is held exclusively; mod_hold_by_modctl then waits.
inline bool hold_shared_unless_busy(modctl* mp) {
  ASSERT(mutex_owned(&mod_lock));
  if (mp->mod_busy) return false;
  mp->mod_stub++;
  return true;
}

// Gives up an exclusive hold at the end of the scope.
class [[nodiscard]] ModuleHold : Immovable {
 public:
  explicit ModuleHold(modctl* mp) : mp_{mp} {}
  ~ModuleHold() {
    if (mp_ != nullptr) mod_release_mod(mp_, ModHold::exclusive);
  }

  explicit operator bool() const { return mp_ != nullptr; }
  modctl* get() const { return mp_; }
  modctl* operator->() const { return mp_; }
  modctl* hand_over() { return std::exchange(mp_, nullptr); }

 private:
  modctl* mp_;
};

// The module's function of that name; null unless there is one and it lies in the module's text.
template <typename Function>
Function* entry_point(const modctl* mp, const char* name) {
  const uintptr_t address = kobj_lookup(mp->mod_mp, name);
  return kobj_addrcheck(mp->mod_mp, address) ? reinterpret_cast<Function*>(address) : nullptr;
}

// What follows the last '/'.
inline const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

// Calls work(argument) on a kernel thread with a large, fresh stack, and waits for it: for work that may nest deeply
// below a caller that is deep already. The boot thread does the work itself, as does a caller that can get no thread.
void run_on_fresh_stack(const char* name, void (*work)(void*), void* argument);

template <typename Work>
void run_on_fresh_stack(const char* name, Work work) {
  run_on_fresh_stack(
      name, [](void* closure) { (*static_cast<Work*>(closure))(); }, &work);
}
