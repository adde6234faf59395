// The default vector of user-copy operations; the wrappers that reach a thread's vector are inline in <os/copy.h>.
#include <kplt/copy.h>
#include <os/copy.h>
#include <vm/physio.h>

const copyops_t default_copyops = {
    .cp_copyin = default_copyin,
    .cp_xcopyin = default_xcopyin,
    .cp_copyout = default_copyout,
    .cp_xcopyout = default_xcopyout,
    .cp_copyinstr = default_copyinstr,
    .cp_copyoutstr = default_copyoutstr,
    .cp_fuword8 = default_fuword8,
    .cp_fuiword8 = default_fuiword8,
    .cp_fuword16 = default_fuword16,
    .cp_fuword32 = default_fuword32,
    .cp_fuiword32 = default_fuiword32,
    .cp_fuword64 = default_fuword64,
    .cp_suword8 = default_suword8,
    .cp_suiword8 = default_suiword8,
    .cp_suword16 = default_suword16,
    .cp_suword32 = default_suword32,
    .cp_suiword32 = default_suiword32,
    .cp_suword64 = default_suword64,
    .cp_physio = default_physio,
};
