// The HAT by address: the life of a hat, loading translations, and changing or asking about a range of them.
#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <os/thread/lwp.h>
#include <vm/hat_stat.h>

#include "tables.h"

hat kernel_hat;

namespace {

kmutex_t spare_hats_lock;
hat* spare_hats;

uintptr_t address_of(const void* addr) { return reinterpret_cast<uintptr_t>(addr); }

// The page daemon's own work may need a kernel translation, so those do not wait behind the throttle.
PageCreate table_urgency(const hat* h) {
  return h == &kernel_hat ? PageCreate::wait | PageCreate::urgent : PageCreate::wait;
}

pte_t page_entry(pfn_t pfn, Prot prot) {
  return pfn << ENTRY_FRAME_SHIFT | (pf_is_memory(pfn) ? ENTRY_CACHEABLE : 0) | access_bits(prot) | ENTRY_PAGE;
}

// Fills an empty place. Without a page the translation goes on no list. Inline: each fault's load runs it.
[[gnu::always_inline]] inline void begin_translation(Translation t, pte_t entry, page_t* pp) {
  t.leaf->live++;
  t.leaf->owner->mapped++;
  if (pp != nullptr) link_translation(t, pp);
  t.install(entry);
}

void add_lock(Translation t, HatLoad flags) {
  if (has(flags, HatLoad::lock) && t.locks() != UINT16_MAX) t.locks()++;
}

// Loads `entry` where there is a translation already.
void replace_translation(Translation t, pte_t entry, page_t* pp, HatLoad flags) {
  if (has(flags, HatLoad::advisory)) return;

  const pte_t old = t.entry();
  if (entry_frame(old) == entry_frame(entry) && t.is_listed() == (pp != nullptr)) {
    add_lock(t, flags);
    if ((old ^ entry) & ~ENTRY_USE || has(t.flags(), TranslationFlags::write_deferred)) {
      t.install(entry | (withdraw(t) & ENTRY_USE));
    }
    return;
  }

  const uint16_t locks_kept = has(flags, HatLoad::remap) ? t.locks() : 0;
  retire_translation(t, withdraw(t));
  t.locks() = locks_kept;
  if (locks_kept == 0) add_lock(t, flags);
  begin_translation(t, entry, pp);
}

// Inline in hat_memload, which every fault calls, so that its frame is the load's own.
[[gnu::always_inline]] inline void load_page(hat* h, caddr_t addr, pfn_t pfn, page_t* pp, Prot prot, HatLoad flags) {
  if (!allows_access(prot)) return hat_unload(h, round_down(addr, PAGESIZE), PAGESIZE, HatUnload::none);
  const pte_t entry = page_entry(pfn, prot) | (has(flags, HatLoad::advisory) ? 0 : ENTRY_REFERENCED);
  if (has(flags, HatLoad::no_consist)) pp = nullptr;

  MutexGuard guard{h->lock, known_adaptive};
  LeafTable* leaf = find_leaf(h, address_of(addr));
  if (leaf == nullptr) leaf = make_leaf(h, address_of(addr), table_urgency(h));
  const Translation t{leaf, leaf_index(address_of(addr))};
  if (t.entry() != 0) return replace_translation(t, entry, pp, flags);
  add_lock(t, flags);
  begin_translation(t, entry, pp);
}

// The hat's lock is held, unless the address is the kernel's.
pte_t entry_at(const hat* h, uintptr_t address) {
  const pte_t top = h->root[root_index(address)];
  if ((top & ENTRY_TYPE) == ENTRY_PAGE) return top + (btop(address % (1u << ROOT_SHIFT)) << ENTRY_FRAME_SHIFT);
  LeafTable* leaf = find_leaf(h, address);
  return leaf == nullptr ? 0 : Translation{leaf, leaf_index(address)}.entry();
}

pte_t look_up(hat* h, const void* addr) {
  if (address_of(addr) >= KERNELBASE) return h == &kernel_hat ? entry_at(h, address_of(addr)) : 0;
  MutexGuard guard{h->lock};
  return entry_at(h, address_of(addr));
}

// Copies one translation, if the source has it. False if `h` has no leaf for it.
bool share_page(hat* h, uintptr_t address, hat* source, uintptr_t source_address) {
  MutexGuard source_guard{source->lock};  // keeps the page from going while it gains the copy
  const pte_t entry = entry_at(source, source_address);
  if (entry == 0) return true;

  MutexGuard guard{h->lock};
  LeafTable* leaf = find_leaf(h, address);
  if (leaf == nullptr) return false;
  const Translation t{leaf, leaf_index(address)};
  if (t.entry() != 0) return true;
  t.flags() = TranslationFlags::shared;
  begin_translation(t, entry & ~ENTRY_USE, page_numtopp_nolock(entry_frame(entry)));
  return true;
}

// Gives each translation of the range the protection that change() makes of its own.
template <typename Change>
void reprotect(hat* h, caddr_t addr, size_t len, Change change) {
  const auto differs = [&](Translation t) {
    const Prot prot = change(entry_prot(t.entry()));
    return !allows_access(prot) || access_bits(prot) != (t.entry() & ENTRY_ACCESS);
  };
  const auto apply = [&](Translation t, pte_t old) {
    const Prot prot = change(entry_prot(old));
    if (!allows_access(prot)) return retire_translation(t, old);
    t.install((old & ~ENTRY_ACCESS) | access_bits(prot));
  };
  MutexGuard guard{h->lock};
  for_each_leaf(h, addr, len,
                [&](LeafTable* leaf, unsigned first, unsigned end) { rework(leaf, first, end, differs, apply); });
}

// Unloads a whole user address space but for the translations that kept() holds of, and frees the tables this empties.
template <typename Keep>
void unload_all(hat* h, Keep kept) {
  MutexGuard guard{h->lock};
  for_each_user_leaf(h, [&](LeafTable* leaf) {
    if (leaf->live != 0) {
      rework(
          leaf, 0, TABLE_ENTRIES, [&](Translation t) { return !kept(t); }, retire_translation);
    }
    prune_leaf(leaf);
  });
}

// The same for an address space that no processor has loaded, as after evict_everywhere() when no thread can run in it
// again. No table walk can reach its tables, so an entry once cleared stays clear: each is cleared once and retired,
// with no flush, and its use is still credited to its page.
template <typename Keep>
void unload_unreachable(hat* h, Keep kept) {
  MutexGuard guard{h->lock};
  for_each_user_leaf(h, [&](LeafTable* leaf) {
    for_each_translation(leaf, [&](Translation t) {
      if (kept(t)) return;
      const pte_t entry = t.entry();
      write_once(leaf->entries[t.index], 0);
      retire_translation(t, entry);
    });
    prune_unreachable_leaf(leaf);
  });
}

// What a swap-out, and the start of an address space's end, leave in place: a locked translation must not vanish, and
// one that hat_share() made is the sharing segment's to unload.
constexpr auto stays_loaded = [](Translation t) { return t.locks() != 0 || has(t.flags(), TranslationFlags::shared); };

// Whether a fork's child may have the parent's translation as it stands. Only one on its page's list is found again
// when the page goes; one that hat_share() made is the sharing segment's to make again; and a page of the kernel's
// own reaches a process only through a device's driver, which may take part in every fault on it.
bool is_inherited(Translation t) {
  if (!t.is_listed() || has(t.flags(), TranslationFlags::shared)) return false;
  return page_frames[entry_frame(t.entry())].p_vnode != &kvp;
}

// Gives the child the parent's translation of the page at `address`, if it has one that the child may inherit and the
// child has none of its own there. The parent's modified bit stays the parent's.
void inherit_page(hat* parent, hat* child, uintptr_t address) {
  if (address >= USERLIMIT) return;
  {
    // Made first, with the parent's lock not held, since no memory is allocated under a hat's lock. The leaf stays:
    // leaves go only when their addresses are unmapped or the whole space is unloaded, which the caller's locks bar.
    MutexGuard child_guard{child->lock};
    make_leaf(child, address, table_urgency(child));
  }
  MutexGuard parent_guard{parent->lock};
  LeafTable* parent_leaf = find_leaf(parent, address);
  if (parent_leaf == nullptr) return;
  const Translation source{parent_leaf, leaf_index(address)};
  const pte_t entry = source.entry();
  if (entry == 0 || !is_inherited(source)) return;
  MutexGuard child_guard{child->lock};
  const Translation copy{find_leaf(child, address), leaf_index(address)};
  if (copy.entry() == 0) begin_translation(copy, entry & ~ENTRY_MODIFIED, &page_frames[entry_frame(entry)]);
}

}  // namespace

pte_t withdraw(Translation t) {
  pte_t entry = 0;
  rework(
      t.leaf, t.index, t.index + 1, [](Translation) { return true; }, [&](Translation, pte_t old) { entry = old; });
  return entry;
}

bool reserve_kernel_tables(caddr_t addr, size_t len, PageCreate urgency) {
  MutexGuard guard{kernel_hat.lock};
  for (size_t done = 0; done < len; done += PAGESIZE) {
    if (make_leaf(&kernel_hat, address_of(addr + done), urgency) == nullptr) return false;
  }
  return true;
}

// ---- Birth and death

hat* hat_alloc(as* space) {
  MutexGuard guard{spare_hats_lock};
  hat* h = spare_hats;
  if (h != nullptr) spare_hats = h->next_free;
  guard.unlock();

  if (h == nullptr) {
    h = kmem_new<hat>();
    h->root = root_table_alloc();
  }
  h->space = space;
  h->samplers = 0;
  return h;
}

void hat_swapout(hat* h) {
  if (h != &kernel_hat) unload_all(h, stays_loaded);
}

// The address space is dying, and no thread will run in it again: once it is evicted, one sweep with no TLB to flush
// is far cheaper than the segments' unloads, which then find nothing.
void hat_free_start(hat* h) {
  if (h->samplers != 0) hat_freestat(h->space, 0);
  evict_everywhere(h);
  unload_unreachable(h, stays_loaded);
}

void hat_free_end(hat* h) {
  evict_everywhere(h);
  unload_unreachable(h, [](Translation) { return false; });
  ASSERT(h->mapped == 0 && h->used_roots.is_empty());

  // A spare keeps its root table: the user's part of it is empty again, and the kernel's part never goes stale.
  MutexGuard guard{spare_hats_lock};
  h->next_free = std::exchange(spare_hats, h);
}

// A child resumes where its parent trapped to fork: its first instructions, and the window that it gets back, are on
// the pages at the trapped pc and stack pointer. Those translations are what it is given. Any other would be copied
// now and unloaded again at its exec or exit, which for a parent of a few dozen pages costs more than the faults it
// saves: most children use few of them, and fault those in. The parent's lock comes before the child's.
int hat_dup(hat* parent, hat* child, caddr_t, size_t, HatDup what) {
  ASSERT(what == HatDup::all);
  const klwp_t* lwp = curlwp();
  if (lwp == nullptr || curproc()->p_as != parent->space) return 0;
  const regs* rp = lwp->lwp_regs;
  const uintptr_t stack = uintptr_t(rp->r_o6);
  const uintptr_t addresses[] = {uintptr_t(rp->r_pc), uintptr_t(rp->r_npc), stack, stack + sizeof(rwindow) - 1};
  uintptr_t last = USERLIMIT;  // each pair is most often on one page
  for (const uintptr_t address : addresses) {
    const uintptr_t page = round_down(address, PAGESIZE);
    if (page != last) inherit_page(parent, child, page);
    last = page;
  }
  return 0;
}

// ---- Loading

void hat_memload(hat* h, caddr_t addr, page_t* pp, Prot prot, HatLoad flags) {
  ASSERT(page_is_locked(pp) && !page_is_free(pp));
  load_page(h, addr, page_pptonum(pp), pp, prot, flags);
}

void hat_memload_array(hat* h, caddr_t addr, size_t len, page_t** list, Prot prot, HatLoad flags) {
  for (pgcnt_t i = 0; i < btopr(len); i++) hat_memload(h, addr + ptob(i), list[i], prot, flags);
}

void hat_devload(hat* h, caddr_t addr, size_t len, pfn_t pfn, Prot prot, HatLoad flags) {
  for (pgcnt_t i = 0; i < btopr(len); i++) {
    load_page(h, addr + ptob(i), pfn + i, page_numtopp_nolock(pfn + i), prot, flags);
  }
}

int hat_share(hat* h, caddr_t addr, hat* source, caddr_t source_addr, size_t len) {
  for (size_t done = 0; done < len; done += PAGESIZE) {
    const uintptr_t address = address_of(addr) + done;
    while (!share_page(h, address, source, address_of(source_addr) + done)) {
      MutexGuard guard{h->lock};
      make_leaf(h, address, table_urgency(h));
    }
  }
  return 0;
}

void hat_unshare(hat* h, caddr_t addr, size_t len) { hat_unload(h, addr, len, HatUnload::unmap); }

// ---- Ranges

void hat_unlock(hat* h, caddr_t addr, size_t len) {
  MutexGuard guard{h->lock};
  for_each_leaf(h, addr, len, [](LeafTable* leaf, unsigned first, unsigned end) {
    for (unsigned i = first; i < end; i++) {
      if (leaf->locks[i] != 0) leaf->locks[i]--;
    }
  });
}

// The leaf's and the hat's counts go down once for each leaf, by the number that its rework withdrew. The rework is
// inline, so that an unmap's flushes are a register window nearer the trap.
[[gnu::flatten]] void hat_unload(hat* h, caddr_t addr, size_t len, HatUnload flags) {
  const pte_t kept_bits = has(flags, HatUnload::no_sync) ? ~ENTRY_USE : ~pte_t{0};
  const auto retire = [=](Translation t, pte_t old) { end_translation_uncounted(t, old & kept_bits); };
  MutexGuard guard{h->lock};
  for_each_leaf(h, addr, len, [&](LeafTable* leaf, unsigned first, unsigned end) {
    const unsigned ended = rework(
        leaf, first, end, [](Translation) { return true; }, retire);
    leaf->live -= ended;
    h->mapped -= ended;
    if (has(flags, HatUnload::unmap)) prune_leaf(leaf);
  });
}

// Without a callback, as most unmaps have none, the unload is a tail call.
void hat_unload_callback(hat* h, caddr_t addr, size_t len, HatUnload flags, hat_callback_t* callback) {
  if (callback == nullptr) return hat_unload(h, addr, len, flags);
  hat_unload(h, addr, len, flags);
  callback->hcb_start_addr = addr;
  callback->hcb_end_addr = addr + len;
  callback->hcb_function(callback);
}

void hat_chgprot(hat* h, caddr_t addr, size_t len, Prot prot) {
  reprotect(h, addr, len, [=](Prot) { return prot; });
}

void hat_clrattr(hat* h, caddr_t addr, size_t len, Prot removed) {
  reprotect(h, addr, len, [=](Prot prot) { return prot & ~removed; });
}

void hat_sync(hat* h, caddr_t addr, size_t len, HatSync flags) {
  MutexGuard guard{h->lock};
  for_each_leaf(h, addr, len, [=](LeafTable* leaf, unsigned first, unsigned end) {
    if (has(flags, HatSync::clear)) rework(leaf, first, end, has_clearable_use, clear_use);
    for (unsigned i = first; i < end; i++) account_use({leaf, i}, read_once(leaf->entries[i]));
  });
}

// ---- Questions

pfn_t hat_getpfnum(hat* h, const void* addr) {
  const pte_t entry = look_up(h, addr);
  return entry == 0 ? PFN_INVALID : entry_frame(entry);
}

pfn_t hat_getkpfnum(const void* addr) {
  return address_of(addr) < KERNELBASE ? PFN_INVALID : hat_getpfnum(&kernel_hat, addr);
}

bool hat_probe(hat* h, const void* addr) { return look_up(h, addr) != 0; }

bool hat_getattr(hat* h, const void* addr, Prot* prot) {
  const pte_t entry = look_up(h, addr);
  *prot = entry == 0 ? Prot::none : entry_prot(entry);
  return entry != 0;
}

ssize_t hat_getpagesize(hat* h, const void* addr) {
  const pfn_t pfn = hat_getpfnum(h, addr);
  if (pfn == PFN_INVALID) return -1;
  return page_get_pagesize(pf_is_memory(pfn) && !page_is_free(&page_frames[pfn]) ? page_frames[pfn].p_szc : 0);
}

size_t hat_get_mapped_size(hat* h) { return ptob(read_once(h->mapped)); }

// ---- Statistics

void hat_enter(hat* h) { mutex_enter(&h->lock); }
void hat_exit(hat* h) { mutex_exit(&h->lock); }

void hat_stats_enable(hat* h) {
  MutexGuard guard{h->lock};
  h->samplers++;
}

void hat_stats_disable(hat* h) {
  MutexGuard guard{h->lock};
  if (h->samplers != 0) h->samplers--;
}

// ---- Zero-copy transfers

faultcode_t hat_pageflip(hat*, caddr_t, caddr_t, size_t*, page_t**, page_t**) { return Fault::unsupported; }

// A user address space's tables hold the kernel's entries too, which the protection keeps out of reach.
faultcode_t hat_softlock(hat* h, caddr_t addr, size_t* len, page_t** list, bool cow) {
  const Prot needed = h == &kernel_hat ? Prot::read : Prot::read | Prot::user;
  size_t done = 0;
  for (MutexGuard guard{h->lock}; done < *len; done += PAGESIZE) {
    const pte_t entry = entry_at(h, address_of(addr + done));
    const bool readable = entry != 0 && has_all(entry_prot(entry), needed);
    page_t* pp = readable ? page_numtopp_nolock(entry_frame(entry)) : nullptr;
    if (pp == nullptr || !page_trylock(pp, SE_SHARED)) break;
    *list++ = pp;
  }
  if (cow && done != 0) hat_clrattr(h, addr, done, Prot::write);
  *len -= min(done, *len);
  return *len == 0 ? Fault::none : Fault::no_mapping;
}
