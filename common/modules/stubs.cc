// Stub tables: holding a module around a call through one, and pointing them at the module and away again.
#include <modules/stubs.h>

#include "framework.h"

namespace {

constexpr size_t TABLE_SYMBOL_SIZE = 44;
constexpr char TABLE_SUFFIX[] = "_modinfo";

bool is_weak(const mod_stub_info* stub) { return has(stub->mods_flag, StubFlags::weak); }

int use_error_function(const mod_stub_info* stub) {
  if (stub->mods_errfcn != 0) return -1;
  const char* name = stub->mods_modinfo->modm_module_name;
  if (is_weak(stub)) panic("No error function for weak stub %s", name);
  panic("mod_hold_stub: Couldn't load stub module %s", name);
}

enum class Presence { held, absent, held_by_caller };

// The common case, which takes no exclusive hold.
Presence hold_if_installed(const mod_modinfo* table) {
  MutexGuard guard{mod_lock};
  while (modctl* mp = table->mp) {
    if (held_by_caller(mp)) return Presence::held_by_caller;
    if (!mp->mod_busy && !mp->mod_installed) break;
    if (hold_shared_unless_busy(mp) || !mod_hold_by_modctl(mp, ModHold::shared)) return Presence::held;
  }
  return Presence::absent;
}

bool load_and_hold(mod_modinfo* table) {
  const ModuleHold mp{mod_hold_by_name(table->modm_module_name)};
  if (!mp || mod_load(mp.get(), true) != 0) return false;
  if (modinstall(mp.get()) != 0) {
    mod_unload(mp.get());
    return false;
  }
  MutexGuard guard{mod_lock};
  mp->mod_stub++;
  return true;
}

}  // namespace

// A table's `mp` is set exactly while its module is loaded. A weak stub takes the error function's way unless the
// module is installed too, for nothing would keep a module that is only loaded from being unloaded under the call.
int mod_hold_stub(mod_stub_info* stub) {
  const Presence presence = hold_if_installed(stub->mods_modinfo);
  if (presence == Presence::held) return 0;
  if (presence == Presence::absent && !is_weak(stub) && load_and_hold(stub->mods_modinfo)) return 0;
  return use_error_function(stub);
}

void mod_release_stub(mod_stub_info* stub) {
  MutexGuard guard{mod_lock};
  mod_release(stub->mods_modinfo->mp, ModHold::shared);
}

int install_stubs_by_name(modctl* mp, const char* name) {
  const char* base = base_name(name);
  const char* dot = strchr(base, '.');
  const size_t length = dot != nullptr ? dot - base : strlen(base);
  char symbol[TABLE_SYMBOL_SIZE];
  if (length + sizeof TABLE_SUFFIX > sizeof symbol) return 0;
  // NOLINTNEXTLINE(bugprone-not-null-terminated-result): the suffix ends the string
  memcpy(symbol, base, length);
  strcpy(symbol + length, TABLE_SUFFIX);

  auto* table = reinterpret_cast<mod_modinfo*>(modgetsymvalue(symbol, true));
  return table != nullptr ? init_stubs(mp, table) : 0;
}

int init_stubs(modctl* mp, mod_modinfo* table) {
  mp->mod_modinfo = table;
  for (mod_stub_info* stub = table->modm_stubs; stub->mods_func_adr != 0; stub++) {
    size_t offset;
    const char* name = modgetsymname(stub->mods_stub_adr, &offset);
    if (name == nullptr) {
      printf("init_stubs: couldn't find symbol in module %s\n", table->modm_module_name);
      return EFAULT;
    }
    auto* function = entry_point<void()>(mp, name);
    if (function == nullptr) {
      printf("%s:%s() not defined properly\n", mp->mod_modname, name);
      return EFAULT;
    }
    stub->mods_func_adr = reinterpret_cast<uintptr_t>(function);
  }
  MutexGuard guard{mod_lock};
  table->mp = mp;
  return 0;
}

void reset_stubs(modctl* mp) {
  mod_modinfo* table = mp->mod_modinfo;
  if (table == nullptr) return;
  for (mod_stub_info* stub = table->modm_stubs; stub->mods_func_adr != 0; stub++) {
    const bool falls_back = has(stub->mods_flag, StubFlags::weak | StubFlags::fallback) && stub->mods_errfcn != 0;
    stub->mods_func_adr = falls_back ? stub->mods_errfcn : reinterpret_cast<uintptr_t>(mod_hold_stub);
  }
  MutexGuard guard{mod_lock};
  table->mp = nullptr;
}

int nomod_zero() { return 0; }
int nomod_minus_one() { return -1; }
int nomod_einval() { return EINVAL; }
