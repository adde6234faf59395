// Merging and splitting vnode segments. The address space is locked as writer.
//
// Merging is only an economy, so it never waits for memory: if anything cannot be had, the segments stay as they were.
#include "internal.h"

size_t anon_slop = 64 * 1024;  // spare room in an anon array that has had to grow, since it will probably grow again

namespace {

// Only a segment with this table can be given to data_of, so neighbours of other drivers are
// turned away here.
seg* if_vnode_segment(seg* sp) { return sp->s_ops == &segvn_ops ? sp : nullptr; }

// A merged segment could not say for which of its pages swap is reserved.
bool reservations_agree(const segvn_data* svd, size_t other_swresv) {
  // Unless swap is reserved lazily, both sides must have a reservation or neither: 0x2000 joins
  // 0x4000, but 0 does not.
  return reserves_lazily(svd) || (svd->swresv == 0) == (other_swresv == 0);
}

// An anon map that is shared, or referenced more than once, cannot be rearranged for one segment
// alone. A different protection is acceptable if the segment keeps protections by page, since
// absorb then records the new one there. File offsets are left to segvn_extend_prev and
// segvn_extend_next.
bool can_absorb(const seg* sp, const segvn_crargs* args, size_t swresv) {
  const segvn_data* svd = data_of(sp);
  if (svd->amp != nullptr && (!is_private(svd) || svd->amp->refcnt > 1)) return false;
  return svd->vp == args->vp && svd->maxprot == args->maxprot && (svd->pageprot || svd->prot == args->prot) &&
         svd->type == args->type && svd->flags == args->flags && sp->s_szc == args->szc &&
         reservations_agree(svd, swresv);
}

// The file ranges must meet: a lower segment at offset 0x2000 of size 0x3000 needs an upper one at
// 0x5000. Protection or advice may differ only if one side already keeps it by page. The upper
// segment must have no soft locks because its data, and the count with it, is about to be freed;
// the lower one's count survives.
bool can_join(const seg* lower, const seg* upper) {
  const segvn_data* a = data_of(lower);
  const segvn_data* b = data_of(upper);
  return a->vp == b->vp && (a->vp == nullptr || a->offset + lower->s_size == b->offset) && a->maxprot == b->maxprot &&
         (a->pageprot || b->pageprot || a->prot == b->prot) &&
         (a->pageadvice || b->pageadvice || a->advice == b->advice) && a->type == b->type && a->cred == b->cred &&
         a->flags == b->flags && lower->s_szc == upper->s_szc &&
         a->policy_info.mem_policy == b->policy_info.mem_policy && b->softlockcnt <= 0 &&
         reservations_agree(a, b->swresv);
}

// `first` counts from the segment's first page, not from the start of the array, and may lie past
// the segment's end, as in split_anon_map. A segment without a map succeeds and leaves `to` empty.
bool copy_slots(const seg* sp, pgcnt_t first, pgcnt_t count, anon_hdr* to, pgcnt_t to_index, AnonFlags flags) {
  const segvn_data* svd = data_of(sp);
  return svd->amp == nullptr || anon_copy_ptr(svd->amp->ahp, svd->anon_index + first, to, to_index, count, flags) == 0;
}

void install_array(segvn_data* svd, anon_hdr* array, pgcnt_t index) {
  // Array, size and index change together under the writer's guard; a reader that saw the new
  // array with the old index would find the wrong slots. `array` must already hold the segment's
  // slots from `index` on.
  WriteGuard map{svd->amp->a_rwlock};
  anon_release(std::exchange(svd->amp->ahp, array));
  svd->amp->size = ptob(array->size);
  svd->anon_index = index;
}

// Sees to it that the segment's anon array has empty slots for `extra` pages above it, or below.
bool make_room(seg* sp, pgcnt_t extra, bool below) {
  segvn_data* svd = data_of(sp);
  if (svd->amp == nullptr) return true;
  // In a map of 16 slots, a segment of 10 pages that starts at index 2 has 2 free slots below it
  // and 4 above.
  const pgcnt_t room = below ? svd->anon_index : btop(svd->amp->size) - svd->anon_index - seg_pages(sp);
  if (room >= extra) return true;
  // The spare slots go on the side that grows. With 4K pages, 4 extra pages below and the default
  // slop, the slots move to index 20, and absorb then brings anon_index down to 16. A page size
  // above the slop rounds it to nothing.
  const pgcnt_t added = extra + btop(round_down(anon_slop, page_size_of(sp)));
  return segvn_move_slots(sp, seg_pages(sp) + added, below ? added : 0, AnonFlags::no_sleep);
}

// Writes the entries that the segment's pages have, or would have if it kept them page by page.
void spell_out_pages(const seg* sp, vpage* entries) {
  const segvn_data* svd = data_of(sp);
  for (pgcnt_t i = 0; i < seg_pages(sp); i++) {
    vpage entry{prot_of(svd, i), 0};
    entry.set_advice(advice_of(svd, i));
    entry.set_locked(is_locked(svd, i));
    // The entry is built aside and stored last, because segvn_vpage passes the segment's own array
    // as `entries` and the old entry must be read before it is overwritten.
    entries[i] = entry;
  }
}

void replace_vpage(seg* sp, vpage* entries) {
  // The old array is freed by the segment's present page count, so this has to run before s_size
  // changes. Null entries simply drop the array.
  if (vpage* old = std::exchange(data_of(sp)->vpage, entries)) kmem_delete_array(old, seg_pages(sp));
}

// Grows `sp` over the new segment `added`, which lies directly below or above it.
bool absorb(seg* sp, seg* added, const segvn_crargs* args, size_t swresv) {
  segvn_data* svd = data_of(sp);
  const size_t size = added->s_size;
  const pgcnt_t extra = btop(size);
  const bool below = added->s_base < sp->s_base;
  // If the allocation further down fails, a map that has been given more room does no harm: the
  // segment's pages still find the same slots.
  if (!can_absorb(sp, args, swresv) || !make_room(sp, extra, below)) return false;

  if (svd->vpage != nullptr) {
    auto* entries = kmem_new_array<vpage>(seg_pages(sp) + extra, AllocFlags::no_sleep);
    if (entries == nullptr) return false;
    spell_out_pages(sp, below ? entries + extra : entries);
    vpage* fresh = below ? entries : entries + seg_pages(sp);
    // The old entries were placed to leave a gap of `extra` on the side that grows, and the new
    // pages fill it with the protection they were asked for.
    for (pgcnt_t i = 0; i < extra; i++) fresh[i].nvp_prot = args->prot;
    replace_vpage(sp, entries);
  }

  // Nothing can fail from here on. The new segment gives up its addresses before `sp` grows over
  // them, and its size was saved because it is gone after this.
  seg_free(added);
  sp->s_size += size;
  svd->swresv += swresv;
  // Growing downwards moves the base, file offset and anon index back together, so old pages keep
  // their backing. With 4K pages and 0x2000 added, base 0x8000 and offset 0x6000 become 0x6000 and
  // 0x4000, and the index falls by 2.
  if (below) {
    sp->s_base -= size;
    if (svd->vp != nullptr) svd->offset -= size;
    if (svd->amp != nullptr) svd->anon_index -= extra;
  }
  return true;
}

// Leaves all the slots in one map, which belongs to `lower`.
bool join_anon_maps(seg* lower, seg* upper) {
  segvn_data* a = data_of(lower);
  segvn_data* b = data_of(upper);
  anon_hdr* array = anon_create(seg_pages(lower) + seg_pages(upper), AnonFlags::no_sleep);
  if (array == nullptr) return false;
  // The upper slots follow directly after the lower ones. A side without a map leaves its part
  // empty, and a failure leaves both segments as they were.
  if (!copy_slots(lower, 0, seg_pages(lower), array, 0, AnonFlags::no_sleep) ||
      !copy_slots(upper, 0, seg_pages(upper), array, seg_pages(lower), AnonFlags::no_sleep)) {
    anon_release(array);
    return false;
  }
  // The map is taken from `upper` so that freeing that segment cannot touch slots that `lower` now
  // has. It is reused if `lower` had none.
  anon_map* spare = std::exchange(b->amp, nullptr);
  if (a->amp == nullptr) {
    a->amp = spare;
  } else if (spare != nullptr) {
    anonmap_free(spare);
  }
  install_array(a, array, 0);
  return true;
}

// `lower` has been cut short already, but its arrays still cover `upper` too.
void split_vpage(seg* lower, seg* upper) {
  segvn_data* a = data_of(lower);
  segvn_data* b = data_of(upper);
  // Adding both page counts gives the old array's length, and the buffer frees it on return. With
  // 3 and 5 pages, entries 0 to 2 go to `lower` and 3 to 7 to `upper`.
  const auto whole = KmemBuffer<vpage>::adopt(a->vpage, seg_pages(lower) + seg_pages(upper));
  a->vpage = kmem_new_array<vpage>(seg_pages(lower));
  b->vpage = kmem_new_array<vpage>(seg_pages(upper));
  memcpy(a->vpage, whole.get(), seg_pages(lower) * sizeof(vpage));
  memcpy(b->vpage, whole.get() + seg_pages(lower), seg_pages(upper) * sizeof(vpage));
  b->pageprot = a->pageprot;
  b->pageadvice = a->pageadvice;
}

void split_anon_map(seg* lower, seg* upper) {
  segvn_data* a = data_of(lower);
  segvn_data* b = data_of(upper);
  if (is_private(a)) {
    create_anon_map(upper);
    copy_slots(lower, seg_pages(lower), seg_pages(upper), b->amp->ahp, 0, AnonFlags::sleep);
    // `lower` moves to an array of exactly its own pages. Otherwise the slots handed to `upper`
    // would remain above it, where make_room would count them as empty room.
    segvn_move_slots(lower, seg_pages(lower), 0, AnonFlags::sleep);
  } else {
    // Others index a shared map too, so it stays whole: `upper` takes another reference and starts
    // as many slots further on as `lower` has pages.
    WriteGuard map{a->amp->a_rwlock};
    a->amp->refcnt++;
    b->amp = a->amp;
    b->anon_index = a->anon_index + seg_pages(lower);
  }
}

void split_reservation(seg* lower, seg* upper) {
  segvn_data* a = data_of(lower);
  segvn_data* b = data_of(upper);
  if (reserves_lazily(a)) {
    // Under lazy reservation the upper part gets swap for the pages that have slots, but no more
    // than there is to divide. This reads b->amp, so the anon map must be split first.
    b->swresv = min(a->swresv, ptob(anon_pages(b->amp->ahp, b->anon_index, seg_pages(upper))));
  } else {
    // Otherwise every byte must be reserved: parts of 0x3000 and 0x2000 need 0x5000, and each
    // leaves with its own size.
    if (a->swresv != lower->s_size + upper->s_size) panic("segvn_unmap: cannot split swap reservation");
    b->swresv = upper->s_size;
  }
  a->swresv -= b->swresv;
}

}  // namespace

// Null if nothing lies below, if there is a hole in between, or if the neighbour belongs to
// another driver.
seg* neighbour_below(seg* sp) {
  seg* other = as_prev_seg(sp);
  return other != nullptr && seg_end(other) == sp->s_base ? if_vnode_segment(other) : nullptr;
}

seg* neighbour_above(seg* sp) {
  seg* other = as_next_seg(sp);
  return other != nullptr && other->s_base == seg_end(sp) ? if_vnode_segment(other) : nullptr;
}

// The new array is filled before the old one is given up, so a failure changes nothing. array_size
// must cover index plus the segment's pages.
bool segvn_move_slots(seg* sp, pgcnt_t array_size, pgcnt_t index, AnonFlags flags) {
  anon_hdr* array = anon_create(array_size, flags);
  if (array == nullptr) return false;
  if (!copy_slots(sp, 0, seg_pages(sp), array, index, flags)) {
    anon_release(array);
    return false;
  }
  install_array(data_of(sp), array, index);
  return true;
}

// `args` describes the new segment `sp`, whose own data is not consulted. On success `sp` has been
// freed and `prev` covers its range.
bool segvn_extend_prev(seg* prev, seg* sp, const segvn_crargs* args, size_t swresv) {
  return (args->vp == nullptr || data_of(prev)->offset + prev->s_size == args->offset) &&
         absorb(prev, sp, args, swresv);
}

// Here the upper segment survives and grows downwards, so `sp` is again the one that is freed.
bool segvn_extend_next(seg* sp, seg* next, const segvn_crargs* args, size_t swresv) {
  return (args->vp == nullptr || args->offset + sp->s_size == data_of(next)->offset) && absorb(next, sp, args, swresv);
}

bool segvn_concat(seg* lower, seg* upper, bool join_maps) {
  segvn_data* a = data_of(lower);
  segvn_data* b = data_of(upper);
  const bool has_maps = a->amp != nullptr || b->amp != nullptr;
  // Without join_maps, two segments are joined only if neither has an anon map.
  if (!can_join(lower, upper) || (has_maps && !join_maps)) return false;

  KmemBuffer<vpage> entries;
  if (a->vpage != nullptr || b->vpage != nullptr) {
    entries = KmemBuffer<vpage>{seg_pages(lower) + seg_pages(upper), AllocFlags::no_sleep};
    if (!entries) return false;
    spell_out_pages(lower, entries.get());
    spell_out_pages(upper, entries.get() + seg_pages(lower));
  }
  // This is the last step that can fail, so it comes after the entries are allocated and before
  // either segment's own fields change.
  if (has_maps && !join_anon_maps(lower, upper)) return false;

  if (entries) {
    replace_vpage(lower, entries.release());
    replace_vpage(upper, nullptr);  // so that freeing it unlocks nothing
    a->pageprot |= b->pageprot;
    a->pageadvice |= b->pageadvice;
  }
  // Zeroing the upper reservation keeps it from being given back when that segment is freed.
  a->swresv += std::exchange(b->swresv, 0);
  const size_t size = upper->s_size;
  seg_free(upper);
  lower->s_size += size;
  return true;
}

seg* segvn_split_seg(seg* sp, caddr_t addr) {
  // At either end there is nothing to cut, and the segment itself is returned.
  if (addr == sp->s_base || addr == seg_end(sp)) return sp;
  const segvn_data* svd = data_of(sp);
  // The count does not say which pages are held, so it could not be divided between the parts.
  ASSERT(svd->softlockcnt == 0);

  const size_t upper_size = seg_end(sp) - addr;
  // The segment is cut short first, which frees the addresses for the new one. The helpers below
  // also count on `sp` having its final size.
  sp->s_size -= upper_size;
  seg* upper = seg_alloc(sp->s_as, addr, upper_size);
  if (upper == nullptr) panic("segvn_unmap seg_alloc");
  upper->s_ops = sp->s_ops;
  upper->s_szc = sp->s_szc;
  // The copy starts with the lower part's values; the steps below correct those that depend on
  // where the segment begins or how long it is.
  upper->s_data = clone_data(svd);

  if (svd->vp != nullptr) data_of(upper)->offset += sp->s_size;
  if (svd->vpage != nullptr) split_vpage(sp, upper);
  if (svd->amp != nullptr) split_anon_map(sp, upper);
  if (svd->swresv != 0) split_reservation(sp, upper);
  return upper;
}

void segvn_vpage(seg* sp) {
  segvn_data* svd = data_of(sp);
  if (svd->vpage != nullptr && svd->pageadvice) return;
  // An array that is there may hold stale advice, overruled since by advice on the whole segment.
  vpage* entries = svd->vpage != nullptr ? svd->vpage : kmem_new_array<vpage>(seg_pages(sp));
  // The entries are worked out before the flags are set, while the flags still tell which values
  // apply to the segment as a whole.
  spell_out_pages(sp, entries);
  svd->vpage = entries;
  svd->pageprot = svd->pageadvice = true;
}
