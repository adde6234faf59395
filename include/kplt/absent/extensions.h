// What some processors have and this one does not: extra registers in a context, graphics instructions and their
// address spaces, and an erratum.
#pragma once

#include <abi/context.h>
#include <sparc/fpu.h>

struct proc;

constexpr bool zorvane_call_bug = false;  // a call instruction may trap as if the floating-point unit were off

inline size_t xregs_getsize(const proc*) { return 0; }
inline bool xregs_hasptr(const _klwp*, const ucontext_t*) { return false; }
inline char* xregs_getptr(const _klwp*, const ucontext_t* ucp) { return ucp->uc_mcontext.xrs.xrs_ptr; }
inline void xregs_setptr(const _klwp*, ucontext_t* ucp, char* area) { ucp->uc_mcontext.xrs.xrs_ptr = area; }
inline void xregs_clrptr(const _klwp*, ucontext_t* ucp) { ucp->uc_mcontext.xrs = {}; }
inline void xregs_setgregs(_klwp*, const char*) {}
inline void xregs_setfpregs(_klwp*, const char*) {}

inline size_t extended_asi_size(uint32_t) { return 0; }
inline ftt_type vis_fpu_simulator(fp_simd_type*, fp_inst_type, regs*, void*, kfpu_t*) { return ftt_unimplemented; }
inline ftt_type vis_rdgsr(fp_simd_type*, fp_inst_type, regs*, void*, kfpu_t*) { return ftt_unimplemented; }
inline ftt_type vis_wrgsr(fp_simd_type*, fp_inst_type, regs*, void*, kfpu_t*) { return ftt_unimplemented; }
inline ftt_type vis_fldst(fp_simd_type*, fp_inst_type, regs*, void*, kfpu_t*, uint32_t) { return ftt_unimplemented; }
