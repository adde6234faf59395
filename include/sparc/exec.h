// What exec needs to know of this processor.
#pragma once

#include <abi/elf.h>
#include <os/types.h>

extern "C" {

extern int auxv_hwcap;  // capabilities, as told to programs
extern int kauxv_hwcap;
extern int at_flags;  // instruction-set extensions that a program's header may ask for

bool elfheadcheck(unsigned char data, Elf32_Half machine, Elf32_Word flags);
void bind_hwcap();
void exec_set_sp(size_t stksize);
}
