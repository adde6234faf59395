// From a fault of the MMU to the address space that can resolve it.
#include <kplt/segkmem.h>
#include <os/proc/proc.h>
#include <vm/as.h>
#include <vm/syscalls.h>

#include "tables.h"

namespace {

enum class DeniedWrite { allowed, unmapped, forbidden };

// A denied write may be the HAT's own doing, or overtaken by events: the segment drivers must hear of neither as
// F_PROT.
DeniedWrite examine_denied_write(hat* h, uintptr_t address, bool from_kernel) {
  MutexGuard guard{h->lock};
  LeafTable* leaf = find_leaf(h, address);
  if (leaf == nullptr) return DeniedWrite::unmapped;
  const Translation t{leaf, leaf_index(address)};
  if (t.entry() == 0) return DeniedWrite::unmapped;
  if (!has_all(entry_prot(t.entry()), from_kernel ? Prot::write : Prot::write | Prot::user)) {
    return DeniedWrite::forbidden;
  }
  if (has(t.flags(), TranslationFlags::write_deferred)) t.install(withdraw(t) | ENTRY_REFERENCED);
  return DeniedWrite::allowed;
}

}  // namespace

faultcode_t pagefault(caddr_t addr, fault_type type, seg_rw rw, bool from_kernel) {
  const auto address = reinterpret_cast<uintptr_t>(addr);
  const bool kernel_address = address >= KERNELBASE;
  as* space = kernel_address ? &kas : curproc()->p_as;
  if (kernel_address ? !from_kernel : space == &kas) return Fault::no_mapping;

  if (type == F_PROT && rw == S_WRITE) {
    switch (examine_denied_write(space->a_hat, address, from_kernel)) {
      case DeniedWrite::allowed: return Fault::none;
      case DeniedWrite::unmapped: type = F_INVAL; break;
      case DeniedWrite::forbidden: break;
    }
  }

  faultcode_t result = as_fault(space->a_hat, space, addr, 1, type, rw);
  if (result == Fault::no_mapping && !kernel_address && addr < curproc()->p_usrstack && grow(addr)) {
    result = as_fault(space->a_hat, space, addr, 1, type, rw);
  }
  return result;
}
