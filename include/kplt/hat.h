// The HAT (hardware address translation) layer: one `struct hat` an address space, holding its translations.
//
// Translations are a cache of what the segment drivers know, so any that is not locked may vanish and be faulted in
// again. Every call that removes or changes one has finished on all processors when it returns. Addresses and lengths
// are multiples of the page size unless a call takes a single address. Calls may block; loading may wait for memory.
#pragma once

#include <kplt/page.h>
#include <vm/types.h>

constexpr pfn_t PFN_INVALID = pfn_t(-1);

enum class HatLoad : uint32_t {
  none = 0,
  lock = 0x1,         // nests; undone by hat_unlock() or by unloading
  advisory = 0x4,     // nobody has asked for the page yet, so it does not count as referenced
  no_consist = 0x20,  // keep the translation off the page's list: the caller sees to it that the frame stays
  share = 0x40,       // may be the source of hat_share()
  remap = 0x80,       // replaces a locked translation, which stays locked
};
KIVRA_FLAG_SET(HatLoad);

enum class HatUnload : uint32_t {
  none = 0,
  no_sync = 0x2,  // discard the referenced and modified bits
  unlock = 0x4,   // the translations are locked
  other = 0x8,    // the address space is not the caller's
  unmap = 0x10,   // the range itself goes away
};
KIVRA_FLAG_SET(HatUnload);

enum class HatSync : uint32_t {
  none = 0,
  clear = 0x1,  // clear the bits in the translations; the page keeps them
  stop_on_referenced = 0x2,
  stop_on_modified = 0x4,
  stop_on_shared = 0x8,  // has no effect: even a long list of translations is read
};
KIVRA_FLAG_SET(HatSync);

enum class PageAttr : uint8_t { none = 0, modified = 0x1, referenced = 0x2, both = 0x3 };
KIVRA_FLAG_SET(PageAttr);

enum class HatFeature : int { shared_page_tables = 0, dynamic_ism_unmap = 1, vmodsort = 2 };

// What hat_dup() copies.
enum class HatDup : uint32_t { all = 1 };

// Beside the protections of a load: allow non-faulting loads only. This processor has none, and ignores it.
constexpr Prot HAT_NOFAULT = Prot(0x10);

// Told of each stretch [hcb_start_addr, hcb_end_addr) that hat_unload_callback() has unloaded.
struct hat_callback {
  caddr_t hcb_start_addr;
  caddr_t hcb_end_addr;
  void (*hcb_function)(hat_callback*);
  void* hcb_data;
};
using hat_callback_t = hat_callback;

extern "C" {

// ---- Birth and death

hat* hat_alloc(as* space);
// Around the unmapping of a dying address space's segments; the second frees the hat.
void hat_free_start(hat* h);
void hat_free_end(hat* h);
// Called by the forking thread before its child first runs: gives the child those of the parent's translations of
// pages that it will use at once, with the protections that each segment's dup left them (a private page is
// read-only in both by then); it faults in the rest as it needs them. A place where the child has a translation
// already keeps it: that is a private copy made for it. With HatDup::all, the only kind, the range is not used. The
// caller holds both address spaces' locks as writer.
int hat_dup(hat* parent, hat* child, caddr_t addr, size_t len, HatDup what);
// Drops every translation that is not locked.
void hat_swapout(hat* h);
// Tables are made on demand, so a new mapping needs no preparation.
inline void hat_map(hat*, caddr_t, size_t) {}

// The calling thread's process has a new address space: run on it.
void hat_setup(hat* h);
// For the context switch, with preemption impossible: this processor is about to run a thread of h's address space.
// Cheap if it already does. The kernel's own hat is part of every other, so switching to it loads nothing.
void hat_switch(hat* h);
// Whether this processor runs on h's address space: always so for the kernel's own hat.
bool hat_is_loaded(const hat* h);

// ---- Loading. A load replaces whatever was there. Write implies read; a protection that allows no access loads
// nothing.

// The caller holds the page's lock.
void hat_memload(hat* h, caddr_t addr, page* pp, Prot prot, HatLoad flags);
void hat_memload_array(hat* h, caddr_t addr, size_t len, page** list, Prot prot, HatLoad flags);
// Consecutive frames of a device (not cached) or of memory.
void hat_devload(hat* h, caddr_t addr, size_t len, pfn_t pfn, Prot prot, HatLoad flags);
// Gives `h` the translations that `source` has now.
int hat_share(hat* h, caddr_t addr, hat* source, caddr_t source_addr, size_t len);
void hat_unshare(hat* h, caddr_t addr, size_t len);

// ---- Ranges. Addresses without a translation are skipped.

void hat_unlock(hat* h, caddr_t addr, size_t len);
void hat_unload(hat* h, caddr_t addr, size_t len, HatUnload flags);
void hat_unload_callback(hat* h, caddr_t addr, size_t len, HatUnload flags, hat_callback_t* callback);
void hat_chgprot(hat* h, caddr_t addr, size_t len, Prot prot);
inline void hat_chgattr(hat* h, caddr_t addr, size_t len, Prot prot) { hat_chgprot(h, addr, len, prot); }
void hat_clrattr(hat* h, caddr_t addr, size_t len, Prot removed);
// Folds the referenced and modified bits into the pages and the address space's statistics.
void hat_sync(hat* h, caddr_t addr, size_t len, HatSync flags);

// ---- Questions

pfn_t hat_getpfnum(hat* h, const void* addr);  // or PFN_INVALID
pfn_t hat_getkpfnum(const void* addr);         // for a kernel address; takes no lock, so it serves at any level
bool hat_probe(hat* h, const void* addr);
bool hat_getattr(hat* h, const void* addr, Prot* prot);  // false without a translation
ssize_t hat_getpagesize(hat* h, const void* addr);       // or -1
size_t hat_get_mapped_size(hat* h);                      // bytes
inline bool hat_supported(HatFeature feature) { return feature == HatFeature::shared_page_tables; }

// ---- All the translations of one page

// Unloads them, locked or not, folding their bits into the page.
void hat_pageunload(page* pp);
// Folds their bits into the page, and returns the page's attributes.
PageAttr hat_pagesync(page* pp, HatSync flags);
size_t hat_page_getshare(const page* pp);
PageAttr hat_page_getattr(const page* pp, PageAttr which);
// The attributes are a byte each, so that setting one needs no lock; inline, as every new page has both set.
inline void hat_page_setattr(page* pp, PageAttr which) {
  if (has(which, PageAttr::modified)) write_once(pp->p_modified, true);
  if (has(which, PageAttr::referenced)) write_once(pp->p_referenced, true);
}
void hat_page_clrattr(page* pp, PageAttr which);

// ---- Statistics (<vm/hat_stat.h>)

void hat_enter(hat* h);
void hat_exit(hat* h);
// These count: while any sampler remains, bits taken from translations are also reported to hat_setstat().
void hat_stats_enable(hat* h);
void hat_stats_disable(hat* h);

// ---- Zero-copy transfers. *len is the bytes asked for, and comes back as the bytes not done.

// This MMU does not offer it: the answer is Fault::unsupported, with nothing done.
faultcode_t hat_pageflip(hat* h, caddr_t user_addr, caddr_t kernel_addr, size_t* len, page** user_pages,
                         page** kernel_pages);
// Share-locks the pages of the range into `list`, up to the first that is not mapped readable or cannot be locked at
// once. With `cow` their translations become read-only.
faultcode_t hat_softlock(hat* h, caddr_t addr, size_t* len, page** list, bool cow);

// ---- From the trap handler

// What a write that the MMU denied finds in the translation: allowed if the HAT had only deferred the write enable (it
// is enabled now), unmapped if the translation has gone meanwhile, or else forbidden.
enum class DeniedWrite { allowed, unmapped, forbidden };
DeniedWrite examine_denied_write(hat* h, uintptr_t address, bool from_kernel);

}  // extern "C"
