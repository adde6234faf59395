// Tick-driven profiling. The clock only counts the ticks that an LWP owes; the LWP records them itself, on its way back
// to user mode, where it may fault on the buffer. A buffer that is full or cannot be reached ends the profiling.
#include <kplt/atomic.h>
#include <os/proc/proc.h>
#include <os/user_ptr.h>

#include "timekeeping.h"

namespace {

constexpr uint32_t SCALE_SAMPLES = 1;     // record each program counter
constexpr uint32_t SCALE_ONE_BUCKET = 2;  // count everything in the first bucket
constexpr int SCALE_SHIFT = 16;           // any other scale is a fraction

// Both return whether profiling can go on.
bool count_in_histogram(const prof& buffer, uintptr_t pc, uint32_t ticks) {
  if (pc < buffer.pr_off) return true;
  uint64_t offset = 0;
  if (buffer.pr_scale != SCALE_ONE_BUCKET) {
    offset = uint64_t{pc - buffer.pr_off} * buffer.pr_scale >> SCALE_SHIFT;
    if (offset >= buffer.pr_size) return true;
  }

  const auto bucket = UserPtr<uint16_t>{buffer.pr_base} + static_cast<size_t>(offset / sizeof(uint16_t));
  uint16_t count;
  if (bucket.read(count) != 0 || count + ticks > INT16_MAX) return false;
  return bucket.write(count + ticks) == 0;
}

bool record_samples(prof& buffer, uintptr_t pc, uint32_t ticks) {
  for (; ticks != 0; ticks--) {
    const UserPtr<uint32_t> slot{buffer.pr_base};
    if (static_cast<size_t>(buffer.pr_samples) == buffer.pr_size || slot.write(pc) != 0) return false;
    buffer.pr_base = (slot + 1).caddr();
    buffer.pr_samples++;
  }
  return true;
}

}  // namespace

void profil_tick(uintptr_t user_pc) {
  unsigned& owed = curlwp()->lwp_oweupc;
  const uint32_t ticks = atomically(&owed, [&] { return std::exchange(owed, 0); });

  proc_t* p = curproc();
  MutexGuard guard{p->p_pflock};
  prof& buffer = p->p_prof;
  if (buffer.pr_scale == 0) return;
  const bool going_on = buffer.pr_scale == SCALE_SAMPLES ? record_samples(buffer, user_pc, ticks)
                                                         : count_in_histogram(buffer, user_pc, ticks);
  if (!going_on) buffer.pr_scale = 0;
}
