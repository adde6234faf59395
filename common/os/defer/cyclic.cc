// Where cyclics run: choosing a processor, binding, and moving them ("juggling") as processors come and go.
//
// An id follows its cyclic from processor to processor. `cpu_lock` guards the list of ids, and all else here.
#include <kplt/atomic.h>
#include <kplt/partition.h>
#include <kplt/processor.h>
#include <kplt/time.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>

#include "cyclic_impl.h"

// One instance of an omnipresent cyclic.
struct cyc_omni_cpu_t {
  cyc_cpu_t* cyo_cpu;
  // A slot in `cyp_cyclics`, not a place in the heap, so reordering the heap or growing the arrays
  // leaves it valid.
  cyc_index_t cyo_ndx;
  // What the online callback put in `cyh_arg`, kept so that the offline callback can have it back.
  void* cyo_arg;
  cyc_omni_cpu_t* cyo_next;
};

struct cyc_id {
  cyc_cpu_t* cyi_cpu;  // null for an omnipresent cyclic
  cyc_index_t cyi_ndx;
  cyc_id* cyi_prev;
  cyc_id* cyi_next;
  cyc_omni_handler_t cyi_omni_hdlr;
  cyc_omni_cpu_t* cyi_omni_list;

  bool is_omnipresent() const { return cyi_cpu == nullptr; }
  cpu_t* processor() const { return cyi_cpu->cyp_cpu; }
  // Looked up anew at each call, since a move changes `cyi_cpu` and `cyi_ndx`, and growth replaces
  // the array. A reference held across either would go stale.
  cyclic_t& cyclic() const { return cyi_cpu->cyp_cyclics[cyi_ndx]; }
  CyclicFlags& flags() const { return cyclic().cy_flags; }
};
using cyc_id_t = cyc_id;

namespace {

cyc_backend_t cyclic_backend;
hrtime_t cyclic_resolution;
cyc_id_t* cyclic_id_head;
kmem_cache_t* cyclic_id_cache;

auto all_ids() { return chain<&cyc_id::cyi_next>(cyclic_id_head); }
auto all_processors() { return ring<&cpu_t::cpu_next>(cpu_list); }
bool takes_interrupts(const cpu_t* cp) { return has(cp->cpu_flags, CpuFlags::interrupts_enabled); }

// The id joins the list before its caller has filled it in, and looks omnipresent while `cyi_cpu`
// is null. Holding `cpu_lock` until it is complete hides that.
cyc_id_t* new_id() {
  ASSERT(mutex_owned(&cpu_lock));
  auto* id = kmem_cache_new<cyc_id_t>(cyclic_id_cache);
  *id = {.cyi_next = cyclic_id_head};
  if (cyclic_id_head != nullptr) cyclic_id_head->cyi_prev = id;
  return cyclic_id_head = id;
}

// The cyclic must be gone from its heap by now, or it would go on firing with no id to stop it.
void free_id(cyc_id_t* id) {
  (id->cyi_prev != nullptr ? id->cyi_prev->cyi_next : cyclic_id_head) = id->cyi_next;
  if (id->cyi_next != nullptr) id->cyi_next->cyi_prev = id->cyi_prev;
  kmem_cache_free(cyclic_id_cache, id);
}

// A processor that takes interrupts is preferred, and only a binding makes another acceptable. Null if none will do.
cyc_cpu_t* cyclic_pick_cpu(cpupart_t* part, cpu_t* bound, cpu_t* avoid, CyclicFlags flags) {
  const bool within_partition = has(flags, CyclicFlags::partition_bound);
  if (has(flags, CyclicFlags::cpu_bound)) {
    if (within_partition && bound->cpu_part != part) {
      panic("cyclic_pick_cpu:  CPU binding contradicts partition binding");
    }
    // With one candidate there is no second choice: if it is the one to avoid, the answer is null,
    // which is how `cyclic_offline` comes to refuse.
    return bound != avoid ? bound->cpu_cyclic : nullptr;
  }

  cyc_cpu_t* second_best = nullptr;
  cpu_t* const first = part != nullptr ? part->cp_cpulist : curcpu();
  cpu_t* cp = first;
  do {
    if (cyc_cpu_t* cyp = cp->cpu_cyclic; cyp != nullptr && cyp->cyp_state != CYS_OFFLINE && cp != avoid) {
      if (takes_interrupts(cp)) return cyp;
      if (second_best == nullptr) second_best = cyp;
    }
    // A partition passed without its flag sets just the starting point, and the walk then follows
    // the online processors out of it.
    cp = within_partition ? cp->cpu_next_part : cp->cpu_next_onln;
  } while (cp != first);
  // Say a partition has processors A and B, and neither takes interrupts. Leaving A, a
  // partition-bound cyclic gets B; an unbound one gets a processor elsewhere that takes
  // interrupts, or null.
  return within_partition ? second_best : nullptr;
}

// Between leaving one heap and joining the other the cyclic cannot fire, so nothing in between may wait. Hence the room
// is made first, and the removal is tried until it finds no calls owing.
void cyclic_juggle_one_to(cyc_id_t* id, cyc_cpu_t* dest) {
  constexpr hrtime_t NANOSEC_PER_MICROSEC = NANOSEC / MICROSEC;
  // Copied before the removal, which overwrites `cy_flags` with `free`: the bindings would be lost
  // otherwise.
  const cyclic_t moving = id->cyclic();
  cyclic_make_room(dest);
  for (hrtime_t pause = NANOSEC_PER_MICROSEC;; pause *= 2) {
    NoPreempt no_preempt;
    if (cyc_time_t when; cyclic_remove_here(id->cyi_cpu, id->cyi_ndx, &when, Removal::no_wait)) {
      // `when` holds the next expiry as well as the interval, so the cyclic keeps its rhythm on
      // the new processor.
      id->cyi_ndx = cyclic_add_here(dest, {moving.cy_handler, moving.cy_arg, moving.cy_level}, when, moving.cy_flags);
      id->cyi_cpu = dest;
      return;
    }
    no_preempt.unlock();
    // The wait doubles up to half the interval, and at most a second. With an interval of 10
    // microseconds the waits are 1, 2, 4, 5, 5 and so on.
    pause = min(min(pause, moving.cy_interval / 2), NANOSEC);
    drv_usecwait(pause / NANOSEC_PER_MICROSEC);
  }
}

// Moves the cyclic anywhere else that its bindings allow.
bool cyclic_juggle_one(cyc_id_t* id) {
  cpu_t* here = id->processor();
  cyc_cpu_t* dest = cyclic_pick_cpu(here->cpu_part, here, here, id->flags());
  if (dest != nullptr) cyclic_juggle_one_to(id, dest);
  return dest != nullptr;
}

// Only a binding keeps a cyclic on a processor that takes no interrupts.
void cyclic_unbind_cpu(cyc_id_t* id) {
  // Cleared first, because `cyclic_juggle_one` finds no destination for a cyclic that is still
  // bound to its processor.
  id->flags() &= ~CyclicFlags::cpu_bound;
  if (!takes_interrupts(id->processor())) cyclic_juggle_one(id);
}

void cyclic_unbind_cpupart(cyc_id_t* id) {
  id->flags() &= ~CyclicFlags::partition_bound;
  if (!takes_interrupts(id->processor()) && !has(id->flags(), CyclicFlags::cpu_bound)) cyclic_juggle_one(id);
}

void cyclic_bind_cpu(cyc_id_t* id, cpu_t* cp) {
  // Panics if the cyclic is bound to its partition and `cp` lies outside that.
  cyc_cpu_t* dest = cyclic_pick_cpu(id->processor()->cpu_part, cp, nullptr, id->flags() | CyclicFlags::cpu_bound);
  if (dest != id->cyi_cpu) cyclic_juggle_one_to(id, dest);
  // Set after the move, when `flags()` refers to the slot on the new processor.
  id->flags() |= CyclicFlags::cpu_bound;
}

void cyclic_bind_cpupart(cyc_id_t* id, cpupart_t* part) {
  // A cyclic bound to its processor stays there. Another may move even within `part`, as the
  // search starts from the head of the partition's list.
  cyc_cpu_t* dest = cyclic_pick_cpu(part, id->processor(), nullptr, id->flags() | CyclicFlags::partition_bound);
  if (dest != id->cyi_cpu) cyclic_juggle_one_to(id, dest);
  id->flags() |= CyclicFlags::partition_bound;
}

void cyclic_omni_start(cyc_id_t* id, cyc_cpu_t* cyp) {
  cyc_handler_t handler{nullptr, nullptr, cyc_level_t::unset};
  // The callback must supply an interval above zero. It may leave `cyt_when` at 0 to start on a
  // multiple of the interval: at time 250 with interval 100, the first expiry is 300.
  cyc_time_t when{0, 0};
  id->cyi_omni_hdlr.cyo_online(id->cyi_omni_hdlr.cyo_arg, cyp->cyp_cpu, &handler, &when);

  auto* instance = kmem_new<cyc_omni_cpu_t>();
  *instance = {cyp, cyclic_add_here(cyp, handler, when, CyclicFlags::none), handler.cyh_arg, id->cyi_omni_list};
  id->cyi_omni_list = instance;
}

void cyclic_omni_stop(cyc_id_t* id, cyc_cpu_t* cyp) {
  // There must be an instance on `cyp`, as the walk has no other end.
  cyc_omni_cpu_t** link = &id->cyi_omni_list;
  while ((*link)->cyo_cpu != cyp) link = &(*link)->cyo_next;
  cyc_omni_cpu_t* instance = std::exchange(*link, (*link)->cyo_next);

  // Calls still owing are made before this returns, so the handler is done with its argument when
  // the offline callback gets it.
  cyclic_remove_here(cyp, instance->cyo_ndx, nullptr, Removal::wait);
  const cyc_omni_handler_t& omni = id->cyi_omni_hdlr;
  if (omni.cyo_offline != nullptr) omni.cyo_offline(omni.cyo_arg, cyp->cyp_cpu, instance->cyo_arg);
  kmem_delete(instance);
}

void cyclic_configure(cpu_t* cp) {
  if (cyclic_id_cache == nullptr) cyclic_id_cache = kmem_cache_create("cyclic_id_cache", sizeof(cyc_id_t), 0);
  // Starts offline, so searches pass it over until `cyclic_online`.
  cyc_cpu_t* cyp = cyclic_cpu_create(cp, cyclic_backend);
  membar_producer();  // its interrupt handlers may be looking
  cp->cpu_cyclic = cyp;
}

// The pointer is cleared first because `cyclic_fire` and `cyclic_softint` return early on null.
// The processor must be offline, with an empty heap.
void cyclic_unconfigure(cpu_t* cp) { cyclic_cpu_destroy(std::exchange(cp->cpu_cyclic, nullptr)); }

int cyclic_cpu_setup(CpuSetup event, processorid_t id, void*) {
  if (event == CpuSetup::configure) {
    cyclic_configure(cpu[id]);
  } else if (event == CpuSetup::unconfigure) {
    cyclic_unconfigure(cpu[id]);
  } else {
    panic("cyclic_cpu_setup: expected CPU_CONFIG or CPU_UNCONFIG");
  }
  return 0;
}

}  // namespace

cyclic_id_t cyclic_add(const cyc_handler_t* handler, const cyc_time_t* when) {
  cyc_id_t* id = new_id();
  id->cyi_cpu = cyclic_pick_cpu(nullptr, nullptr, nullptr, CyclicFlags::none);
  VERIFY(id->cyi_cpu != nullptr);
  id->cyi_ndx = cyclic_add_here(id->cyi_cpu, *handler, *when, CyclicFlags::none);
  return id;
}

cyclic_id_t cyclic_add_omni(const cyc_omni_handler_t* omni) {
  cyc_id_t* id = new_id();
  id->cyi_omni_hdlr = *omni;
  for (cpu_t& processor : all_processors()) {
    cyc_cpu_t* cyp = processor.cpu_cyclic;
    // The rest get their instance from `cyclic_online`; starting one here too would give them two.
    if (cyp != nullptr && cyp->cyp_state == CYS_ONLINE) cyclic_omni_start(id, cyp);
  }
  return id;
}

void cyclic_remove(cyclic_id_t id) {
  ASSERT(mutex_owned(&cpu_lock));
  if (!id->is_omnipresent()) cyclic_remove_here(id->cyi_cpu, id->cyi_ndx, nullptr, Removal::wait);
  while (id->cyi_omni_list != nullptr) cyclic_omni_stop(id, id->cyi_omni_list->cyo_cpu);
  free_id(id);
}

// Bindings that differ are undone before new ones are made, so that an old partition cannot
// contradict a new processor. Null asks for no binding of that kind.
void cyclic_bind(cyclic_id_t id, cpu_t* cp, cpupart* part) {
  ASSERT(mutex_owned(&cpu_lock));
  if (id->is_omnipresent()) panic("attempt to change binding of omnipresent cyclic");
  if (has(id->flags(), CyclicFlags::cpu_bound) && cp != id->processor()) cyclic_unbind_cpu(id);
  // The processor is read again, since the step above may have moved the cyclic.
  if (has(id->flags(), CyclicFlags::partition_bound) && part != id->processor()->cpu_part) cyclic_unbind_cpupart(id);
  if (cp != nullptr && !has(id->flags(), CyclicFlags::cpu_bound)) cyclic_bind_cpu(id, cp);
  if (part != nullptr && !has(id->flags(), CyclicFlags::partition_bound)) cyclic_bind_cpupart(id, part);
}

hrtime_t cyclic_getres() { return cyclic_resolution; }

void cyclic_init(const cyc_backend_t* backend, hrtime_t resolution) {
  // Must come before `cyclic_configure`, which hands each processor its own copy.
  cyclic_backend = *backend;
  cyclic_resolution = resolution;
  cyclic_configure(curcpu());
  cyclic_online(curcpu());
}

void cyclic_mp_init() {
  MutexGuard guard{cpu_lock};
  for (cpu_t& processor : all_processors()) {
    // Configuring a processor twice would replace a heap that is in use.
    if (processor.cpu_cyclic != nullptr) continue;
    cyclic_configure(&processor);
    cyclic_online(&processor);
  }
  register_cpu_setup_func(cyclic_cpu_setup, nullptr);
}

// Carries on past a failure, so on false some cyclics may have moved already, and they are not
// brought back.
bool cyclic_juggle(cpu_t* cp) {
  bool all_moved = true;
  for (cyc_id_t& id : all_ids()) {
    if (!id.is_omnipresent() && id.processor() == cp && !cyclic_juggle_one(&id)) all_moved = false;
  }
  return all_moved;
}

bool cyclic_offline(cpu_t* cp) {
  // Refusing here, before any omnipresent instance is stopped, leaves those running.
  if (!cyclic_juggle(cp)) return false;
  for (cyc_id_t& id : all_ids()) {
    if (id.is_omnipresent()) cyclic_omni_stop(&id, cp->cpu_cyclic);
  }
  cp->cpu_cyclic->cyp_state = CYS_OFFLINE;
  return true;
}

void cyclic_online(cpu_t* cp) {
  cp->cpu_cyclic->cyp_state = CYS_ONLINE;
  for (cyc_id_t& id : all_ids()) {
    if (id.is_omnipresent()) cyclic_omni_start(&id, cp->cpu_cyclic);
  }
}

// The processor has joined a partition, and may be a better home for cyclics that had to make do.
void cyclic_move_in(cpu_t* cp) {
  if (!takes_interrupts(cp)) return;
  for (cyc_id_t& id : all_ids()) {
    if (id.is_omnipresent() || has(id.flags(), CyclicFlags::cpu_bound)) continue;
    const cpu_t* home = id.processor();
    // Such a cyclic is held by its partition binding, which this move respects.
    if (home->cpu_part == cp->cpu_part && !takes_interrupts(home)) cyclic_juggle_one_to(&id, cp->cpu_cyclic);
  }
}

// The processor is about to leave its partition.
bool cyclic_move_out(cpu_t* cp) {
  for (cyc_id_t& id : all_ids()) {
    if (id.is_omnipresent() || id.processor() != cp || !has(id.flags(), CyclicFlags::partition_bound)) continue;
    // Fails too for a cyclic that is also bound to this processor.
    if (!cyclic_juggle_one(&id)) return false;
  }
  return true;
}

void cyclic_suspend() {
  for (cpu_t& processor : all_processors()) cyclic_cpu_suspend(processor.cpu_cyclic);
}

// Expiry times are kept, so some may have passed. `cyclic_fire` makes up for those, or skips ahead
// when more than a second behind.
void cyclic_resume() {
  for (cpu_t& processor : all_processors()) cyclic_cpu_resume(processor.cpu_cyclic);
}
