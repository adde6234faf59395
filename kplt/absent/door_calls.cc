// The stand-ins for the kernel's calls through doors.
#include <kplt/stubs.h>

// clang-format off
asm(STUB_TABLE(sys, doorfs)
    STUB(door_ki_open, nomod_einval, STUB_WEAK)
    STUB(door_ki_upcall, nomod_einval, STUB_WEAK)
    STUB(door_ki_rele, nomod_zero, STUB_WEAK)
    STUB(door_attributes, nomod_zero, STUB_WEAK)
    STUB(door_get_activation, nomod_zero, STUB_WEAK)
    STUB_TABLE_END);
// clang-format on
