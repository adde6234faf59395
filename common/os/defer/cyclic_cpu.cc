// Running and changing the cyclics of one processor.
//
// The timer interrupt calls high-level handlers itself. For the others it raises `cy_pend`, and a soft interrupt calls
// the handler until it has counted that down again. A count found at zero in the middle of this is a message: either
// the cyclic is being removed, or it has been copied to a larger array.
#include <kplt/atomic.h>
#include <kplt/time.h>
#include <os/mem/kmem.h>

#include "cyclic_impl.h"

namespace {

// ---- The heap

hrtime_t expiry_at(const cyc_cpu_t* cyp, int position) { return cyp->cyp_cyclics[cyp->cyp_heap[position]].cy_expire; }

// Returns whether the element ends at the root.
bool cyclic_upheap(cyc_cpu_t* cyp, int position) {
  while (position != 0) {
    const int parent = (position - 1) / 2;
    if (expiry_at(cyp, position) >= expiry_at(cyp, parent)) return false;
    std::swap(cyp->cyp_heap[position], cyp->cyp_heap[parent]);
    position = parent;
  }
  return true;
}

void cyclic_downheap(cyc_cpu_t* cyp, int position) {
  for (int child; (child = 2 * position + 1) < cyp->cyp_nelems; position = child) {
    if (child + 1 < cyp->cyp_nelems && expiry_at(cyp, child + 1) < expiry_at(cyp, child)) child++;
    if (expiry_at(cyp, child) >= expiry_at(cyp, position)) return;
    std::swap(cyp->cyp_heap[position], cyp->cyp_heap[child]);
  }
}

void reprogram(cyc_cpu_t* cyp) { cyp->cyp_backend.cyb_reprogram(cyp->cyp_backend.cyb_arg, expiry_at(cyp, 0)); }

void raise_softint(cyc_cpu_t* cyp, cyc_level_t level) { cyp->cyp_backend.cyb_softint(cyp->cyp_backend.cyb_arg, level); }

// ---- Expiry

void cyclic_expire(cyc_cpu_t* cyp, cyc_index_t ndx, cyclic_t* cyclic) {
  if (cyclic->cy_level == cyc_level_t::high) return cyclic->cy_handler(cyclic->cy_arg);
  if (cyclic->cy_pend == 0) {
    cyc_softbuf_t& softbuf = cyp->cyp_softbuf[raw(cyclic->cy_level)];
    cyc_pcbuffer_t& pc = softbuf.cys_buf[softbuf.cys_hard];
    pc.cypc_buf[pc.cypc_prodndx++ & pc.cypc_sizemask] = ndx;
  }
  if (cyclic->cy_pend != UINT32_MAX) cyclic->cy_pend++;
  raise_softint(cyp, cyclic->cy_level);
}

// Stops at the end of time, which is what an interval meant as "once" leads to.
hrtime_t later_by(hrtime_t when, hrtime_t interval) {
  return when > INT64_MAX - interval ? INT64_MAX : when + interval;
}

// The first of when + n * interval that is after `now`.
hrtime_t first_after(hrtime_t now, hrtime_t when, hrtime_t interval) {
  return later_by(now - (now - when) % interval, interval);
}

// A cyclic makes up for what it missed, unless that is more than a second's worth.
hrtime_t next_expiry(const cyclic_t* cyclic, hrtime_t now) {
  const hrtime_t next = later_by(cyclic->cy_expire, cyclic->cy_interval);
  return next < now - NANOSEC ? first_after(now, next, cyclic->cy_interval) : next;
}

// The soft level has made one of the calls that the removal took over.
void cyclic_remove_pend(cyc_cpu_t* cyp, const cyclic_t* cyclic) {
  for (uint32_t made = 1; made < cyp->cyp_rpend; made++) cyclic->cy_handler(cyclic->cy_arg);
  sema_v(&cyp->cyp_modify_wait);
}

// Lowers the count unless it is zero, and returns what it was.
uint32_t count_down(uint32_t* pend) {
  return atomically(pend, [=] { return *pend != 0 ? (*pend)-- : 0; });
}

void run_owed_calls(cyc_cpu_t* cyp, cyc_index_t ndx) {
  cyclic_t* cyclic = &read_once(cyp->cyp_cyclics)[ndx];
  uint32_t owed;
  do {
    cyclic->cy_handler(cyclic->cy_arg);
    while ((owed = count_down(&cyclic->cy_pend)) == 0) {
      if (read_once(cyp->cyp_state) == CYS_REMOVING) return cyclic_remove_pend(cyp, cyclic);
      cyclic = &read_once(cyp->cyp_cyclics)[ndx];
    }
  } while (owed > 1);
}

void consume(cyc_cpu_t* cyp, cyc_pcbuffer_t& pc) {
  for (; pc.cypc_consndx != read_once(pc.cypc_prodndx); pc.cypc_consndx++) {
    run_owed_calls(cyp, read_once(pc.cypc_buf[pc.cypc_consndx & pc.cypc_sizemask]));
  }
}

// ---- Changes

// Runs `change` on the processor, at the timer's level.
template <typename Change>
void on_processor(cyc_cpu_t* cyp, Change change) {
  const cyc_backend_t& be = cyp->cyp_backend;
  auto masked = [&] {
    const int cookie = be.cyb_set_level(be.cyb_arg, cyc_level_t::high);
    change();
    be.cyb_restore_level(be.cyb_arg, cookie);
  };
  be.cyb_xcall(
      be.cyb_arg, cyp->cyp_cpu, [](void* closure) { (*static_cast<decltype(masked)*>(closure))(); }, &masked);
}

// The arrays of a processor, all of whose slots start free.
struct Arrays {
  int size;
  cyc_index_t* heap;
  cyclic_t* cyclics;

  static Arrays allocate(int size) {
    const Arrays arrays{size, kmem_new_array<cyc_index_t>(size), kmem_new_array<cyclic_t>(size)};
    for (int i = 0; i < size; i++) {
      arrays.heap[i] = i;
      arrays.cyclics[i].cy_flags = CyclicFlags::free;
    }
    return arrays;
  }

  static Arrays of(const cyc_cpu_t* cyp) { return {cyp->cyp_size, cyp->cyp_heap, cyp->cyp_cyclics}; }

  void install(cyc_cpu_t* cyp) const {
    cyp->cyp_size = size;
    cyp->cyp_heap = heap;
    cyp->cyp_cyclics = cyclics;
  }

  void free() const {
    kmem_delete_array(heap, size);
    kmem_delete_array(cyclics, size);
  }
};

cyc_pcbuffer_t allocate_buffer(uint32_t size) { return {kmem_new_array<cyc_index_t>(size), 0, 0, size - 1}; }

void free_buffer(cyc_pcbuffer_t& pc) { kmem_delete_array(std::exchange(pc.cypc_buf, nullptr), pc.cypc_sizemask + 1); }

// The counts travel with the copies. Zeroing the old ones sends a soft interrupt that was using them to the new.
void cyclic_expand_xcall(cyc_cpu_t* cyp, const Arrays& larger) {
  for (int i = 0; i < cyp->cyp_size; i++) {
    larger.heap[i] = cyp->cyp_heap[i];
    larger.cyclics[i] = cyp->cyp_cyclics[i];
    cyp->cyp_cyclics[i].cy_pend = 0;
  }
  larger.install(cyp);
  for (cyc_softbuf_t& softbuf : cyp->cyp_softbuf) softbuf.cys_hard ^= 1;
  raise_softint(cyp, cyc_level_t::lock);
}

void cyclic_expand(cyc_cpu_t* cyp) {
  const Arrays old = Arrays::of(cyp);
  const Arrays larger = Arrays::allocate(2 * old.size);
  for (cyc_softbuf_t& softbuf : cyp->cyp_softbuf) softbuf.cys_buf[softbuf.cys_hard ^ 1] = allocate_buffer(larger.size);

  cyp->cyp_state = CYS_EXPANDING;
  cyp->cyp_modify_levels = 0;
  on_processor(cyp, [&] { cyclic_expand_xcall(cyp, larger); });
  sema_p(&cyp->cyp_modify_wait);
  cyp->cyp_state = CYS_ONLINE;

  for (cyc_softbuf_t& softbuf : cyp->cyp_softbuf) free_buffer(softbuf.cys_buf[softbuf.cys_hard ^ 1]);
  old.free();
}

cyc_index_t cyclic_add_xcall(cyc_cpu_t* cyp, const cyc_handler_t& handler, const cyc_time_t& when, CyclicFlags flags) {
  const int position = cyp->cyp_nelems++;
  if (position == 0) cyp->cyp_backend.cyb_enable(cyp->cyp_backend.cyb_arg);
  const cyc_index_t ndx = cyp->cyp_heap[position];
  cyp->cyp_cyclics[ndx] = {
      .cy_expire = when.cyt_when != 0 ? when.cyt_when : first_after(gethrtime(), 0, when.cyt_interval),
      .cy_interval = when.cyt_interval,
      .cy_handler = handler.cyh_func,
      .cy_arg = handler.cyh_arg,
      .cy_pend = 0,
      .cy_flags = flags,
      .cy_level = handler.cyh_level,
  };
  if (cyclic_upheap(cyp, position)) reprogram(cyp);
  return ndx;
}

void remove_from_heap(cyc_cpu_t* cyp, cyc_index_t ndx) {
  int position = 0;
  while (position < cyp->cyp_nelems && cyp->cyp_heap[position] != ndx) position++;
  if (position == cyp->cyp_nelems) panic("attempt to remove non-existent cyclic");

  const int last = --cyp->cyp_nelems;
  if (last == 0) cyp->cyp_backend.cyb_disable(cyp->cyp_backend.cyb_arg);
  if (position == last) return;

  std::swap(cyp->cyp_heap[position], cyp->cyp_heap[last]);
  const bool root_changed = cyclic_upheap(cyp, position);
  cyclic_downheap(cyp, position);
  if (root_changed) reprogram(cyp);
}

bool cyclic_remove_xcall(cyc_cpu_t* cyp, cyc_index_t ndx, cyc_time_t* when, Removal removal) {
  cyclic_t* cyclic = &cyp->cyp_cyclics[ndx];
  if (when != nullptr) *when = {cyclic->cy_expire, cyclic->cy_interval};
  if (cyclic->cy_pend != 0 && removal == Removal::no_wait) return false;
  cyp->cyp_rpend = std::exchange(cyclic->cy_pend, 0);
  cyclic->cy_flags = CyclicFlags::free;
  remove_from_heap(cyp, ndx);
  return true;
}

}  // namespace

void cyclic_fire(cpu_t* cp) {
  cyc_cpu_t* cyp = cp->cpu_cyclic;
  if (cyp == nullptr || cyp->cyp_nelems == 0) return;
  const hrtime_t now = gethrtime();
  while (expiry_at(cyp, 0) <= now) {
    const cyc_index_t ndx = cyp->cyp_heap[0];
    cyclic_t* cyclic = &cyp->cyp_cyclics[ndx];
    cyclic_expire(cyp, ndx, cyclic);
    cyclic->cy_expire = next_expiry(cyclic, now);
    cyclic_downheap(cyp, 0);
  }
  reprogram(cyp);
}

void cyclic_softint(cpu_t* cp, cyc_level_t level) {
  cyc_cpu_t* cyp = cp->cpu_cyclic;
  if (cyp == nullptr) return;
  cyc_softbuf_t& softbuf = cyp->cyp_softbuf[raw(level)];

  // Look before emptying the old buffer: only then is it certain that nothing more is put there.
  const uint8_t producing = read_once(softbuf.cys_hard);
  consume(cyp, softbuf.cys_buf[softbuf.cys_soft]);
  if (producing == softbuf.cys_soft) return;
  softbuf.cys_soft = producing;
  consume(cyp, softbuf.cys_buf[producing]);

  if (atomic_add_32_nv(&cyp->cyp_modify_levels, 1) == SOFT_LEVELS) {
    sema_v(&cyp->cyp_modify_wait);
  } else if (level == cyc_level_t::lock) {
    raise_softint(cyp, cyc_level_t::low);
  }
}

void cyclic_make_room(cyc_cpu_t* cyp) {
  if (cyp->cyp_nelems == cyp->cyp_size) cyclic_expand(cyp);
}

cyc_index_t cyclic_add_here(cyc_cpu_t* cyp, const cyc_handler_t& handler, const cyc_time_t& when, CyclicFlags flags) {
  ASSERT(when.cyt_interval > 0 && handler.cyh_level <= cyc_level_t::high);
  cyclic_make_room(cyp);
  cyc_index_t ndx;
  on_processor(cyp, [&] { ndx = cyclic_add_xcall(cyp, handler, when, flags); });
  return ndx;
}

bool cyclic_remove_here(cyc_cpu_t* cyp, cyc_index_t ndx, cyc_time_t* when, Removal removal) {
  const cyc_state_t state = std::exchange(cyp->cyp_state, CYS_REMOVING);
  bool removed;
  on_processor(cyp, [&] { removed = cyclic_remove_xcall(cyp, ndx, when, removal); });
  if (cyp->cyp_rpend != 0) sema_p(&cyp->cyp_modify_wait);
  cyp->cyp_rpend = 0;
  cyp->cyp_state = state;
  return removed;
}

cyc_cpu_t* cyclic_cpu_create(cpu_t* cp, const cyc_backend_t& backend) {
  auto* cyp = kmem_new<cyc_cpu_t>();
  cyp->cyp_cpu = cp;
  cyp->cyp_state = CYS_OFFLINE;
  Arrays::allocate(1).install(cyp);
  for (cyc_softbuf_t& softbuf : cyp->cyp_softbuf) softbuf.cys_buf[0] = allocate_buffer(1);
  cyp->cyp_backend = backend;
  cyp->cyp_backend.cyb_arg = backend.cyb_configure(cp);
  return cyp;
}

void cyclic_cpu_destroy(cyc_cpu_t* cyp) {
  ASSERT(cyp->cyp_state == CYS_OFFLINE && cyp->cyp_nelems == 0);
  cyp->cyp_backend.cyb_unconfigure(cyp->cyp_backend.cyb_arg);
  for (cyc_softbuf_t& softbuf : cyp->cyp_softbuf) free_buffer(softbuf.cys_buf[softbuf.cys_hard]);
  Arrays::of(cyp).free();
  kmem_delete(cyp);
}

void cyclic_cpu_suspend(cyc_cpu_t* cyp) {
  const cyc_backend_t& be = cyp->cyp_backend;
  on_processor(cyp, [&] {
    if (cyp->cyp_nelems != 0) be.cyb_disable(be.cyb_arg);
    if (cyp->cyp_state == CYS_ONLINE) cyp->cyp_state = CYS_SUSPENDED;
    be.cyb_suspend(be.cyb_arg);
  });
}

void cyclic_cpu_resume(cyc_cpu_t* cyp) {
  const cyc_backend_t& be = cyp->cyp_backend;
  on_processor(cyp, [&] {
    be.cyb_resume(be.cyb_arg);
    if (cyp->cyp_nelems != 0) {
      be.cyb_enable(be.cyb_arg);
      reprogram(cyp);
    }
    if (cyp->cyp_state == CYS_SUSPENDED) cyp->cyp_state = CYS_ONLINE;
  });
}
