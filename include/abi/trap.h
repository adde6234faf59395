// The software traps (`ta n`) that a user program may take. Macros, because assembly uses them too.
#pragma once

#define SOFT_TRAP_BREAKPOINT 1      // SIGTRAP
#define SOFT_TRAP_DIVIDE_BY_ZERO 2  // SIGFPE
#define SOFT_TRAP_FLUSH_WINDOWS 3   // write the register windows to the stack
#define SOFT_TRAP_CHECK_FAILED 5    // the compiler's own run-time checks: SIGILL
#define SOFT_TRAP_FIX_ALIGNMENT 6   // from now on, complete misaligned accesses in software
#define SOFT_TRAP_SYSCALL 8
