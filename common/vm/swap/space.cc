// Handing out the slots of swap areas, and recording in anon slots which of them holds a page.
//
// Allocation stripes: it stays with one area for swap_maxcontig pages and then moves on to the next.
#include <os/lib/bitmap.h>

#include "internal.h"

swapinfo_t* swapinfo;
swapinfo_t* silast;
kmutex_t swapinfo_lock;
int nswapfiles;

// Tunables.
pgcnt_t swap_maxcontig;
size_t swapalloc_maxcontig;  // the longest run, in bytes, that one allocation gives; 0 for no limit
int swap_backsearch;         // at the end of an area, search back from the hint instead of on from the start

namespace {

constexpr uint32_t FULL_WORD = ~uint32_t{0};
constexpr size_t NO_SLOT = ~size_t{0};

size_t find_open_word(swapinfo_t* area) {
  const size_t words = area->si_mapsize / sizeof(uint32_t);
  const size_t start = area->si_hint / BITS_PER_WORD;
  for (size_t n = 0; n < words; n++) {
    const size_t forward = start + n;
    const size_t word = forward < words ? forward : swap_backsearch ? words - 1 - n : forward - words;
    if (area->si_swapslots[word] != FULL_WORD) return word;
    area->si_checkcnt++;
  }
  return NO_SLOT;
}

// Takes the first free slot from the hint on, and returns its offset.
size_t swap_getoff(swapinfo_t* area) {
  area->si_alloccnt++;
  const size_t word = find_open_word(area);
  if (word == NO_SLOT) {
    cmn_err(Severity::warning, "No free swap slots!\n");
    return NO_SLOT;
  }
  for (size_t n = 0; n < BITS_PER_WORD; n++, area->si_checkcnt++) {
    const size_t slot = word * BITS_PER_WORD + (area->si_hint + n) % BITS_PER_WORD;
    if (bitmap_test(area->si_swapslots, slot)) continue;
    bitmap_set(area->si_swapslots, slot);
    area->si_hint = slot + 1;
    const size_t offset = area->si_soff + ptob(slot);
    if (offset >= area->si_eoff) {
      // NOLINTNEXTLINE(bugprone-misplaced-widening-cast): a long is one word here too; the casts only suit %ld
      printf("ptob(aoff(%ld) + boff(%ld))(%ld) >= eoff(%ld)\n", long(word * BITS_PER_WORD), long(slot % BITS_PER_WORD),
             long(offset), long(area->si_eoff));
    }
    return offset;
  }
  panic("swap_getoff: didn't find slot in word hint %ld\n", long(area->si_hint));
}

// Returns the length of the run, which starts at *offset.
size_t take_run(swapinfo_t* area, size_t wanted, u_offset_t* offset) {
  const size_t start = swap_getoff(area);
  if (start == NO_SLOT) panic("swap_alloc: swap_getoff failed!\n");
  area->si_nfpgs--;

  if (swapalloc_maxcontig != 0) wanted = min(wanted, swapalloc_maxcontig);
  size_t len = PAGESIZE;
  for (; len < wanted && area->si_nfpgs != 0; len += PAGESIZE, area->si_nfpgs--) {
    const size_t next = swap_getoff(area);
    if (next == start + len) continue;
    bitmap_clear(area->si_swapslots, btop(next - area->si_soff));
    break;
  }
  *offset = start;
  return len;
}

swapinfo_t* area_after(const swapinfo_t* area) { return area->si_next != nullptr ? area->si_next : swapinfo; }

// False if no slot has that name.
bool record_place(vnode_t* vp, u_offset_t offset, SwapPlace place) {
  MutexGuard guard{anon_name_lock(vp, offset)};
  anon* ap = swap_anon(vp, offset);
  if (ap == nullptr) return false;
  if (ap->an_pvp != nullptr) swap_phys_free(ap->an_pvp, ap->an_poff, PAGESIZE);
  ap->an_pvp = place.vp;
  ap->an_poff = place.offset;
  return true;
}

}  // namespace

bool swap_phys_alloc(SwapPlace* place, size_t* len, bool elsewhere) {
  MutexGuard guard{swapinfo_lock};
  swapinfo_t* area = silast;
  for (int n = 0; n < nswapfiles; n++, area = area_after(area)) {
    if (area->si_nfpgs == 0) area->si_allocs = 0;
    if (area->si_nfpgs == 0 || has(area->si_flags, SwapAreaFlags::closed)) continue;
    if (elsewhere && area->holds(place->vp, place->offset)) continue;

    place->vp = area->si_vp;
    *len = take_run(area, *len, &place->offset);
    area->si_allocs += btop(*len);
    if (area->si_allocs >= swap_maxcontig) {
      area->si_allocs = 0;
      silast = area_after(area);
    }
    return true;
  }
  return false;
}

void swap_phys_free(vnode* vp, u_offset_t offset, size_t len) {
  MutexGuard guard{swapinfo_lock};
  for (swapinfo_t& area : swap_areas()) {
    if (!area.holds(vp, offset)) continue;
    for (size_t at = offset; at < offset + len; at += PAGESIZE) {
      const size_t slot = btop(at - area.si_soff);
      if (!bitmap_test(area.si_swapslots, slot)) panic("swap_phys_free: freeing free slot %p,%lx\n", vp, ulong_t{at});
      bitmap_clear(area.si_swapslots, slot);
      area.si_nfpgs++;
    }
    return;
  }
  panic("swap_phys_free");
}

int swap_getphysname(vnode_t* vp, u_offset_t offset, SwapPlace* place) {
  MutexGuard guard{anon_name_lock(vp, offset)};
  const anon* ap = swap_anon(vp, offset);
  if (ap == nullptr) return EIDRM;
  *place = {ap->an_pvp, ap->an_poff};
  return 0;
}

SwapNaming swap_newphysname(vnode_t* vp, u_offset_t offset, u_offset_t* cluster, size_t* len, SwapPlace* place) {
  size_t run = *len;
  if (!swap_phys_alloc(place, &run, false)) {
    if (swap_getphysname(vp, offset, place) != 0) return SwapNaming::no_slot;
    *cluster = offset;
    *len = PAGESIZE;
    return place->vp != nullptr ? SwapNaming::done : SwapNaming::no_space;
  }

  // The run goes to a window of the cluster that holds the page asked for.
  if (offset + PAGESIZE > *cluster + run) *cluster = offset + PAGESIZE - run;
  *len = 0;
  while (*len < run && record_place(vp, *cluster + *len, {place->vp, place->offset + *len})) *len += PAGESIZE;
  if (*len < run) swap_phys_free(place->vp, place->offset + *len, run - *len);
  return *cluster + *len > offset ? SwapNaming::done : SwapNaming::no_slot;
}

bool swap_in_range(vnode* vp, u_offset_t offset, size_t len) {
  MutexGuard guard{swapinfo_lock};
  for (const swapinfo_t& area : swap_areas()) {
    if (area.si_vp == vp && area.si_soff < offset + len && offset < area.si_eoff) return true;
  }
  return false;
}
