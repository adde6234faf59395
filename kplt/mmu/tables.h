// The HAT's records: the translation tables, and what software keeps beside each leaf entry.
//
// hat::lock guards an address space's tables and everything in them. A page's list of translations has a lock of its
// own, which nests inside. No memory is allocated under either.
//
// The table walk sets an entry's referenced and modified bits by reading it and writing it back, not atomically. Two
// rules make that harmless:
//   - A valid entry is never changed in place. It is cleared, the TLBs are flushed, and that is repeated until no walk
//     has written it back; only then is the new one stored. See rework().
//   - A writable entry always has its referenced bit set, or one processor setting that bit could erase the modified
//     bit that another has just set. An unreferenced entry is held read-only until the first write faults.
#pragma once

#include <kplt/atomic.h>
#include <kplt/boot.h>
#include <kplt/page.h>
#include <os/guards.h>
#include <vm/hat_stat.h>

#include "entry.h"

// Which places of a table hold a table of the next level, a bit each, so that a walk of a whole address space visits
// only those: between a program and its stack lie gigabytes of nothing.
template <unsigned Places>
struct TableSummary {
  uint32_t words[(Places + 31) / 32];

  void add(unsigned place) { words[place / 32] |= 1u << place % 32; }
  void remove(unsigned place) { words[place / 32] &= ~(1u << place % 32); }
  bool is_empty() const {
    uint32_t any = 0;
    for (const uint32_t word : words) any |= word;
    return any == 0;
  }

  // Calls visit(place) for each place in use, lowest first. It reads the summary first, so visit may free the table.
  template <typename Visit>
  void for_each(Visit visit) const {
    const TableSummary now = *this;
    for (unsigned w = 0; w < sizeof now.words / sizeof now.words[0]; w++) {
      for (uint32_t bits = now.words[w]; bits != 0; bits &= bits - 1) visit(w * 32 + lowest_bit(bits));
    }
  }

  // The processor has no instruction that counts zeros, and the library's count takes a loop: multiplying the lowest
  // bit by a sequence in which every five bits differ gives an index of its own to each of the 32 places.
  static unsigned lowest_bit(uint32_t bits) {
    static constexpr uint8_t PLACE[32] = {0,  1,  28, 2,  29, 14, 24, 3, 30, 22, 20, 15, 25, 17, 4,  8,
                                          31, 27, 13, 23, 21, 19, 16, 7, 26, 12, 18, 6,  11, 5,  10, 9};
    return PLACE[(bits & -bits) * 0x077cb531u >> 27];
  }
};

constexpr unsigned USER_ROOT_ENTRIES = USERLIMIT >> ROOT_SHIFT;

// Never freed to the allocator, only reused with its root table: whoever finds a hat through a page may wait for its
// lock at leisure.
struct hat {
  kmutex_t lock;
  as* space;
  pte_t* root;
  TableSummary<USER_ROOT_ENTRIES> used_roots;  // of the user's part of the root table
  pgcnt_t mapped;
  unsigned samplers;
  hat* next_free;
};
extern hat kernel_hat;

struct TranslationLink {
  TranslationLink* next;
  TranslationLink** previous;  // null if the translation is on no page's list
};

enum class TranslationFlags : uint8_t {
  none = 0,
  write_deferred = 0x1,  // writable, but read-only to the MMU
  shared = 0x2,          // a copy made by hat_share
};
KIVRA_FLAG_SET(TranslationFlags);

// Every table, of whatever level, is one block of this size and alignment. A free block is all zeros.
constexpr size_t TABLE_BLOCK_SIZE = 1024;

struct MiddleTable {
  pte_t entries[TABLE_ENTRIES];
  TableSummary<TABLE_ENTRIES> leaves;
};

struct LeafTable {
  pte_t entries[TABLE_ENTRIES];
  TranslationLink links[TABLE_ENTRIES];
  uint16_t locks[TABLE_ENTRIES];
  TranslationFlags flags[TABLE_ENTRIES];
  hat* owner;
  uintptr_t base;
  unsigned live;
};
static_assert(sizeof(LeafTable) <= TABLE_BLOCK_SIZE && sizeof(pte_t) * ROOT_TABLE_ENTRIES == TABLE_BLOCK_SIZE);

constexpr unsigned root_index(uintptr_t address) { return address >> ROOT_SHIFT; }
constexpr unsigned middle_index(uintptr_t address) { return (address >> MIDDLE_SHIFT) % TABLE_ENTRIES; }
constexpr unsigned leaf_index(uintptr_t address) { return btop(address) % TABLE_ENTRIES; }

// One place in a leaf.
struct Translation {
  LeafTable* leaf;
  unsigned index;

  static Translation of(TranslationLink* link) {
    auto* table = reinterpret_cast<LeafTable*>(round_down(link, TABLE_BLOCK_SIZE));
    return {table, unsigned(link - table->links)};
  }

  uintptr_t address() const { return leaf->base + ptob(index); }
  TranslationLink& link() const { return leaf->links[index]; }
  uint16_t& locks() const { return leaf->locks[index]; }
  TranslationFlags& flags() const { return leaf->flags[index]; }
  bool is_listed() const { return link().previous != nullptr; }

  // The entry as it is meant, with any deferred write access; 0 if there is no translation.
  pte_t entry() const { return as_meant(read_once(leaf->entries[index])); }
  pte_t as_meant(pte_t stored) const {
    return stored != 0 && has(flags(), TranslationFlags::write_deferred) ? stored | ENTRY_WRITABLE : stored;
  }

  // Stores an entry where there is none. A locked translation must not fault, so it counts as referenced.
  void install(pte_t entry) const {
    if (locks() != 0) entry |= ENTRY_REFERENCED;
    flags() &= ~TranslationFlags::write_deferred;
    if ((entry & (ENTRY_WRITABLE | ENTRY_REFERENCED)) == ENTRY_WRITABLE) {
      flags() |= TranslationFlags::write_deferred;
      entry &= ~ENTRY_WRITABLE;
    }
    write_once(leaf->entries[index], entry);
  }
};

// ---- tables.cc

void make_kernel_tables();
pte_t* root_table_alloc();

// The leaf for an address, made if need be. That drops the hat's lock; null only if the caller may not wait.
LeafTable* make_leaf(hat* h, uintptr_t address, PageCreate urgency);
// Frees a leaf of a user address space if it holds nothing, and then its middle table likewise.
void prune_leaf(LeafTable* leaf);
// The same in an address space that no processor has loaded, where no table walk can be inside the tables to flush.
void prune_unreachable_leaf(LeafTable* leaf);

// Calls visit(leaf) for each leaf of the user's part of an address space, in address order. It may prune the leaf.
template <typename Visit>
void for_each_user_leaf(hat* h, Visit visit) {
  h->used_roots.for_each([&](unsigned i) {
    const auto* middle = entry_table<MiddleTable>(h->root[i]);
    middle->leaves.for_each([&](unsigned j) { visit(entry_table<LeafTable>(middle->entries[j])); });
  });
}

// Calls visit(translation) for each translation that the leaf holds, in address order; visit may retire it. Empty
// places are passed over eight at a time, read as doublewords (a leaf begins a block), and the walk ends at the last
// translation that the leaf counts.
template <typename Visit>
void for_each_translation(LeafTable* leaf, Visit visit) {
  constexpr unsigned GROUP = 8;
  static_assert(TABLE_ENTRIES % GROUP == 0 && offsetof(LeafTable, entries) == 0);
  for (unsigned i = 0, left = leaf->live; left != 0 && i < TABLE_ENTRIES; i += GROUP) {
    const auto* pairs = reinterpret_cast<const uint64_t*>(&leaf->entries[i]);
    if ((pairs[0] | pairs[1] | pairs[2] | pairs[3]) == 0) continue;
    for (unsigned j = i; j < i + GROUP; j++) {
      if (leaf->entries[j] == 0) continue;
      left--;
      visit(Translation{leaf, j});
    }
  }
}

inline LeafTable* find_leaf(const hat* h, uintptr_t address) {
  const auto* middle = entry_table<MiddleTable>(h->root[root_index(address)]);
  return middle == nullptr ? nullptr : entry_table<LeafTable>(middle->entries[middle_index(address)]);
}

// Calls visit(leaf, first, end) with the indices that the range covers in each leaf that exists. It may prune the leaf.
template <typename Visit>
void for_each_leaf(hat* h, caddr_t addr, size_t len, Visit visit) {
  constexpr pgcnt_t ROOT_ENTRY_PAGES = TABLE_ENTRIES * TABLE_ENTRIES;
  pgcnt_t at = btop(reinterpret_cast<uintptr_t>(addr));  // page numbers, which cannot wrap
  const pgcnt_t end = at + btopr(len);
  while (at < end) {
    if (h->root[at / ROOT_ENTRY_PAGES] == 0) {
      at = round_down(at, ROOT_ENTRY_PAGES) + ROOT_ENTRY_PAGES;
      continue;
    }
    const pgcnt_t leaf_start = round_down(at, TABLE_ENTRIES);
    if (LeafTable* leaf = find_leaf(h, ptob(at))) visit(leaf, at - leaf_start, min(end - leaf_start, TABLE_ENTRIES));
    at = leaf_start + TABLE_ENTRIES;
  }
}

// ---- context.cc

// Flushes the pages from the TLB of every processor that has the address space loaded.
void tlb_shootdown(hat* h, uintptr_t address, pgcnt_t npages);
// Makes every processor let go of the address space.
void evict_everywhere(hat* h);

// ---- hat_page.cc

constexpr size_t LIST_LOCKS = 256;
extern kmutex_t translation_list_locks[LIST_LOCKS];  // each guards the lists of the pages whose number it is chosen by

inline kmutex_t& list_lock(const page_t* pp) { return translation_list_locks[pp->p_pagenum % LIST_LOCKS]; }

// Puts a translation on its page's list. Inline, since every fault's load runs it at the fault's deepest point, where
// a call would spill a window.
inline void link_translation(Translation t, page_t* pp) {
  TranslationLink& link = t.link();
  MutexGuard guard{list_lock(pp), known_adaptive};
  link = {pp->p_mapping, &pp->p_mapping};
  if (link.next != nullptr) link.next->previous = &link.next;
  pp->p_mapping = &link;
  pp->p_share++;
}
// hat_page_setattr() of the use that `entry` shows, inline where an unload ends each translation.
[[gnu::always_inline]] inline void set_page_use(page_t* pp, pte_t entry) {
  if (entry & ENTRY_MODIFIED) write_once(pp->p_modified, true);
  if (entry & ENTRY_REFERENCED) write_once(pp->p_referenced, true);
}

// account_use(), inline in the retirement of each translation that an unmap withdraws.
[[gnu::always_inline]] inline void credit_use(Translation t, pte_t entry) {
  if ((entry & ENTRY_USE) == 0) return;
  if (t.is_listed()) set_page_use(&page_frames[entry_frame(entry)], entry);
  const hat* h = t.leaf->owner;
  if (h->samplers != 0) hat_setstat(h->space, reinterpret_cast<caddr_t>(t.address()), PAGESIZE, entry_use(entry));
}

// retire_translation() but for the counts of the leaf and its hat, which the unload of a range takes off once for each
// leaf. The use is credited to the page before the translation leaves its list.
[[gnu::always_inline]] inline void end_translation_uncounted(Translation t, pte_t entry) {
  if (t.is_listed()) {
    page_t* pp = &page_frames[entry_frame(entry)];
    set_page_use(pp, entry);
    TranslationLink& link = t.link();
    MutexGuard guard{list_lock(pp), known_adaptive};
    pp->p_share--;
    *link.previous = link.next;
    if (link.next != nullptr) link.next->previous = link.previous;
    link = {};
  }
  const hat* h = t.leaf->owner;
  if ((entry & ENTRY_USE) != 0 && h->samplers != 0) [[unlikely]]
    hat_setstat(h->space, reinterpret_cast<caddr_t>(t.address()), PAGESIZE, entry_use(entry));
  t.locks() = 0;
  t.flags() = TranslationFlags::none;
}

// retire_translation(), inline where a whole space is unloaded.
[[gnu::always_inline]] inline void end_translation(Translation t, pte_t entry) {
  end_translation_uncounted(t, entry);
  t.leaf->live--;
  t.leaf->owner->mapped--;
}

// Credits the use that `entry` shows to the translation's page and to the address space's samplers.
void account_use(Translation t, pte_t entry);
// Ends a translation whose entry has been withdrawn.
void retire_translation(Translation t, pte_t entry);

// ---- hat.cc

// Whether the kernel has tables for the range, so that loading it cannot wait.
bool reserve_kernel_tables(caddr_t addr, size_t len, PageCreate urgency);

// Withdraws those valid entries among [first, end) of which chosen(translation) holds, and once no processor can use
// them any more calls finish(translation, last entry) on each. That must install a new entry or retire the translation.
// Returns how many it withdrew.
//
// After a flush no walk that read an entry before it was cleared is still going: one that the flush finds clear stays
// clear, and is finished at once. One that a walk wrote back meanwhile is withdrawn again, and waits for the next
// flush, which covers only those. A leaf is mostly empty, so the passes after the first visit only the places that it
// chose.
template <typename Choose, typename Finish>
unsigned rework(LeafTable* leaf, unsigned first, unsigned end, Choose chosen, Finish finish) {
  static_assert(TABLE_ENTRIES <= UINT8_MAX + 1);
  pte_t withdrawn[TABLE_ENTRIES];  // by index
  uint8_t taken[TABLE_ENTRIES];    // the indices still to finish, in order
  uint8_t* last = taken;
  for (unsigned i = first; i < end; i++) {
    if (leaf->entries[i] == 0 || !chosen(Translation{leaf, i})) continue;
    if ((withdrawn[i] = swap32(&leaf->entries[i], 0)) != 0) *last++ = i;
  }

  const unsigned withdrawn_count = last - taken;
  unsigned count = withdrawn_count;
  while (count != 0) {
    tlb_shootdown(leaf->owner, leaf->base + ptob(taken[0]), taken[count - 1] + 1 - taken[0]);
    unsigned written_back = 0;
    for (unsigned n = 0; n < count; n++) {
      const Translation t{leaf, taken[n]};
      if (read_once(leaf->entries[t.index]) != 0) [[unlikely]] {
        withdrawn[t.index] |= swap32(&leaf->entries[t.index], 0) & ENTRY_USE;
        taken[written_back++] = t.index;
        continue;
      }
      finish(t, t.as_meant(withdrawn[t.index]));
    }
    count = written_back;
  }
  return withdrawn_count;
}

// The same for one valid entry, which it returns.
pte_t withdraw(Translation t);

// Whether a translation has use to report that can be cleared. A locked one must not vanish even for a moment.
inline bool has_clearable_use(Translation t) { return t.locks() == 0 && (t.entry() & ENTRY_USE) != 0; }

inline void clear_use(Translation t, pte_t withdrawn) {
  account_use(t, withdrawn);
  t.install(withdrawn & ~ENTRY_USE);
}
