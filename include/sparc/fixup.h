// Finishing user instructions that trapped: misaligned accesses, and a few that the processor lacks. All act on the
// current LWP, whose trap frame is `rp`.
#pragma once

#include <sparc/instruction.h>
#include <vm/types.h>

enum class Fixup : int {
  unhandled = 0,
  done = 1,  // the caller advances the program counters
  illegal = 2,
  fault = 3,  // at *bad_address
  misaligned = 5,
  retry = 6,
};

constexpr uint32_t NO_INSTRUCTION = ~0u;

extern "C" {

extern int aligndebug;

Fixup do_unaligned(regs* rp, caddr_t* bad_address);
Fixup simulate_unimp(regs* rp, caddr_t* bad_address);
Fixup simulate_popc(regs* rp, caddr_t* bad_address, uint32_t instruction);

// The address that the instruction at the pc uses. The second returns the size of the access, or 0 if it makes none.
Fixup calc_memaddr(regs* rp, caddr_t* address);
size_t instr_size(regs* rp, caddr_t* address, seg_rw rw);

uint32_t fetch_user_instr(caddr_t address);  // or NO_INSTRUCTION

// Integer registers; the windows must have been flushed to the stack. 0, or -1 with *bad_address set.
int getreg(regs* rp, uint32_t number, uint64_t* value, caddr_t* bad_address);
int putreg(const uint64_t* value, regs* rp, uint32_t number, caddr_t* bad_address);

}  // extern "C"
