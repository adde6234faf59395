// Function tracing: a ring of small records for each processor, left in memory for a crash dump to capture.
// Callers test ftrace_enabled() first.
#pragma once

#include <kplt/sync_types.h>

enum class FtraceState : uint32_t { none = 0, ready = 0x1, enabled = 0x2 };
KIVRA_FLAG_SET(FtraceState);

struct ftrace_record {
  const char* ftr_event;
  kthread_t* ftr_thread;
  uint64_t ftr_tick;
  void* ftr_caller;
  uintptr_t ftr_data1;
  uintptr_t ftr_data2;
  uintptr_t ftr_data3;
};
using ftrace_record_t = ftrace_record;

// A processor's `cpu_ftrace`.
struct ftrace_data {
  FtraceState ftd_state;
  kmutex_t ftd_mutex;
  ftrace_record_t* ftd_cur;
  ftrace_record_t* ftd_first;
  ftrace_record_t* ftd_last;
};
using ftrace_data_t = ftrace_data;

extern "C" {

extern int ftrace_nent;
extern int ftrace_atboot;

void ftrace_init();   // after kmem_init
bool ftrace_start();  // both tell whether tracing was on before
bool ftrace_stop();
bool ftrace_enabled();  // on this processor

void ftrace_0(const char* event);
void ftrace_1(const char* event, uintptr_t d1);
void ftrace_2(const char* event, uintptr_t d1, uintptr_t d2);
void ftrace_3(const char* event, uintptr_t d1, uintptr_t d2, uintptr_t d3);
void ftrace_3_notick(const char* event, uintptr_t d1, uintptr_t d2, uintptr_t d3);

}  // extern "C"
