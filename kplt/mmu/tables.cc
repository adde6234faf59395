// Making and freeing translation tables.
//
// Tables come four to a page straight from the page layer, never from the heap, which needs them to grow. The kernel's
// middle tables are all made at start-up, so the kernel's part of a root table is a copy that never goes stale; its
// leaves are never freed, so that kernel addresses can be looked up without a lock.
#include "tables.h"

namespace {

constexpr unsigned BLOCKS_PER_PAGE = PAGESIZE / TABLE_BLOCK_SIZE;
constexpr unsigned SPARE_BLOCKS = 64;  // beyond these, wholly free pages go back
constexpr unsigned FIRST_KERNEL_ENTRY = root_index(KERNELBASE);
constexpr size_t KERNEL_ENTRIES_SIZE = (ROOT_TABLE_ENTRIES - FIRST_KERNEL_ENTRY) * sizeof(pte_t);

struct FreeBlock {
  FreeBlock* next;
  FreeBlock** previous;
};

kmutex_t pool_lock;
FreeBlock* free_blocks;
unsigned free_block_count;

page_t* page_of(const void* block) { return &page_frames[btop(reinterpret_cast<uintptr_t>(block) - PHYSMAP_BASE)]; }

// A page of tables has no name, so its offset is free to count the blocks in use.
u_offset_t& blocks_in_use(page_t* pp) { return pp->p_offset; }

FreeBlock* block_at(page_t* pp, unsigned i) { return reinterpret_cast<FreeBlock*>(ppmapin(pp) + i * TABLE_BLOCK_SIZE); }

void push_block(FreeBlock* block) {
  *block = {free_blocks, &free_blocks};
  if (free_blocks != nullptr) free_blocks->previous = &block->next;
  free_blocks = block;
  free_block_count++;
}

void unlink_block(FreeBlock* block) {
  *block->previous = block->next;
  if (block->next != nullptr) block->next->previous = block->previous;
  *block = {};
  free_block_count--;
}

void* block_alloc(PageCreate urgency) {
  MutexGuard guard{pool_lock};
  if (free_blocks == nullptr) {
    guard.unlock();
    page_t* pp = page_get_kernel(urgency);
    if (pp == nullptr) return nullptr;
    pagezero(pp, 0, PAGESIZE);
    blocks_in_use(pp) = 0;
    guard.lock();
    for (unsigned i = 0; i < BLOCKS_PER_PAGE; i++) push_block(block_at(pp, i));
  }
  FreeBlock* block = free_blocks;
  unlink_block(block);
  blocks_in_use(page_of(block))++;
  return block;
}

// The block is all zeros again.
void block_free(void* block) {
  page_t* pp = page_of(block);
  MutexGuard guard{pool_lock};
  push_block(static_cast<FreeBlock*>(block));
  if (--blocks_in_use(pp) != 0 || free_block_count <= SPARE_BLOCKS) return;
  for (unsigned i = 0; i < BLOCKS_PER_PAGE; i++) unlink_block(block_at(pp, i));
  guard.unlock();
  page_put_kernel(pp);
}

// Enters `block` as the highest table that the address lacks. False if it lacks none.
bool add_table(hat* h, uintptr_t address, void* block) {
  pte_t& root_entry = h->root[root_index(address)];
  if (root_entry == 0) {
    VERIFY(h != &kernel_hat);
    write_once(root_entry, table_entry(block));
    h->used_roots.add(root_index(address));
    return true;
  }

  auto* middle = entry_table<MiddleTable>(root_entry);
  VERIFY(middle != nullptr && (h == &kernel_hat) == (address >= KERNELBASE));
  pte_t& middle_entry = middle->entries[middle_index(address)];
  if (middle_entry != 0) return false;
  auto* leaf = static_cast<LeafTable*>(block);
  leaf->owner = h;
  leaf->base = round_down(address, size_t{1} << MIDDLE_SHIFT);
  write_once(middle_entry, table_entry(leaf));
  middle->leaves.add(middle_index(address));
  return true;
}

void make_kernel_middle_tables(uintptr_t base, size_t size) {
  for (unsigned i = root_index(base); i <= root_index(base + size - 1); i++) {
    kernel_root_table[i] = table_entry(block_alloc(PageCreate::wait));
  }
}

}  // namespace

void make_kernel_tables() {
  kernel_hat.root = kernel_root_table;
  make_kernel_middle_tables(SEGKP_BASE, SEGKP_SIZE);
  make_kernel_middle_tables(SEGKMAP_BASE, SEGKMAP_SIZE);
  make_kernel_middle_tables(HEAP_BASE, HEAP_SIZE);
  tlb_flush_all();
}

pte_t* root_table_alloc() {
  auto* root = static_cast<pte_t*>(block_alloc(PageCreate::wait));
  memcpy(root + FIRST_KERNEL_ENTRY, kernel_root_table + FIRST_KERNEL_ENTRY, KERNEL_ENTRIES_SIZE);
  return root;
}

LeafTable* make_leaf(hat* h, uintptr_t address, PageCreate urgency) {
  for (;;) {
    if (LeafTable* leaf = find_leaf(h, address)) return leaf;
    void* block;
    {
      Unlocked unlocked{h->lock};
      block = block_alloc(urgency);
    }
    if (block == nullptr) return nullptr;
    if (!add_table(h, address, block)) block_free(block);
  }
}

namespace {

void free_empty_leaf(LeafTable* leaf, bool reachable) {
  hat* h = leaf->owner;
  if (leaf->live != 0 || h == &kernel_hat) return;

  const uintptr_t address = leaf->base;
  pte_t& root_entry = h->root[root_index(address)];
  auto* middle = entry_table<MiddleTable>(root_entry);
  middle->leaves.remove(middle_index(address));
  const bool last_leaf = middle->leaves.is_empty();
  if (last_leaf) {
    write_once(root_entry, 0);
    h->used_roots.remove(root_index(address));
  }
  swap32(&middle->entries[middle_index(address)], 0);
  if (reachable) tlb_shootdown(h, address, 1);  // no walk is inside the tables after this

  leaf->owner = nullptr;
  leaf->base = 0;
  block_free(leaf);
  if (last_leaf) block_free(middle);
}

}  // namespace

void prune_leaf(LeafTable* leaf) { free_empty_leaf(leaf, true); }

void prune_unreachable_leaf(LeafTable* leaf) { free_empty_leaf(leaf, false); }
