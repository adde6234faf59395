// The loader of ELF programs, and the writer of their core files.
#pragma once

#include <os/proc/exec.h>

exec_func_t elf_exec;
exec_core_t elf_core;
