// Running instructions that the assembler would refuse, and catching the signals that they raise.
#pragma once

#include <tests/check.h>
#include <user/lib/base.h>
#include <user/lib/signals.h>

constexpr uint32_t FSR_ROUND_SHIFT = 30;
constexpr uint32_t FSR_TRAP_SHIFT = 23;
constexpr uint32_t FSR_INEXACT = 0x1, FSR_DIVISION = 0x2, FSR_OVERFLOW = 0x8;

constexpr uint32_t arithmetic(uint32_t op3, uint32_t rd, uint32_t rs1, uint32_t low) {
  return 2u << 30 | rd << 25 | op3 << 19 | rs1 << 14 | low;
}
constexpr uint32_t fpop(uint32_t opf, uint32_t rd, uint32_t rs1, uint32_t rs2) {
  return arithmetic(0x34, rd, rs1, opf << 5 | rs2);
}
constexpr uint32_t memory(uint32_t op3, uint32_t rd, uint32_t rs1) { return 1u << 30 | arithmetic(op3, rd, rs1, 0); }

inline uint32_t get_fsr() {
  uint32_t fsr;
  asm volatile("st %%fsr, %0" : "=m"(fsr));
  return fsr;
}

inline void set_fsr(uint32_t fsr) { asm volatile("ld %0, %%fsr" : : "m"(fsr)); }

// The last signal caught by catch_and_step_over.
struct Caught {
  int signal;
  int code;
  uintptr_t address;
  uint32_t pc;
};
inline volatile Caught caught;

// After a signal that leaves the pc at its instruction, the program goes on with the next.
inline void catch_and_step_over() {
  for (const int sig : {SIGFPE, SIGILL, SIGBUS, SIGSEGV}) {
    catch_signal(sig, [](int number, siginfo_t* info, ucontext_t* context) {
      uint32_t* gregs = context->uc_mcontext.gregs;
      caught.signal = number;
      caught.code = info->si_code;
      caught.address = reinterpret_cast<uintptr_t>(info->fault.addr);
      caught.pc = gregs[GREG_PC];
      if (number == SIGFPE) return;
      gregs[GREG_PC] = gregs[GREG_NPC];
      gregs[GREG_NPC] += 4;
    });
  }
  caught.signal = 0;
}

inline int take_caught() {
  const int sig = caught.signal;
  caught.signal = 0;
  return sig;
}

// Runs `body` in a process of its own, so that what it sets up does not outlast it.
template <typename Body>
void in_child(Body body) {
  CHECK_EQ(wait_for(spawn(body)), 0);
}
