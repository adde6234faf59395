// Reference and modify statistics: two bits a page for each sampler, in blocks that are found by a hash.
//
// The HAT reports with its own lock held, so blocks come from a free list that others keep filled. hat_statlock guards
// everything here; an address space's a_vbits changes under its hat's lock. All the memory goes back when the last
// sampler of any address space ends.
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/ranges.h>
#include <vm/as.h>
#include <vm/hat_stat.h>

namespace {

constexpr pgcnt_t WINDOW_PAGES = 64;
constexpr size_t WINDOW_SIZE = ptob(WINDOW_PAGES);
constexpr unsigned BITS_PER_PAGE = 2;
constexpr unsigned PAGES_PER_BYTE = 4;

}  // namespace

// What one sampler has seen of one window of an address space.
struct hrmstat {
  as* hrm_as;
  uintptr_t hrm_base;  // in the first block of an allocation: the number of its blocks
  uint16_t hrm_id;
  hrmstat* hrm_anext;
  hrmstat* hrm_hnext;  // also links the free blocks, and the allocations
  uint8_t hrm_bits[WINDOW_PAGES / PAGES_PER_BYTE];
};

size_t hrm_blist_incr = 512;
size_t hrm_blist_lowater = 256;
uint32_t hrm_allocfail;

namespace {

constexpr size_t HASH_SIZE = 512;
constexpr uint8_t ALL_IDS = 0x7e;
constexpr pgcnt_t LARGE_MAPPING = 0x8000;  // from here on, a mapping has blocks set aside for it

kmutex_t hat_statlock;
hrmstat** hrm_hashtab;  // while there are samplers
unsigned samplers;
hrmstat* hrm_blist;
size_t hrm_blist_num;
hrmstat* hrm_memlist;
bool hrm_allocfailmsg;

uintptr_t window_of(caddr_t addr) { return round_down(reinterpret_cast<uintptr_t>(addr), WINDOW_SIZE); }

hrmstat*& chain_of(const as* space, uintptr_t window) {
  return hrm_hashtab[(reinterpret_cast<uintptr_t>(space) >> 2 ^ window / WINDOW_SIZE) % HASH_SIZE];
}

hrmstat* find_block(const as* space, uintptr_t window, int id) {
  for (hrmstat& block : chain<&hrmstat::hrm_hnext>(chain_of(space, window))) {
    if (block.hrm_as == space && block.hrm_base == window && block.hrm_id == id) return &block;
  }
  return nullptr;
}

// Where a page's two bits are in a block; the first page has the top ones.
struct BitPlace {
  size_t byte;
  unsigned shift;
};

BitPlace place_of(caddr_t addr) {
  const pgcnt_t index = btop(reinterpret_cast<uintptr_t>(addr)) % WINDOW_PAGES;
  return {index / PAGES_PER_BYTE, (PAGES_PER_BYTE - 1 - index % PAGES_PER_BYTE) * BITS_PER_PAGE};
}

void hrm_setbits(hrmstat* block, caddr_t addr, PageAttr bits) {
  const auto [byte, shift] = place_of(addr);
  block->hrm_bits[byte] |= raw(bits) << shift;
}

PageAttr take_bits(hrmstat* block, caddr_t addr, bool clear) {
  const auto [byte, shift] = place_of(addr);
  const PageAttr bits = PageAttr(block->hrm_bits[byte] >> shift) & PageAttr::both;
  if (clear) block->hrm_bits[byte] &= ~(raw(bits) << shift);
  return bits;
}

void hrm_link(hrmstat* block) { block->hrm_anext = std::exchange(block->hrm_as->a_hrm, block); }
void hrm_hashin(hrmstat* block) { block->hrm_hnext = std::exchange(chain_of(block->hrm_as, block->hrm_base), block); }
void hrm_hashout(hrmstat* block) {
  unlink_from_chain<&hrmstat::hrm_hnext>(chain_of(block->hrm_as, block->hrm_base), block);
}

void free_block(hrmstat* block) {
  block->hrm_hnext = std::exchange(hrm_blist, block);
  hrm_blist_num++;
}

hrmstat* hrm_balloc() {
  if (hrm_blist == nullptr) return nullptr;
  hrm_blist_num--;
  return std::exchange(hrm_blist, hrm_blist->hrm_hnext);
}

// Null if there is none and the free list is empty.
hrmstat* block_for(as* space, uintptr_t window, int id) {
  hrmstat* block = find_block(space, window, id);
  if (block == nullptr && (block = hrm_balloc()) != nullptr) {
    *block = {space, window, uint16_t(id)};
    hrm_link(block);
    hrm_hashin(block);
  }
  return block;
}

// Sees to it that `wanted` blocks are free; with 0, only that the list is not low.
void hrm_getblk(size_t wanted) {
  MutexGuard guard{hat_statlock};
  if (samplers == 0 || (hrm_blist_num > hrm_blist_lowater && hrm_blist_num >= wanted)) return;
  guard.unlock();
  auto blocks = KmemBuffer<hrmstat>::zeroed(wanted != 0 ? wanted + 1 : max(hrm_blist_incr, 2));
  guard.lock();
  if (samplers == 0) return guard.unlock();

  for (size_t i = 1; i < blocks.count(); i++) free_block(&blocks[i]);
  blocks->hrm_base = blocks.count();
  blocks->hrm_hnext = hrm_memlist;
  hrm_memlist = blocks.release();
}

void reserve_blocks(size_t size) { hrm_getblk(btop(size) >= LARGE_MAPPING ? btop(size) / WINDOW_PAGES : 0); }

// Counts one more sampler; the first makes the hash.
void hrm_init() {
  auto table = KmemBuffer<hrmstat*>::zeroed(HASH_SIZE);
  MutexGuard guard{hat_statlock};
  if (samplers++ == 0) hrm_hashtab = table.release();
}

void report_lost_statistics() {
  MutexGuard guard{hat_statlock};
  if (!std::exchange(hrm_allocfailmsg, false)) return;
  guard.unlock();
  cmn_err(Severity::warning, "hrm_balloc failures occured, increase hrm_blist_incr");
}

void free_blocks_of(as* space, unsigned ids) {
  MutexGuard guard{hat_statlock};
  for (hrmstat** link = &space->a_hrm; hrmstat* block = *link;) {
    if ((block->hrm_id & ids) == 0) {
      link = &block->hrm_anext;
      continue;
    }
    *link = block->hrm_anext;
    hrm_hashout(block);
    free_block(block);
  }
}

void count_sampler_out() {
  MutexGuard guard{hat_statlock};
  if (--samplers != 0) return;

  hrmstat** table = std::exchange(hrm_hashtab, nullptr);
  hrmstat* allocations = std::exchange(hrm_memlist, nullptr);
  hrm_blist = nullptr;
  hrm_blist_num = 0;
  guard.unlock();
  kmem_delete_array(table, HASH_SIZE);
  for (hrmstat& first : chain_removable<&hrmstat::hrm_hnext>(allocations)) kmem_delete_array(&first, first.hrm_base);
}

// The lowest id of a set of them.
int first_id(unsigned ids) { return ids & -ids; }

}  // namespace

int hat_startstat(as* space) {
  hrm_init();
  report_lost_statistics();
  reserve_blocks(hat_get_mapped_size(space->a_hat));

  hat_enter(space->a_hat);
  const int id = first_id(ALL_IDS & ~space->a_vbits);
  space->a_vbits |= id;
  hat_exit(space->a_hat);
  if (id == 0) {
    count_sampler_out();
    return -1;
  }
  hat_stats_enable(space->a_hat);
  return id;
}

// The blocks go under the hat's lock, before a new sampler can be given one of these ids.
void hat_freestat(as* space, int id) {
  hat_enter(space->a_hat);
  unsigned ending = space->a_vbits & (id != 0 ? id : ALL_IDS);
  space->a_vbits &= ~ending;
  free_blocks_of(space, ending);
  hat_exit(space->a_hat);
  for (; ending != 0; ending -= first_id(ending)) {
    hat_stats_disable(space->a_hat);
    count_sampler_out();
  }
}

void hat_resvstat(size_t size, as*, caddr_t) { reserve_blocks(size); }

void hat_setstat(as* space, caddr_t addr, size_t, PageAttr bits) {
  if (!any(bits)) return;
  MutexGuard guard{hat_statlock};
  for (unsigned ids = read_once(space->a_vbits); ids != 0; ids -= first_id(ids)) {
    if (hrmstat* block = block_for(space, window_of(addr), first_id(ids))) {
      hrm_setbits(block, addr, bits);
    } else {
      hrm_allocfailmsg = true;
      hrm_allocfail++;
    }
  }
}

// A window at a time, so that the free list can be filled in between.
void hat_getstat(as* space, caddr_t addr, size_t len, int id, PageAttr* result, bool clear) {
  addr = round_down(addr, PAGESIZE);
  bzero(result, btopr(len));
  for (pgcnt_t left = btopr(len); left != 0;) {
    const pgcnt_t count = min(left, btop(window_of(addr) + WINDOW_SIZE - reinterpret_cast<uintptr_t>(addr)));
    hrm_getblk(0);
    hat_sync(space->a_hat, addr, ptob(count), clear ? HatSync::clear : HatSync::none);

    MutexGuard guard{hat_statlock};
    hrmstat* block = hrm_hashtab != nullptr ? find_block(space, window_of(addr), id) : nullptr;
    for (pgcnt_t i = 0; block != nullptr && i < count; i++) result[i] = take_bits(block, addr + ptob(i), clear);
    addr += ptob(count);
    result += count;
    left -= count;
  }
}
