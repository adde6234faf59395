// The floating-point unit. The kernel itself never computes with it.
//
// An LWP starts with the unit off. Its first use turns it on for good and installs context operations, which save the
// registers when the LWP leaves a processor, load them when it comes back, and copy them to a new LWP. So while an LWP
// that has used the unit runs, the registers are its own and its image is stale. What this processor lacks (doubles 16
// to 31, the upper half of the FSR, the GSR) lives in the image alone.
#pragma once

#include <abi/context.h>
#include <os/types.h>

struct _klwp;
struct regs;

enum class Fprs : uint32_t { none = 0, lower_dirty = 0x1, upper_dirty = 0x2, enabled = 0x4, all = 0x7 };
KIVRA_FLAG_SET(Fprs);

// An LWP's image (`lwp_fpu`). A zeroed one is that of an LWP that has not used the unit.
struct v9_fpu {
  union {
    uint32_t singles[64];
    uint64_t doubles[32];
  } fpu_fr;
  uint64_t fpu_fsr;
  uint64_t fpu_gsr;
  Fprs fpu_fprs;
  fq fpu_q[FP_QUEUE_MAX];
  uint8_t fpu_qcnt;
  uint8_t fpu_q_entrysize;
  bool fpu_en;
};
using kfpu_t = v9_fpu;

// The traps that a simulation can end in.
enum class FpuTrap : int { illegal_instruction = 0x10, ieee = 0x21, data_fault = 0x30, misaligned = 0x34 };

extern "C" {

extern int fpu_emulation;  // non-zero: the unit is never turned on, and every instruction is emulated on the image

// The current LWP's registers, wherever they are: in the unit while it is on, and else in its image `fp`.
uint32_t _fp_read_pfreg(const kfpu_t* fp, uint32_t n);
void _fp_write_pfreg(kfpu_t* fp, uint32_t n, uint32_t value);
uint64_t _fp_read_pdreg(const kfpu_t* fp, uint32_t n);
void _fp_write_pdreg(kfpu_t* fp, uint32_t n, uint64_t value);
uint64_t _fp_read_pfsr(const kfpu_t* fp);
void _fp_write_pfsr(kfpu_t* fp, uint64_t fsr);

// Whether the unit is on for the current LWP. It has no dirty bits.
Fprs _fp_read_fprs();
void _fp_write_fprs(Fprs fprs);

// These do nothing to a unit that is off.
void fp_enable(kfpu_t* fp);  // gives the image and the unit their initial values
void fp_restore(const kfpu_t* fp);
void fp_fksave(kfpu_t* fp);

inline void save_gsr(kfpu_t*) {}
inline uint64_t get_gsr(const kfpu_t* fp) { return fp->fpu_gsr; }

// Posts the signal for a trap. `code` is that of an IEEE exception.
void fpu_trap(regs* rp, caddr_t address, FpuTrap type, int code);

// For the trap handler: takes the user traps of this hardware type (illegal and privileged instruction, unit disabled,
// misaligned address, floating-point exception, coprocessor disabled) that simulation or a user handler may finish.
// False when it is none of those, and the caller is to post the usual signal.
bool simulate_user_trap(regs* rp, uint32_t type);

// For contexts, signal frames and core files. `lwp` is the caller's, or one that is stopped.
void getfpregs(_klwp* lwp, fpregset_t* fp);
void setfpregs(_klwp* lwp, const fpregset_t* fp);
void run_fpq(_klwp* lwp, const fpregset_t* fp);

void fp_kstat_init();  // at start-up, after kmem_init

}  // extern "C"
