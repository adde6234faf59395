// Counting paging events on the current processor.
#pragma once

#include <os/guards.h>

[[gnu::always_inline]] inline void count_vm_event(uint32_t cpu_vminfo_t::*counter, uint32_t events = 1) {
  NoPreempt stay;
  curcpu()->cpu_vminfo.*counter += events;
}
