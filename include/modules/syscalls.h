// The module framework's system call.
#pragma once

#include <abi/modctl.h>

// What the arguments are depends on the command. (`modctl` itself names the module record.)
extern "C" int modctl_syscall(ModCommand command, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5);
