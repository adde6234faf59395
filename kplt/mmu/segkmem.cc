// The kernel heap's memory, and the segment driver of all the kernel's memory that is never paged.
//
// Heap pages have no name and their translations are on no list: the tables alone say which page is where.
#include "segkmem.h"

#include <kplt/memory.h>
#include <kplt/segkmem.h>
#include <os/debug/dump.h>
#include <vm/as.h>
#include <vm/bad_op.h>

#include "tables.h"

as kas;
seg kvseg;
seg ktextseg;
vmem_t* heap_arena;
vmem_t* heap32_arena;

namespace {

// The pages are chained, to be freed only once no processor can reach them.
void release_memory(caddr_t addr, size_t size) {
  page_t* list = nullptr;
  for (size_t done = 0; done < size; done += PAGESIZE) {
    page_t* pp = page_numtopp_nolock(hat_getkpfnum(addr + done));
    if (pp == nullptr) panic("segkmem_free: no page at %p", addr + done);
    page_append(&list, pp);
  }
  hat_unload(&kernel_hat, addr, size, HatUnload::unlock);
  while (page_t* pp = list) {
    page_sub(&list, pp);
    page_put_kernel(pp);
  }
}

bool supply_memory(caddr_t addr, size_t size, PageCreate urgency) {
  // Waiting for the whole first keeps a hopeless request from sitting on all the memory that there is.
  if (!page_create_wait(btop(size), urgency) || !reserve_kernel_tables(addr, size, urgency)) return false;
  for (size_t done = 0; done < size; done += PAGESIZE) {
    page_t* pp = page_get_kernel(urgency);
    if (pp == nullptr) {
      release_memory(addr, done);
      return false;
    }
    hat_memload(&kernel_hat, addr + done, pp, Prot::any_access, HatLoad::lock | HatLoad::no_consist);
  }
  return true;
}

// What is mapped here stays mapped, so there is nothing to lock and nothing to bring in.
faultcode_t segkmem_fault(hat*, seg*, caddr_t addr, size_t len, fault_type type, seg_rw) {
  if (type == F_INVAL || type == F_PROT) return Fault::no_mapping;
  for (size_t done = 0; type == F_SOFTLOCK && done < len; done += PAGESIZE) {
    if (hat_getkpfnum(addr + done) == PFN_INVALID) return Fault::no_mapping;
  }
  return Fault::none;
}

int segkmem_checkprot(seg*, caddr_t, size_t, Prot prot) { return has(prot, Prot::user) ? EACCES : 0; }

// The map of physical memory reaches every page, but only the kernel's own are its contents.
bool belongs_in_dump(const seg* sp, pfn_t pfn) {
  if (!pf_is_memory(pfn)) return false;
  return sp->s_base != reinterpret_cast<caddr_t>(PHYSMAP_BASE) || page_frames[pfn].p_vnode == &kvp;
}

void segkmem_dump(seg* sp) {
  for (caddr_t addr = sp->s_base; addr != seg_end(sp); addr += PAGESIZE) {
    const pfn_t pfn = hat_getkpfnum(addr);
    if (belongs_in_dump(sp, pfn)) dump_addpage(&kas, addr, pfn);
    dump_timeleft = dump_timeout;
  }
}

void segkmem_badop() { panic("segkmem_badop"); }

}  // namespace

const seg_ops segkmem_ops = {
    .dup = bad_op<segkmem_badop>,
    .unmap = bad_op<segkmem_badop>,
    .free = bad_op<segkmem_badop>,
    .fault = segkmem_fault,
    .faulta = bad_op<segkmem_badop>,
    .setprot = bad_op<segkmem_badop>,
    .checkprot = segkmem_checkprot,
    .kluster = bad_op<segkmem_badop>,
    .swapout = nullptr,
    .sync = bad_op<segkmem_badop>,
    .incore = bad_op<segkmem_badop>,
    .lockop = bad_op<segkmem_badop>,
    .getprot = bad_op<segkmem_badop>,
    .getoffset = bad_op<segkmem_badop>,
    .gettype = bad_op<segkmem_badop>,
    .getvp = bad_op<segkmem_badop>,
    .advise = bad_op<segkmem_badop>,
    .dump = segkmem_dump,
    .pagelock = answer<ENOTSUP>,
    .setpagesize = bad_op<segkmem_badop>,
    .getmemid = nullptr,
    .getpolicy = answer<nullptr>,
};

void* segkmem_alloc(vmem_t* vmp, size_t size, AllocFlags flags) {
  auto* addr = static_cast<caddr_t>(vmem_alloc(vmp, size, flags));
  if (addr == nullptr) return nullptr;

  PageCreate urgency = may_sleep(flags) ? PageCreate::wait : PageCreate::none;
  if (has(flags, AllocFlags::must_succeed)) urgency |= PageCreate::urgent;
  if (supply_memory(addr, round_up(size, PAGESIZE), urgency)) return addr;
  vmem_free(vmp, addr, size);
  return nullptr;
}

void segkmem_free(vmem_t* vmp, void* addr, size_t size) {
  release_memory(static_cast<caddr_t>(addr), round_up(size, PAGESIZE));
  vmem_free(vmp, addr, size);
}
