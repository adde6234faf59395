// Asking the kernel about its modules.
#pragma once

#include <tests/check.h>
#include <user/lib/base.h>
#include <user/lib/system.h>

template <typename... Arguments>
int modctl(ModCommand command, Arguments... arguments) {
  return syscall(SYS_modctl, command, arguments...);
}

// All zeros if the module has never been named.
inline modinfo info_of(const char* name) {
  modinfo info{.mi_info = ModInfoRequest::next | ModInfoRequest::uninstalled};
  while (modctl(ModCommand::info, info.mi_id, &info) == 0) {
    if (strcmp(info.mi_name, name) == 0) return info;
  }
  return {};
}

inline bool is_loaded(const char* name) { return has(info_of(name).mi_state, ModState::loaded); }
inline int unload_idle_modules() { return modunload(0); }
