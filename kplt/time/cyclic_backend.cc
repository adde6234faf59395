// The cyclic subsystem's back end: each processor's timer as a one-shot, and two soft interrupts.
#include <kplt/interrupt.h>
#include <kplt/time.h>
#include <os/defer/cyclic.h>
#include <os/guards.h>

#include "kplt/boot/board.h"
#include "kplt/boot/internal.h"

namespace {

constexpr int LOW_SOFT_LEVEL = 2;

// The timer starts over when it fires, so a very short period would keep interrupting its own handler.
constexpr uint32_t SHORTEST_COUNT = 40;

// Well within the wrap of the counter behind gethrtime, which has to be read in between.
constexpr hrtime_t LONGEST_WAIT = NANOSEC / 2;

SoftInterrupt* low_soft;
SoftInterrupt* lock_soft;

void start_timer(hrtime_t wait) {
  const uint32_t counts = uint32_t(clamp(wait, 0, LONGEST_WAIT)) / board::TIMER_NANOSECONDS + 2;
  board::cpu_timer(curcpu()->cpu_id).limit = max(counts, SHORTEST_COUNT) << board::TIMER_SHIFT;
}

int level_of(cyc_level_t level) {
  switch (level) {
    case cyc_level_t::low: return LOW_SOFT_LEVEL;
    case cyc_level_t::lock: return CLOCK_LEVEL;
    default: return TIMER_LEVEL;
  }
}

uint_t low_interrupt(caddr_t) {
  cyclic_softint(curcpu(), cyc_level_t::low);
  return INTERRUPT_CLAIMED;
}

// The clock runs at this level, and must find the time of day up to date.
uint_t lock_interrupt(caddr_t) {
  hr_clock_unlock(hr_clock_lock());
  cyclic_softint(curcpu(), cyc_level_t::lock);
  return INTERRUPT_CLAIMED;
}

constexpr cyc_backend_t backend = {
    .cyb_configure = [](cpu_t* cp) -> void* { return cp; },
    .cyb_unconfigure = [](void*) {},
    .cyb_enable = [](void*) {},
    .cyb_disable = [](void*) { board::cpu_timer(curcpu()->cpu_id).limit = 0; },
    .cyb_reprogram = [](void*, hrtime_t when) { start_timer(max(when, 0) - gethrtime()); },
    .cyb_softint = [](void*,
                      cyc_level_t level) { trigger_soft_interrupt(level == cyc_level_t::low ? low_soft : lock_soft); },
    .cyb_set_level = [](void*, cyc_level_t level) { return splr(level_of(level)); },
    .cyb_restore_level = [](void*, int level) { splx(level); },
    .cyb_xcall = [](void*, cpu_t* cp, cyc_func_t function,
                    void* argument) { cross_call(1u << cp->cpu_id, function, argument); },
    .cyb_suspend = [](void*) {},
    .cyb_resume = [](void*) {},
};

}  // namespace

void timer_interrupt() {
  cpu_t* cp = curcpu();
  [[maybe_unused]] const uint32_t acknowledged = board::cpu_timer(cp->cpu_id).limit;
  if (cp->cpu_cyclic != nullptr) cyclic_fire(cp);
}

void cbe_init() {
  low_soft = add_soft_interrupt(LOW_SOFT_LEVEL, low_interrupt, nullptr);
  lock_soft = add_soft_interrupt(CLOCK_LEVEL, lock_interrupt, nullptr);
  cyclic_init(&backend, board::TIMER_NANOSECONDS);
}
