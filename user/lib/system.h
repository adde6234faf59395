// Modules, and the end of the machine.
#pragma once

#include <abi/modctl.h>
#include <user/lib/syscall.h>

// Loads a module such as "drv/null" from the module path, or one named by its whole path. Returns its id.
inline int modload(const char* name) {
  int id = 0;
  const int result = syscall(SYS_modctl, ModCommand::load, name[0] != '/', name, &id);
  return result < 0 ? result : id;
}

inline int modunload(int id) { return syscall(SYS_modctl, ModCommand::unload, id); }

// Ends every process, unmounts and syncs, and powers off. Returns only on failure.
inline int shut_down() {
  constexpr int SHUTDOWN = 2, HALT = 0;
  return syscall(SYS_uadmin, SHUTDOWN, HALT, nullptr);
}
