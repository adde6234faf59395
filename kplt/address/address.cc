// Where mappings go. The address space has no holes and the cache no aliases, so any aligned range below the user limit
// will do. New mappings go as high as they can, under the room kept for the stack, and so leave the heap the most
// space.
#include <kplt/address.h>
#include <kplt/page.h>
#include <os/proc/proc.h>
#include <vm/as.h>

namespace {

constexpr size_t MAX_STACK_ROOM = 0x40000000;  // for a stack without a useful limit

bool find_hole(as* space, uintptr_t low, uintptr_t high, size_t len, uintptr_t* top) {
  auto base = caddr_t(low);
  size_t size = high - low;
  if (as_gap(space, len, &base, &size, GapFlags::downward, nullptr) != 0) return false;
  *top = uintptr_t(base) + size;
  return true;
}

}  // namespace

bool valid_va_range(caddr_t* base, size_t* len, size_t min_len, bool /*downward*/) {
  if (*len > UINTPTR_MAX - uintptr_t(*base)) *len = UINTPTR_MAX - uintptr_t(*base);
  return *len >= min_len;
}

RangeCheck valid_usr_range(caddr_t addr, size_t len, Prot /*prot*/, as* /*space*/, caddr_t userlimit) {
  const bool fits = len != 0 && addr < userlimit && len <= uintptr_t(userlimit) - uintptr_t(addr);
  return fits ? RangeCheck::ok : RangeCheck::bad_address;
}

void map_addr(caddr_t* addrp, size_t len, offset_t /*offset*/, bool /*cache_align*/, MapFlags flags) {
  const proc_t* p = curproc();
  const size_t alignment = max(has(flags, MapFlags::align) ? uintptr_t(*addrp) : 0, PAGESIZE);
  *addrp = nullptr;

  // One page stays empty below the stack, so that an overflow faults.
  const size_t stack_room = round_up(max(size_t(min(p->p_stk_ctl, MAX_STACK_ROOM)), p->p_stksize), PAGESIZE) + PAGESIZE;
  const uintptr_t ceiling = uintptr_t(p->p_usrstack != nullptr ? p->p_usrstack : p->p_as->a_userlimit);
  const uintptr_t high = ceiling - min(stack_room, ceiling);
  const uintptr_t low = max(round_up(uintptr_t(p->p_brkbase) + p->p_brksize, PAGESIZE), PAGESIZE);
  const uint64_t needed = round_up(uint64_t{len}, PAGESIZE) + (alignment - PAGESIZE);
  if (low >= high || needed > high - low) return;

  uintptr_t top;
  if (!find_hole(p->p_as, low, high, needed, &top)) {
    // The hint skips holes that have opened above it since.
    write_once(p->p_as->a_lastgap, nullptr);
    if (!find_hole(p->p_as, low, high, needed, &top)) return;
  }
  *addrp = caddr_t(round_down(top - round_up(len, PAGESIZE), alignment));
}

size_t map_pgsz(PageSizeUse use, proc* /*p*/, caddr_t addr, size_t len) {
  const size_t large = page_get_pagesize(LARGE_PAGE_SZC);
  return use != PageSizeUse::range || is_aligned(uintptr_t(addr) | len, large) ? large : PAGESIZE;
}
