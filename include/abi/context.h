// A user context: the whole machine state of an LWP, as getsetcontext and signal frames lay it out.
#pragma once

#include <abi/flags.h>
#include <abi/signal.h>
#include <abi/types.h>

// Indexes of a gregset_t. The other globals follow GREG_G1, and the other outs GREG_O0.
enum GregIndex : int {
  GREG_PSR = 0,
  GREG_PC = 1,
  GREG_NPC = 2,
  GREG_Y = 3,
  GREG_G1 = 4,
  GREG_G7 = 10,
  GREG_O0 = 11,
  GREG_SP = 17,
  GREG_O7 = 18,
  GREG_COUNT = 19,
};
using gregset_t = uint32_t[GREG_COUNT];

// A register window, as it is saved at its stack pointer.
struct rwindow {
  uint32_t rw_local[8];
  uint32_t rw_in[8];
};
static_assert(sizeof(rwindow) == 64);

// Windows that could not be written to the stack.
constexpr int GWINDOWS_MAX = 31;
struct gwindows {
  int32_t wbcnt;
  uint32_t spbuf[GWINDOWS_MAX];
  rwindow wbuf[GWINDOWS_MAX];
};
using gwindows_t = gwindows;
static_assert(sizeof(gwindows_t) == 2112 && offsetof(gwindows_t, wbuf) == 128);

// A floating-point instruction that has been issued and has yet to be executed.
constexpr int FP_QUEUE_MAX = 16;
struct fq {
  uint32_t fpq_addr;
  uint32_t fpq_instr;
};

struct alignas(8) fpregset_t {
  uint32_t fpu_fr[32];
  fq* fpu_q;
  uint32_t fpu_fsr;
  uint8_t fpu_qcnt;
  uint8_t fpu_q_entrysize;
  uint8_t fpu_en;  // the LWP has used the unit
};
static_assert(sizeof(fpregset_t) == 144 && offsetof(fpregset_t, fpu_q) == 128 && offsetof(fpregset_t, fpu_en) == 138);

// Registers that only some processors have.
struct xrs_t {
  uint32_t xrs_id;
  char* xrs_ptr;
};

struct mcontext_t {
  gregset_t gregs;
  gwindows_t* gwins;
  fpregset_t fpregs;
  xrs_t xrs;
  uint32_t filler[19];
};

// Which parts of a context are valid.
enum class ContextFlags : uint32_t {
  none = 0,
  sigmask = 0x01,
  stack = 0x02,
  registers = 0x04,
  fpu = 0x08,
  saved = 0x20,  // set by every save, and ignored
  all = 0x2f,
};
KIVRA_FLAG_SET(ContextFlags);

struct ucontext {
  ContextFlags uc_flags;
  ucontext* uc_link;
  sigset_t uc_sigmask;
  stack_t uc_stack;
  mcontext_t uc_mcontext;
  uint32_t uc_filler[23];
};
using ucontext_t = ucontext;
static_assert(sizeof(ucontext_t) == 448 && offsetof(ucontext_t, uc_stack) == 24 &&
              offsetof(ucontext_t, uc_mcontext) == 40 && offsetof(ucontext_t, uc_mcontext.fpregs) == 120 &&
              offsetof(ucontext_t, uc_mcontext.xrs) == 264 && offsetof(ucontext_t, uc_filler) == 352);

enum class ContextCommand : int { get, set, get_stack, set_stack };

// The traps that a program may handle itself. A handler is entered in a new register window, with the pc and npc of
// the trap in %l6 and %l7.
enum class UserTrap : int { fp_disabled = 7, misaligned = 15 };
constexpr uint32_t UTRAP_NO_CHANGE = 0xffffffff;
