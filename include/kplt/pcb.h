// The machine state of an LWP that the core looks at.
#pragma once

#include <os/types.h>

enum class PcbFlags : uint32_t {
  none = 0,
  no_signals = 0x4,  // the registers are in no state to enter a handler
  // Machine events that the trap code reports at the next asynchronous trap.
  memory_error = 0x10,
  counter_overflow = 0x20,
};
KIVRA_FLAG_SET(PcbFlags);

// Whether pcb_xregs holds the top user window, and whether a debugger has changed it.
enum XregState : int { XREGNONE = 0, XREGPRESENT = 1, XREGMODIFIED = 2 };

extern "C" {

struct pcb {
  PcbFlags pcb_flags;
  uint32_t pcb_trap0addr;
  uint32_t pcb_instr;
  XregState pcb_xregstat;
  uint32_t pcb_xregs[16];
  int pcb_step;  // non-zero while single-stepping
  caddr_t pcb_tracepc;
};
}
