// What the HAT itself makes of a fault of the MMU, before the address space hears of it.
#include <kplt/hat.h>

#include "tables.h"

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
