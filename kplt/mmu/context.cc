// Which address space each processor has loaded, and keeping the TLBs true to the tables.
//
// Each processor owns one context, and switches by pointing it at another root table and flushing. A thread of the
// kernel runs on whatever is loaded, so that a process that sleeps and is woken on the same processor keeps its TLB.
// Such a borrower lets go of the address space at the first flush that it is asked for, and is not troubled again.
// One that has let go of an address space runs on the kernel's root table alone, and loads the next with no flush:
// after a child's exit its parent comes back with one flush in all, not two.
#include "tables.h"

namespace {

constexpr unsigned KERNEL_CONTEXT = 0;
// A flush of everything costs far more than its own instruction: every page touched afterwards, the kernel's text,
// stacks and data included, is walked again. On the emulator, unmapping 16 pages took about 24 us of host time more
// with one whole flush than with 16 flushes of a page (110 ns each), so only a whole leaf's worth flushes everything.
constexpr pgcnt_t FLUSH_ALL_PAGES = TABLE_ENTRIES;

// Written only by its own processor.
struct alignas(64) Loaded {
  hat* user;  // null: only the kernel
  bool borrowed;
};
Loaded loaded[NCPU];

struct Flush {
  hat* target;
  uintptr_t address;
  pgcnt_t npages;
};

// The root table changes before `user` does: whoever reads that the old address space is gone may free it.
//
// The TLB is flushed only when it may hold a user's translations, that is when an address space was loaded. With
// none loaded it holds no translation of a user address: the flush that let go of the last space (or the one at the
// processor's start) emptied it, and since then every walk has begun at the kernel's root, whose user part is empty
// (the TLB keeps pages' translations only, and a walk reads the context's root afresh).
// What it does hold are the kernel's translations, the same in every root table (each copies the kernel's entries,
// which never change) and flushed everywhere when they go. Nor can any user translation come in before the new root
// is in place: a copy-in or copy-out by a thread of the kernel meanwhile faults, as it must.
void load(processorid_t id, hat* user) {
  LevelGuard level{XCALL_LEVEL};
  const unsigned context = KERNEL_CONTEXT + 1 + id;
  const bool holds_user_translations = loaded[id].user != nullptr;
  context_table[context] = user != nullptr ? table_entry(user->root) : context_table[KERNEL_CONTEXT];
  mmu_set_context(context);
  if (holds_user_translations) tlb_flush_all();
  write_once(loaded[id].user, user);
  membar_sync();  // against a flusher that has cleared an entry and now looks for who to tell
}

cpuset_t processors_with(const hat* h) {
  if (h == &kernel_hat) return (1u << max_ncpus) - 1;
  cpuset_t set = 0;
  for (int id = 0; id < NCPU; id++) {
    if (read_once(loaded[id].user) == h) set |= 1u << id;
  }
  return set;
}

void flush_pages(const Flush& flush) {
  if (flush.npages >= FLUSH_ALL_PAGES) return tlb_flush_all();
  const uintptr_t end = flush.address + ptob(flush.npages);  // 0 for the last page of all
  for (uintptr_t page = flush.address; page != end; page += PAGESIZE) tlb_flush_page(page);
}

void answer_flush(void* argument) {
  const auto& flush = *static_cast<Flush*>(argument);
  const processorid_t id = curcpu()->cpu_id;
  if (loaded[id].user == flush.target && loaded[id].borrowed) return load(id, nullptr);
  flush_pages(flush);
}

// The eviction flushes at once rather than leave it to the next load: the space's pages are freed next, and its
// translations kept meanwhile would let a copy-in or copy-out there reach them (the exiting thread already runs on
// the kernel's space, whose accesses to user addresses must fault).
void answer_eviction(void* target) {
  const processorid_t id = curcpu()->cpu_id;
  if (loaded[id].user == target) load(id, nullptr);
}

}  // namespace

void tlb_shootdown(hat* h, uintptr_t address, pgcnt_t npages) {
  Flush flush{h, address, npages};
  NoPreempt stay;
  const cpuset_t processors = processors_with(h);
  const cpuset_t self = 1u << curcpu()->cpu_id;
  if ((processors & self) != 0) flush_pages(flush);
  if ((processors & ~self) != 0) cross_call(processors & ~self, answer_flush, &flush);
}

void evict_everywhere(hat* h) {
  NoPreempt stay;
  answer_eviction(h);
  if (const cpuset_t others = processors_with(h)) cross_call(others, answer_eviction, h);
}

void hat_switch(hat* h) {
  const processorid_t id = curcpu()->cpu_id;
  const bool borrowing = h == &kernel_hat;
  write_once(loaded[id].borrowed, borrowing);
  if (!borrowing && read_once(loaded[id].user) != h) load(id, h);
}

bool hat_is_loaded(const hat* h) {
  NoPreempt stay;
  return h == &kernel_hat || read_once(loaded[curcpu()->cpu_id].user) == h;
}

void hat_setup(hat* h) {
  NoPreempt stay;
  hat_switch(h);
}
