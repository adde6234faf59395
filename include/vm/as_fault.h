// The routing of a fault to the segments' drivers, inline, so that a trap's own frame can run it. Each frame between
// the trap and a fault's deepest calls holds a register window: one fewer lets a fault taken with the program's
// windows still in the processor resolve without spilling one of them, and leave without putting it back.
//
// as_fault is this, out of line, for every other caller.
#pragma once

#include <kplt/memory.h>
#include <kplt/segkmem.h>
#include <os/debug/tnf.h>
#include <os/guards.h>
#include <os/thread/lwp.h>
#include <os/time/clock.h>
#include <vm/as.h>
#include <vm/range.h>

extern clock_t deadlk_wait;

// Calls visit(sp, addr, len) on each piece of a range that lies in one segment, starting in `sp`, which holds the first
// address or is null. Returns the first result that is not zero, or `hole` on reaching unmapped addresses. A visitor
// that replaces its segment takes `sp` by reference and looks it up again.
template <typename Result, typename Visit>
[[gnu::always_inline]] inline Result each_piece(seg* sp, caddr_t addr, size_t size, Result hole, Visit visit) {
  if (sp == nullptr) return hole;
  while (size != 0) {
    if (addr == seg_end(sp)) {
      sp = as_next_seg(sp);
      if (sp == nullptr || sp->s_base != addr) return hole;
    }
    const size_t len = min(size, size_t(seg_end(sp) - addr));
    if (const Result result = visit(sp, addr, len); result != Result{}) return result;
    addr += len;
    size -= len;
  }
  return Result{};
}

namespace as_fault_detail {

extern tnf_probe_control fault_probe;

// Counted on the processor, with preemption held off around the increment; F_SOFTUNLOCK counts nothing. Nearly every
// fault is of a page that is not there, so that is asked first.
[[gnu::always_inline]] inline void count_fault(const as* space, fault_type type) {
  NoPreempt stay;
  cpu_vminfo_t& counts = curcpu()->cpu_vminfo;
  if (type == F_INVAL) [[likely]] {
    counts.as_fault++;
    if (space == &kas) counts.kernel_asflt++;
  } else if (type == F_PROT) {
    counts.prot_fault++;
  } else if (type == F_SOFTLOCK) {
    counts.softlock++;
  }
}

// The kernel's file windows are never unmapped, so a fault on one needs no lock on the kernel's address space.
bool in_file_windows(caddr_t base, size_t size);

// An LWP that stopped in the middle of a fault would keep the address space locked.
class [[nodiscard]] NoStop : Immovable {
 public:
  NoStop() {
    if (lwp_ != nullptr) lwp_->lwp_nostop++;
  }
  ~NoStop() {
    if (lwp_ != nullptr) lwp_->lwp_nostop--;
  }

 private:
  klwp_t* const lwp_ = curlwp();
};

// A file system reports EDEADLK when it cannot take a lock out of order: let its holder finish, and start afresh. The
// attempt must be inline too, or it would hold a window of its own.
template <typename Attempt>
[[gnu::always_inline]] inline faultcode_t outlast_deadlock(Attempt attempt) {
  for (;;) {
    const faultcode_t code = attempt();
    if (fault_errno(code) != EDEADLK) return code;
    delay(deadlk_wait);
  }
}

// A soft lock is all or nothing.
[[gnu::always_inline]] inline faultcode_t fault_pieces(hat* hatp, seg* first, PageRange range, fault_type type,
                                                       seg_rw rw) {
  size_t done = 0;
  const faultcode_t code =
      each_piece(first, range.base, range.len, Fault::no_mapping, [&](seg* sp, caddr_t addr, size_t len) {
        const faultcode_t result = sp->s_ops->fault(hatp, sp, addr, len, type, rw);
        if (!failed(result)) done += len;
        return result;
      });
  if (failed(code) && type == F_SOFTLOCK) {
    each_piece(first, range.base, done, Fault::none, [&](seg* sp, caddr_t addr, size_t len) {
      sp->s_ops->fault(hatp, sp, addr, len, F_SOFTUNLOCK, S_OTHER);
      return Fault::none;
    });
  }
  return code;
}

}  // namespace as_fault_detail

// What as_fault does, in the caller's frame.
[[gnu::always_inline]] inline faultcode_t as_fault_inline(hat* hatp, as* space, caddr_t addr, size_t size,
                                                          fault_type type, seg_rw rw) {
  using namespace as_fault_detail;
  const PageRange range{addr, size};
  if (range.wraps) return Fault::no_mapping;
  return outlast_deadlock([&]() __attribute__((always_inline)) {
    NoStop no_stop;
    count_fault(space, type);
    tnf_fire(fault_probe, addr, type, rw);
    if (space == &kas && in_file_windows(range.base, size)) return fault_pieces(hatp, segkmap, range, type, rw);
    ReadGuard tree{space->a_lock};
    return fault_pieces(hatp, as_segat(space, range.base), range, type, rw);
  });
}
