// Scheduling classes, processors and locality groups.
#pragma once

#include <abi/priocntl.h>
#include <abi/processor.h>
#include <abi/schedctl.h>
#include <user/lib/syscall.h>

inline int priocntl(const procset_t& set, PriocntlCommand command, const void* arg, const void* arg2 = nullptr) {
  return syscall(SYS_priocntl, PRIOCNTL_VERSION, &set, command, arg, arg2);
}

inline int processor_bind(idtype_t type, id_t id, processorid_t wanted, processorid_t* previous = nullptr) {
  return syscall(SYS_processor_bind, type, id, wanted, previous);
}

inline int p_online(processorid_t id, ProcessorState request) { return syscall(SYS_p_online, id, request); }

template <typename First, typename Second = int>
int lgrpsys(LgrpCall call, First first, Second second = 0) {
  return syscall(SYS_lgrpsys, call, first, second);
}

inline int schedctl(SchedctlFlags features, sc_shared_t** slot = nullptr, int door = -1) {
  return syscall(SYS_schedctl, features, door, slot);
}
