// The system calls on scheduling, processors and locality groups.
#pragma once

#include <abi/priocntl.h>
#include <abi/processor.h>
#include <abi/procset.h>
#include <abi/schedctl.h>
#include <os/user_ptr.h>

extern "C" {

// The type behind arg depends on the command, hence the untyped pointer.
int priocntlsys(int version, UserPtr<procset_t> set, PriocntlCommand command, UserPtr<void> arg, UserPtr<void> arg2);
int nice(int increment);
int yield();

int processor_bind(idtype_t type, id_t id, processorid_t binding, UserPtr<processorid_t> previous);
int processor_info(processorid_t id, UserPtr<processor_info_t> result);
int p_online(processorid_t id, ProcessorState request);

int lgrpsys(LgrpCall call, int number, UserPtr<void> pointer);
// The address stored is the process's own view of the slot (sc_uaddr), not the kernel's
// (sc_shared), though both reach the same shared page.
int schedctl(SchedctlFlags features, int door, UserPtr<uintptr_t> slot_address);

}  // extern "C"
