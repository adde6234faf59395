// The memory-control call: write-back, locking, advice and page sizes.
#include <os/proc/cred.h>

#include "internal.h"

namespace {

constexpr uint_t NO_SUCH_SIZE = ~0u;

uint_t mem_getpgszc(size_t size) {
  for (uint_t szc = 0; szc < page_num_pagesizes(); szc++) {
    if (page_get_pagesize(szc) == size) return szc;
  }
  return NO_SUCH_SIZE;
}

int sync_range(caddr_t addr, size_t len, MemFilter filter, MemSync how) {
  if (!has(how, ~MemSync::invalidate)) how |= MemSync::wait;
  if (has(how, ~(MemSync::async | MemSync::invalidate | MemSync::wait)) ||
      has_all(how, MemSync::async | MemSync::wait)) {
    return EINVAL;
  }
  return as_ctl(curproc()->p_as, addr, len, MC_SYNC, filter, raw(how));
}

int advise(caddr_t addr, size_t len, MemFilter filter, Advice advice) {
  as* space = curproc()->p_as;
  if (advice == Advice::dont_need) return sync_range(addr, len, filter, MemSync::async | MemSync::invalidate);
  if (advice == Advice::will_need) {
    const faultcode_t code = as_faulta(space, addr, len);
    if (fault_kind(code) == Fault::object) return fault_errno(code);
    if (failed(code)) return code == Fault::no_mapping ? ENOMEM : EINVAL;
  }
  return as_ctl(space, addr, len, MC_ADVISE, filter, raw(advice));
}

int control(caddr_t addr, size_t len, MemCommand command, uintptr_t arg, MemFilter filter) {
  constexpr MemFilter TYPES = MemFilter::shared | MemFilter::priv;
  if (has(filter, ~(TYPES | MemFilter::read | MemFilter::write | MemFilter::exec)) || has_all(filter, TYPES)) {
    return EINVAL;
  }
  if (any(filter)) filter |= MemFilter::user;

  if (command == MC_SYNC) return sync_range(addr, len, filter, MemSync(arg));
  if (command == MC_ADVISE) return advise(addr, len, filter, Advice(arg));
  if (command < MC_SYNC || command > MC_UNLOCKAS) return EINVAL;
  if (!suser(curcred())) return EPERM;
  if (command == MC_LOCKAS && (arg == 0 || has(LockScope(arg), ~(LockScope::current | LockScope::future)))) {
    return EINVAL;
  }
  return as_ctl(curproc()->p_as, addr, len, command, filter, arg);
}

// Applies a page size to as much of [start, end) as it fits.
int set_whole_pages(as* space, caddr_t start, caddr_t end, uint_t szc) {
  start = round_up(start, page_get_pagesize(szc));
  end = round_down(end, page_get_pagesize(szc));
  return start < end ? as_setpagesize(space, start, end - start, szc) : 0;
}

// The heap and the stack first grow to a boundary of the new size; the old size stays if anything fails.
int set_heap_page_size(proc_t* p, uint_t szc) {
  const uint_t old_szc = std::exchange(p->p_brkpageszc, szc);
  if (szc == old_szc) return 0;
  int error = szc > old_szc ? brk_internal(p->p_brkbase + p->p_brksize) : 0;
  // The program's zeroed data may not be executable, as the heap is, and then no page can span the two.
  const caddr_t seam = round_up(p->p_brkbase, PAGESIZE);
  if (error == 0) error = set_whole_pages(p->p_as, p->p_bssbase, seam, szc);
  if (error == 0) error = set_whole_pages(p->p_as, seam, round_up(p->p_brkbase + p->p_brksize, PAGESIZE), szc);
  if (error != 0) p->p_brkpageszc = old_szc;
  return error;
}

int set_stack_page_size(proc_t* p, uint_t szc) {
  const size_t size = page_get_pagesize(szc);
  if (szc == p->p_stkpageszc || !is_aligned(p->p_usrstack, size)) return 0;
  const uint_t old_szc = std::exchange(p->p_stkpageszc, szc);
  int error = szc > old_szc ? grow_internal(p->p_usrstack - p->p_stksize) : 0;
  if (error == 0 && p->p_stksize != 0 && is_aligned(p->p_stksize, size)) {
    error = as_setpagesize(p->p_as, p->p_usrstack - p->p_stksize, p->p_stksize, szc);
  }
  if (error != 0) p->p_stkpageszc = old_szc;
  return error;
}

int advise_page_size(caddr_t addr, size_t len, UserPtr<memcntl_mha> user) {
  memcntl_mha request;
  if (int error = user.read(request)) return error;
  const PageSizeUse use = request.mha_cmd;
  if ((use != PageSizeUse::range && use != PageSizeUse::heap && use != PageSizeUse::stack) || request.mha_flags != 0) {
    return EINVAL;
  }

  proc_t* p = curproc();
  const size_t size = request.mha_pagesize != 0 ? request.mha_pagesize : map_pgsz(use, p, addr, len);
  const uint_t szc = mem_getpgszc(size);
  if (use == PageSizeUse::range) {
    if (uintptr_t(addr) % size != 0 || len % size != 0) return EINVAL;
    if (!is_valid_range(addr, len)) return ENOMEM;
    return szc == NO_SUCH_SIZE ? EINVAL : as_setpagesize(p->p_as, addr, len, szc);
  }
  if (addr != nullptr || len != 0 || szc == NO_SUCH_SIZE) return EINVAL;
  RangeLockGuard range{p->p_as};
  return use == PageSizeUse::heap ? set_heap_page_size(p, szc) : set_stack_page_size(p, szc);
}

}  // namespace

int memcntl(caddr_t addr, size_t len, MemCommand command, uintptr_t arg, MemFilter filter, int mask) {
  if (mask != 0) return set_errno(EINVAL);
  if (command == MC_PAGE_SIZE) {
    return syscall_result(any(filter) ? EINVAL : advise_page_size(addr, len, UserPtr<memcntl_mha>{arg}));
  }
  if (command == MC_LOCKAS || command == MC_UNLOCKAS) {
    if (addr != nullptr || len != 0) return set_errno(EINVAL);
  } else {
    if (!is_aligned(addr, PAGESIZE) || len == 0) return set_errno(EINVAL);
    if (!is_valid_range(addr, len)) return set_errno(ENOMEM);
  }
  return syscall_result(control(addr, len, command, arg, filter));
}
