// The kernel's ways into the special-device file system. While that is not loaded, no device has a vnode or is open.
#include <kplt/stubs.h>

// clang-format off
asm(STUB_TABLE(fs, specfs)
    STUB(specvp, 0, STUB_LOADS)
    STUB(makespecvp, 0, STUB_LOADS)
    STUB(makectty, 0, STUB_LOADS)
    STUB(spec_segmap, nomod_einval, STUB_LOADS)
    STUB(specfind, nomod_zero, STUB_WEAK)
    STUB(devi_stillreferenced, nomod_zero, STUB_WEAK)
    STUB_TABLE_END);
// clang-format on
