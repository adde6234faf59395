// Making other processors do something.
//
// Each processor has one request of its own, which it fills while it cannot be preempted. A target answers at
// XCALL_LEVEL, above every level at which a sender waits, so processors that call each other at once get through; or
// from its timer interrupt, when that comes first.
#include <os/guards.h>

#include "kplt/boot/board.h"
#include "kplt/boot/internal.h"

namespace {

struct Request {
  void (*function)(void*);
  void* argument;
  bool awaited[NCPU];
};

Request requests[NCPU];

bool answers(processorid_t id) { return cpu[id] != nullptr && has(cpu[id]->cpu_flags, CpuFlags::ready); }

}  // namespace

void cross_call(cpuset_t cpus, void (*function)(void*), void* argument) {
  LevelGuard stay{DISP_LEVEL};
  cpu_t* self = curcpu();
  Request& request = requests[self->cpu_id];
  request.function = function;
  request.argument = argument;
  compiler_barrier();

  for (processorid_t id = 0; id < NCPU && panicstr == nullptr; id++) {
    if (id == self->cpu_id || (cpus & 1u << id) == 0 || !answers(id)) continue;
    ASSERT(getpil() < XCALL_LEVEL);
    write_once(request.awaited[id], true);
    board::post_soft_level(id, XCALL_LEVEL);
    self->cpu_sysinfo.xcalls++;
  }

  if ((cpus & 1u << self->cpu_id) != 0) {
    LevelGuard as_if_interrupted{XCALL_LEVEL};
    function(argument);
  }

  for (const bool& awaited : request.awaited) {
    while (read_once(awaited) && panicstr == nullptr) continue;
  }
}

void serve_cross_calls() {
  const processorid_t id = curcpu()->cpu_id;
  for (Request& request : requests) {
    if (!read_once(request.awaited[id])) continue;
    compiler_barrier();
    request.function(request.argument);
    compiler_barrier();
    write_once(request.awaited[id], false);
  }
}

// That level has no handler: the return from any interrupt looks around.
void poke_cpu(processorid_t id) { board::post_soft_level(id, DISP_LEVEL); }

void cpu_halt() {
  compiler_barrier();
  board::halt_processor();
  compiler_barrier();
}
