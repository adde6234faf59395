// The two ends of a process that move: the heap, when it asks, and the stack, when it faults.
// The address space's range lock guards their sizes.
#include <kplt/rctlproc.h>
#include <os/log/cmn_err.h>
#include <vm/seg_vn.h>

#include "internal.h"

namespace {

int map_zeros(as* space, caddr_t addr, size_t len, Prot prot, uint_t szc, PolicyHeir heir) {
  segvn_crargs args{
      .type = MapFlags::priv, .prot = prot, .maxprot = Prot::all, .szc = szc, .lgrp_mem_policy_flags = heir};
  return as_map(space, addr, len, segvn_create, &args);
}

// The heap may always shrink, even if it stays above a limit that has been lowered.
bool heap_may_end_at(const proc_t* p, uint64_t end, rlim64_t limit) {
  const uintptr_t base = uintptr_t(p->p_brkbase);
  return end >= base && end <= UINTPTR_MAX - PAGEOFFSET && (end - base <= p->p_brksize || end - base <= limit);
}

}  // namespace

int brk_internal(caddr_t new_end) {
  proc_t* p = curproc();
  const rlim64_t limit = rctlproc_limit(p, RLIMIT_DATA);
  if (p->p_brkbase == nullptr) p->p_brkbase = new_end;
  if (!heap_may_end_at(p, uintptr_t(new_end), limit)) {
    rctlproc_exceeded(p, RLIMIT_DATA, RctlMode::may_sleep);
    return ENOMEM;
  }

  // A heap of large pages ends on one, if the limit allows.
  uint_t szc = p->p_brkpageszc;
  const uint64_t large_end = round_up(uint64_t{uintptr_t(new_end)}, page_get_pagesize(szc));
  if (szc != 0 && heap_may_end_at(p, large_end, limit)) {
    new_end = caddr_t(uintptr_t(large_end));
  } else {
    szc = 0;
  }

  const uintptr_t mapped = round_up(uintptr_t(p->p_brkbase) + p->p_brksize, PAGESIZE);
  const uintptr_t needed = round_up(uintptr_t(new_end), PAGESIZE);
  if (needed > mapped) {
    if (int error = map_zeros(p->p_as, caddr_t(mapped), needed - mapped, Prot::all, szc, PolicyHeir::below)) {
      return error;
    }
  } else if (needed < mapped) {
    as_unmap(p->p_as, caddr_t(needed), mapped - needed);
  }
  p->p_brksize = uintptr_t(new_end) - uintptr_t(p->p_brkbase);
  return 0;
}

int brk(caddr_t new_end) {
  RangeLockGuard range{curproc()->p_as};
  return syscall_result(brk_internal(new_end));
}

int grow_internal(caddr_t lowest) {
  proc_t* p = curproc();
  if (lowest > p->p_usrstack) return ENOMEM;
  const size_t needed = uintptr_t(p->p_usrstack) - uintptr_t(lowest);
  if (needed > p->p_stk_ctl) {
    rctlproc_exceeded(p, RLIMIT_STACK, RctlMode::no_signal);
    return ENOMEM;
  }

  const uint_t szc = round_up(needed, page_get_pagesize(p->p_stkpageszc)) <= p->p_stk_ctl ? p->p_stkpageszc : 0;
  const size_t size = round_up(needed, page_get_pagesize(szc));
  if (size <= p->p_stksize) return 0;

  const auto bottom = caddr_t(uintptr_t(p->p_usrstack) - size);
  const size_t growth = size - p->p_stksize;
  const Prot prot = has(p->p_stkprot, Prot::exec) ? Prot::all : Prot::all & ~Prot::exec;
  if (int error = map_zeros(p->p_as, bottom, growth, prot, szc, PolicyHeir::above)) {
    if (error == EAGAIN) {
      cmn_err(Severity::warning, "Sorry, no swap space to grow stack for pid %d (%s)", pid_of(p), p->p_user.u_comm);
    }
    return error;
  }
  p->p_stksize = size;
  as_fault(p->p_as->a_hat, p->p_as, bottom, growth, F_INVAL, S_WRITE);  // it is about to be used
  return 0;
}

bool grow(caddr_t sp) {
  RangeLockGuard range{curproc()->p_as};
  return grow_internal(sp) == 0;
}
