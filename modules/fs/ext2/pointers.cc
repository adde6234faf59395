// The trees of pointers that lead from a file's blocks to the disk's.
#include "ext2.h"

namespace ext2 {
namespace {

// How many of a file's blocks lie under a pointer with so many levels below it.
constexpr uint32_t span_of(uint32_t depth) { return depth == 0 ? 1 : POINTERS_PER_BLOCK * span_of(depth - 1); }
constexpr uint32_t depth_of(uint32_t slot) { return slot < DIRECT_POINTERS ? 0 : slot - DIRECT_POINTERS + 1; }

// Where a pointer is kept: in the inode, or in a block of pointers.
struct Place {
  BlockNumber block;  // 0 for the inode
  uint32_t slot;
};

int load(Inode& inode, Place place, BlockNumber* result) {
  if (place.block == 0) {
    *result = inode.disk.pointers[place.slot];
  } else {
    const Buffer pointers{*inode.volume, place.block};
    if (int error = pointers.error()) return error;
    *result = pointers.as<Le32>()[place.slot];
  }
  return *result == 0 || is_data_block(*inode.volume, *result) ? 0 : EIO;
}

int store(Inode& inode, Place place, BlockNumber block) {
  if (place.block == 0) {
    inode.disk.pointers[place.slot] = block;
    return 0;
  }
  Buffer pointers{*inode.volume, place.block};
  if (int error = pointers.error()) return error;
  pointers.as<Le32>()[place.slot] = block;
  pointers.mark_changed();
  return 0;
}

void count_blocks(Inode& inode, int change) {
  inode.disk.sectors = inode.disk.sectors + change * SECTORS_PER_BLOCK;
  inode.dirty = true;
}

int release(Inode& inode, BlockNumber block, uint32_t depth) {
  if (depth != 0) forget_buffer(*inode.volume, block);
  count_blocks(inode, -1);
  return free_block(*inode.volume, block);
}

// A file's blocks follow one another, starting in the group of its inode.
int grow(Inode& inode, Place place, uint32_t depth, const cred_t* cr, BlockNumber* result) {
  Volume& volume = *inode.volume;
  const BlockNumber home = (inode.number - 1) / volume.super.inodes_per_group * volume.super.blocks_per_group;
  if (int error = allocate_block(volume, inode.last_allocated != 0 ? inode.last_allocated : home, cr, result))
    return error;
  inode.last_allocated = *result;
  count_blocks(inode, 1);

  int error = depth != 0 ? Buffer{volume, *result, Buffer::zeroed}.error() : 0;
  if (error == 0) error = store(inode, place, *result);
  if (error != 0) release(inode, *result, depth);
  return error;
}

// Follows the pointers to one of the file's blocks. With credentials, it makes what is missing on the way.
int descend(Inode& inode, uint32_t index, const cred_t* cr, BlockNumber* result) {
  Place place{0, 0};
  for (; index >= span_of(depth_of(place.slot)); place.slot++) {
    if (place.slot + 1 == count_of(inode.disk.pointers)) return EFBIG;
    index -= span_of(depth_of(place.slot));
  }
  for (uint32_t depth = depth_of(place.slot);; depth--) {
    if (int error = load(inode, place, result)) return error;
    if (int error = *result == 0 && cr != nullptr ? grow(inode, place, depth, cr, result) : 0) return error;
    if (*result == 0 || depth == 0) return 0;
    place = {*result, index / span_of(depth - 1)};
    index %= span_of(depth - 1);
  }
}

// Frees what lies under one pointer, from the block `first` of its span on.
int prune(Inode& inode, Place place, uint32_t depth, uint32_t first) {
  BlockNumber block;
  if (int error = load(inode, place, &block)) return error;
  if (block == 0) return 0;

  if (depth != 0) {
    const uint32_t span = span_of(depth - 1);
    for (uint32_t slot = first / span; slot < POINTERS_PER_BLOCK; slot++) {
      if (int error = prune(inode, {block, slot}, depth - 1, slot == first / span ? first % span : 0)) return error;
    }
  }
  if (first != 0) return 0;
  if (int error = store(inode, place, 0)) return error;
  return release(inode, block, depth);
}

}  // namespace

int find_block(Inode& inode, uint32_t index, BlockNumber* result) { return descend(inode, index, nullptr, result); }

int provide_block(Inode& inode, uint32_t index, const cred_t* cr) {
  BlockNumber block;
  return descend(inode, index, cr, &block);
}

int free_blocks_from(Inode& inode, uint32_t index) {
  inode.last_allocated = 0;
  for (uint32_t slot = 0; slot < count_of(inode.disk.pointers); slot++) {
    const uint32_t span = span_of(depth_of(slot));
    if (int error = index < span ? prune(inode, {0, slot}, depth_of(slot), index) : 0) return error;
    index -= min(index, span);
  }
  return 0;
}

}  // namespace ext2
