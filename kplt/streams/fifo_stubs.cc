// The kernel's way into the FIFO file system.

#include <kplt/stubs.h>

// clang-format off
asm(STUB_TABLE(fs, fifofs)
    STUB(fifovp, nomod_zero, STUB_LOADS)
    STUB(fifo_getinfo, nomod_zero, STUB_LOADS)
    STUB(fifo_vfastoff, nomod_zero, STUB_WEAK)
    STUB_TABLE_END);
// clang-format on
