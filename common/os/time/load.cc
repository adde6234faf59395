// Averages and sums that the clock keeps: processor shares, load averages and the system's statistics. All in fixed
// point, and written by the clock alone.
#include <kplt/memory.h>
#include <kplt/partition.h>
#include <os/lib/bitmap.h>
#include <os/ranges.h>
#include <vm/anon.h>
#include <vm/pageout.h>
#include <vm/swap.h>

#include "timekeeping.h"

// Decays processor shares and load averages exponentially, and adds samples to running totals.
// cpu_decay and cpu_grow both scale by the e^-x of exp_x, while update_load_averages steps the
// system's averages and then each partition's through calcloadavg. update_statistics only adds, so
// a reader takes the difference between two readings.
int avenrun[LOAD_AVERAGES];
sysinfo_t sysinfo;
vminfo_t vminfo;

namespace {

constexpr int SHARE_SHIFT = 31;
constexpr uint32_t WHOLE_SHARE = 1u << SHARE_SHIFT;

constexpr int PRECISE_SHIFT = 16;
constexpr int PRECISE_ONE = 1 << PRECISE_SHIFT;
// 1 - e^(-1/T), scaled by PRECISE_ONE, for T of 1, 5 and 15 minutes.
constexpr int LOAD_DECAY[LOAD_AVERAGES] = {1083, 218, 73};

int hp_avenrun[LOAD_AVERAGES];

uint32_t multiply_shares(uint32_t a, uint32_t b) { return static_cast<uint32_t>(uint64_t{a} * b >> SHARE_SHIFT); }

// e^-x, as (1 - x / 2^n) squared n times, with n large enough to bring x / 2^n below a quarter.
uint32_t exp_x(uint64_t x) {
  // Also keeps the quotient below 32, so the narrowing cast loses nothing.
  if (x >= uint64_t{8} * WHOLE_SHARE) return 0;
  // For x of 1.0 the quotient is 4, so n is 3: 1 - 1/8 squared three times gives about 0.344,
  // against a true 0.368.
  const int squarings = highbit(static_cast<uint32_t>(x / (WHOLE_SHARE / 4)));
  uint32_t value = WHOLE_SHARE - static_cast<uint32_t>(x >> squarings);
  for (int i = 0; i < squarings; i++) value = multiply_shares(value, value);
  return value;
}

}  // namespace

uint32_t cpu_decay(uint32_t share, clock_t ticks) {
  return multiply_shares(share, exp_x(uint64_t{static_cast<uint32_t>(ticks)} * cpu_decay_factor));
}

// Decays the part that is missing from a whole share, so share must not exceed WHOLE_SHARE or the
// subtraction wraps.
uint32_t cpu_grow(uint32_t share, clock_t ticks) { return WHOLE_SHARE - cpu_decay(WHOLE_SHARE - share, ticks); }

// The factors assume one call a second: 1083 / 65536 is about 1 - e^(-1/60).
void calcloadavg(int running, int* averages) {
  for (int i = 0; i < LOAD_AVERAGES; i++) {
    const int whole = averages[i] >> PRECISE_SHIFT;
    const int fraction = averages[i] & (PRECISE_ONE - 1);
    // Split because LOAD_DECAY times an unsplit average would overflow an int from a load of about
    // 31. With 4 running, an average of 2.5 gains 1083 * 2 - 541 = 1625, or about 0.025.
    averages[i] += LOAD_DECAY[i] * (running - whole) - (LOAD_DECAY[i] * fraction >> PRECISE_SHIFT);
  }
}

void update_load_averages(const Census& census) {
  calcloadavg(census.running + census.runnable, hp_avenrun);
  for (int i = 0; i < LOAD_AVERAGES; i++) avenrun[i] = hp_avenrun[i] / (PRECISE_ONE / LOAD_ONE);
  for (cpupart_t& part : ring<&cpupart_t::cp_next>(cp_list_head)) {
    calcloadavg(part.cp_nrunnable + part.cp_nrunning, part.cp_hp_avenrun);
  }
}

void update_statistics(const Census& census) {
  const pgcnt_t lockable = read_once(availrmem);
  // Page counts are unsigned, so a plain subtraction would wrap when memory is short.
  const pgcnt_t memory_as_swap = lockable > swapfs_minfree ? lockable - swapfs_minfree : 0;
  const int64_t total = int64_t{k_anoninfo.ani_max} + k_anoninfo.ani_mem_resv + memory_as_swap;
  const int64_t free = int64_t{k_anoninfo.ani_free} + memory_as_swap;
  const int64_t reserved = int64_t{k_anoninfo.ani_phys_resv} + k_anoninfo.ani_mem_resv;
  vminfo.freemem += freemem;
  vminfo.swap_resv += reserved;
  // memory_as_swap is in both terms and cancels out.
  vminfo.swap_alloc += total - free;
  vminfo.swap_avail += total - reserved;
  vminfo.swap_free += free;

  sysinfo.updates++;
  if (census.runnable != 0) {
    sysinfo.runque += census.runnable;
    // Counts only samples with a queue, so runque / runocc is the mean length while there is one.
    sysinfo.runocc++;
  }
  if (nswapped != 0) {
    sysinfo.swpque += nswapped;
    sysinfo.swpocc++;
  }
  sysinfo.waiting += census.waiting_for_io;
}
