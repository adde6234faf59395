// The floating-point simulator: IEEE 754 in software, for the instructions that the processor refuses or leaves
// unfinished, or for all of them when the unit is not used at all.
#pragma once

#include <kplt/fpu.h>
#include <sparc/instruction.h>
#include <vm/types.h>

// How a simulation ended.
enum ftt_type : int {
  ftt_none,
  ftt_ieee,  // an exception whose trap is enabled
  ftt_unfinished,
  ftt_unimplemented,
  ftt_sequence,
  ftt_alignment,
  ftt_fault,
  ftt_7,
};

enum fp_direction_type : uint32_t { fp_nearest, fp_tozero, fp_positive, fp_negative };
enum fp_precision_type : uint32_t { fp_extended, fp_single, fp_double, fp_precision_3 };
enum fcc_type : uint32_t { fcc_equal, fcc_less, fcc_greater, fcc_unordered };

// The numbers of the bits in the FSR's three sets of exceptions.
enum fp_exception_type : uint32_t { fp_inexact, fp_division, fp_underflow, fp_overflow, fp_invalid };
constexpr uint32_t exception_bit(fp_exception_type exception) { return 1u << exception; }

struct fsr_types {
  uint64_t : 26;
  uint64_t fcc3 : 2;
  uint64_t fcc2 : 2;
  uint64_t fcc1 : 2;
  uint64_t rnd : 2;  // rounding direction
  uint64_t rnp : 2;  // and precision
  uint64_t tem : 5;  // the exceptions that trap
  uint64_t ns : 1;
  uint64_t : 5;
  uint64_t ftt : 3;  // why the unit trapped
  uint64_t qne : 1;
  uint64_t pr : 1;
  uint64_t fcc : 2;
  uint64_t aexc : 5;  // exceptions so far
  uint64_t cexc : 5;  // those of the last instruction
};

union fsr_type {
  uint64_t ll;
  fsr_types fields;

  // The four condition codes, by number.
  static constexpr int fcc_shift(uint32_t n) { return n == 0 ? 10 : 30 + 2 * n; }
  fcc_type condition(uint32_t n) const { return static_cast<fcc_type>(ll >> fcc_shift(n) & 3); }
  void set_condition(uint32_t n, fcc_type to) { ll ^= uint64_t{condition(n) ^ to} << fcc_shift(n); }
};
static_assert(sizeof(fsr_type) == 8);

// The state of one simulation.
struct fp_simd_type {
  uint32_t fp_fsrtem;
  fp_direction_type fp_direction;
  fp_precision_type fp_precision;
  uint32_t fp_current_exceptions;

  // The registers, singles by number and doubles by index.
  kfpu_t* fp_current_pfregs;
  uint32_t (*fp_current_read_freg)(const kfpu_t* fp, uint32_t n);
  void (*fp_current_write_freg)(kfpu_t* fp, uint32_t n, uint32_t value);
  uint64_t (*fp_current_read_dreg)(const kfpu_t* fp, uint32_t n);
  void (*fp_current_write_dreg)(kfpu_t* fp, uint32_t n, uint64_t value);

  // What to report when it fails.
  int fp_trapcode;
  caddr_t fp_trapaddr;  // the instruction, or the data after a fault
  regs* fp_traprp;
  seg_rw fp_traprw;
};

extern "C" {

extern int fp_notp;  // non-zero: refuse encodings that the architecture leaves undefined
extern int fpdispr;
extern int ill_fpcalls;

// One operation, at address `pc`, on the current LWP's registers.
ftt_type fpu_simulator(fp_simd_type* fs, caddr_t pc, fsr_type* fsr, uint64_t gsr, uint32_t instruction);

// The instruction at `pc` and the floating-point ones that follow it, on an image. `window` is the stack pointer.
ftt_type fp_emulator(fp_simd_type* fs, caddr_t pc, regs* rp, void* window, kfpu_t* fp);

// One operation, on whatever registers `fs` leads to.
ftt_type _fp_fpu_simulator(fp_simd_type* fs, fp_inst_type inst, fsr_type* fsr, uint64_t gsr);

// A branch, load, store or move that uses the unit from the integer side. Advances the program counters.
ftt_type _fp_iu_simulator(fp_simd_type* fs, fp_inst_type inst, regs* rp, void* window, kfpu_t* fp);

// Accesses to user memory that fail as a simulation does.
ftt_type _fp_read_inst(const void* address, uint32_t* value, fp_simd_type* fs);
ftt_type _fp_read_word(const void* address, uint32_t* value, fp_simd_type* fs);
ftt_type _fp_read_extword(const void* address, uint64_t* value, fp_simd_type* fs);
ftt_type _fp_write_word(void* address, uint32_t value, fp_simd_type* fs);
ftt_type _fp_write_extword(void* address, uint64_t value, fp_simd_type* fs);

// Makes `fs` work on an image.
void fp_use_image(fp_simd_type* fs, kfpu_t* fp);

// Enters `fp_current_exceptions` in the FSR. Returns ftt_ieee, with `fp_trapcode` set, if one of them traps.
ftt_type fp_record_exceptions(fp_simd_type* fs, fsr_type* fsr);

void fp_kstat_update(ftt_type ftt);
void fp_traps(fp_simd_type* fs, ftt_type ftt, regs* rp);  // posts the trap for a simulation that failed

// The traps, and the life of an LWP's image.
void fp_disabled(regs* rp);
void fp_precise(regs* rp);
void fp_runq(regs* rp);
void fp_prsave(kfpu_t* fp);
void fp_fork(_klwp* parent, _klwp* child);
void fp_free(kfpu_t* fp, bool is_exec);

}  // extern "C"
