// The record through which an LWP and the scheduler talk without system calls.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

enum class SchedctlFlags : uint32_t {
  none = 0,
  state = 0x1,     // publish the LWP's state and processor at every switch
  block = 0x2,     // tell the process when its last such LWP blocks
  priority = 0x4,  // these two only ask for the shared record
  preempt = 0x8,
  door = 0x10,  // alone: return a descriptor for the process's upcall door
};
KIVRA_FLAG_SET(SchedctlFlags);

// sc_state while the LWP runs; otherwise it is the state in which the LWP left its processor.
constexpr uint32_t SCHEDCTL_RUNNING = 4;

struct sc_public {
  volatile int16_t sc_nopreempt;  // set by the LWP: "do not preempt me just now"
  volatile int16_t sc_yield;      // set by the kernel: "a preemption was put off; yield soon"
};

struct sc_shared {
  volatile uint32_t sc_state;
  volatile processorid_t sc_cpu;
  volatile int sc_priority;
  sc_public sc_preemptctl;
};
using sc_shared_t = sc_shared;
static_assert(sizeof(sc_shared) == 16);
