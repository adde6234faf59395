// The volume's own blocks in the buffer cache, and the allocation of blocks and inodes from its bitmaps.
#include <kplt/time.h>

#include "ext2.h"

namespace ext2 {
namespace {

// Changed metadata goes back by delayed writes, and each changed block is also entered, once, in a
// tree ordered by block number. A Buffer enters its block as it is destroyed; flush_buffers takes
// the entries off again in ascending order and writes them. An entry is only a hint: its buffer
// may have been written or forgotten meanwhile.
struct DirtyBlock {
  avl_node_t in_tree;
  BlockNumber block;
};

daddr_t sector_of(BlockNumber block) { return block * SECTORS_PER_BLOCK; }

// Reads nothing from the disk, so the contents count only if the block was cached already or the
// caller fills it.
buf_t* get_buffer(Volume& volume, BlockNumber block) {
  return getblk_common(&volume.context, volume.dev, sector_of(block), BLOCK_SIZE, true);
}

void note_dirty(Volume& volume, BlockNumber block) {
  const DirtyBlock key{.block = block};
  avl_index_t where;
  MutexGuard guard{volume.dirty_lock};
  // A failed find leaves in `where` the place for the insertion, which stays valid only while
  // dirty_lock is held.
  if (avl_find(&volume.dirty_blocks, &key, &where) != nullptr) return;
  avl_insert(&volume.dirty_blocks, &(*kmem_new<DirtyBlock>() = key), where);
}

// Takes the lowest dirty block from `block` on off the record.
bool take_dirty(Volume& volume, BlockNumber& block) {
  const DirtyBlock key{.block = block};
  avl_index_t where;
  MutexGuard guard{volume.dirty_lock};
  void* found = avl_find(&volume.dirty_blocks, &key, &where);
  if (found == nullptr) found = avl_nearest(&volume.dirty_blocks, where, AVL_LARGER);
  if (found == nullptr) return false;
  avl_remove(&volume.dirty_blocks, found);
  block = static_cast<DirtyBlock*>(found)->block;
  kmem_delete(static_cast<DirtyBlock*>(found));
  return true;
}

// Getting the buffer waits for a write that someone else has started; if that failed, it is a delayed write again.
int write_if_delayed(Volume& volume, BlockNumber block) {
  // A block that has left the cache has no delayed write pending.
  if (!bio_incore(volume.dev, sector_of(block))) return 0;
  buf_t* const bp = get_buffer(volume, block);
  if (has(bp->b_flags, BufFlags::delayed_write)) bwrite_common(&volume.context, bp, true, false, BUF_BEFORE_WRITE);
  const int error = geterror(bp);
  brelse(bp);
  return error;
}

// Reads the block first, so that the bytes around the stored range survive.
int store(Volume& volume, BlockNumber block, size_t offset, const void* data, size_t size) {
  Buffer buffer{volume, block};
  if (int error = buffer.error()) return error;
  memcpy(buffer.as<char>(offset), data, size);
  buffer.mark_changed();
  return 0;
}

int store_counts(Volume& volume) {
  MutexGuard guard{volume.space_lock};
  if (!volume.counts_changed) return 0;
  const size_t table_size = volume.group_count * sizeof(Group);
  for (size_t done = 0; done < table_size; done += BLOCK_SIZE) {
    // Exact only because a block holds a whole number of Groups; the last block may be filled in
    // part.
    const Group* const first = volume.groups + done / sizeof(Group);
    if (int error =
            store(volume, GROUP_TABLE_BLOCK + done / BLOCK_SIZE, 0, first, min(table_size - done, BLOCK_SIZE))) {
      return error;
    }
  }
  volume.super.write_time = gethrestime_sec();
  if (int error = store(volume, 0, SUPERBLOCK_OFFSET, &volume.super, sizeof volume.super)) return error;
  // Cleared only once everything is stored, so after a failure the next flush stores it all again.
  volume.counts_changed = false;
  return 0;
}

// What differs between the bitmaps of blocks and those of inodes. Both number their objects from 0 here.
struct Pool {
  Le32 Group::*bitmap;
  Le16 Group::*free_in_group;
  Le32 Superblock::*total;
  Le32 Superblock::*per_group;
  Le32 Superblock::*free;
};

constexpr Pool BLOCKS{&Group::block_bitmap, &Group::free_blocks, &Superblock::blocks, &Superblock::blocks_per_group,
                      &Superblock::free_blocks};
constexpr Pool INODES{&Group::inode_bitmap, &Group::free_inodes, &Superblock::inodes, &Superblock::inodes_per_group,
                      &Superblock::free_inodes};

constexpr uint8_t mask_of(uint32_t bit) { return 1 << bit % 8; }

// Keeps the group's count and the volume's in step. space_lock is held, as store_counts copies
// both under it.
void count_free(Volume& volume, const Pool& pool, Group& group, int change) {
  group.*pool.free_in_group = group.*pool.free_in_group + change;
  volume.super.*pool.free = volume.super.*pool.free + change;
  volume.counts_changed = true;
}

// `limit` when there is none.
uint32_t first_clear_bit(const uint8_t* bits, uint32_t from, uint32_t limit) {
  uint32_t bit = from;
  while (bit < limit && (bits[bit / 8] & mask_of(bit)) != 0) bit = bits[bit / 8] == UINT8_MAX ? (bit | 7) + 1 : bit + 1;
  return min(bit, limit);
}

// The first free one from `near` on, going round the volume. space_lock is held.
int take(Volume& volume, const Pool& pool, uint32_t near, uint32_t* result) {
  const uint32_t per_group = volume.super.*pool.per_group;
  // One step more than there are groups: the first group is searched from `near` on, and at the
  // end once more from its bit 0. With 3 groups and `near` in group 1, the order is 1, 2, 0, 1.
  for (uint32_t step = 0; step <= volume.group_count; step++) {
    const uint32_t index = (near / per_group + step) % volume.group_count;
    Group& group = volume.groups[index];
    // Saves reading the bitmap of a full group.
    if (group.*pool.free_in_group == 0) continue;

    Buffer bitmap{volume, group.*pool.bitmap};
    if (int error = bitmap.error()) return error;
    // The last group may be short: of 20000 objects at 8192 a group, group 2 has 3616. The bits
    // beyond stand for nothing and must not be handed out.
    const uint32_t limit = min(per_group, volume.super.*pool.total - index * per_group);
    const uint32_t bit = first_clear_bit(bitmap.as<uint8_t>(), step == 0 ? near % per_group : 0, limit);
    if (bit == limit) continue;

    bitmap.as<uint8_t>()[bit / 8] |= mask_of(bit);
    bitmap.mark_changed();
    count_free(volume, pool, group, -1);
    *result = index * per_group + bit;
    return 0;
  }
  return ENOSPC;
}

// space_lock is held. An object that is already free gives EIO and leaves bitmap and counts alone,
// so that nothing is counted twice.
int give_back(Volume& volume, const Pool& pool, uint32_t object) {
  const uint32_t bit = object % volume.super.*pool.per_group;
  Group& group = volume.groups[object / volume.super.*pool.per_group];
  Buffer bitmap{volume, group.*pool.bitmap};
  if (int error = bitmap.error()) return error;

  uint8_t& byte = bitmap.as<uint8_t>()[bit / 8];
  if ((byte & mask_of(bit)) == 0) return EIO;
  byte &= ~mask_of(bit);
  bitmap.mark_changed();
  count_free(volume, pool, group, 1);
  return 0;
}

// Does not set counts_changed itself; it relies on the take or give_back before it, under the same
// hold of space_lock. Inode numbers start at 1: with 2048 a group, inode 2049 is the first of
// group 1.
void count_directory(Volume& volume, InodeNumber number, int change) {
  Group& group = volume.groups[(number - 1) / volume.super.inodes_per_group];
  group.directories = group.directories + change;
}

}  // namespace

Buffer::Buffer(Volume& volume, BlockNumber block, Contents contents)
    : volume_{volume},
      bp_{contents == from_disk ? bread_common(&volume.context, volume.dev, sector_of(block), BLOCK_SIZE)
                                : get_buffer(volume, block)},
      changed_{contents == zeroed && error() == 0} {
  // A zeroed block counts as changed from the start, so it is written even if the caller stores
  // nothing in it.
  if (changed_) clrbuf(bp_);
}

Buffer::~Buffer() {
  if (!changed_) {
    brelse(bp_);
    return;
  }
  // Read before bdwrite, which gives the buffer up.
  const BlockNumber block = bp_->b_blkno() / SECTORS_PER_BLOCK;
  bp_->b_flags |= BufFlags::retry_write;
  bdwrite(bp_);
  note_dirty(volume_, block);  // may wait for memory, so not while the pageout daemon could need the buffer
}

void start_dirty_blocks(Volume& volume) {
  avl_create(&volume.dirty_blocks, compare_by<DirtyBlock, &DirtyBlock::block>, sizeof(DirtyBlock),
             offsetof(DirtyBlock, in_tree));
}

int flush_buffers(Volume& volume) {
  MutexGuard guard{volume.flush_lock};
  // The counts go first, as storing them makes further dirty blocks, which the loop then writes.
  // An error here does not stop the loop.
  int first_error = store_counts(volume);
  for (BlockNumber block = 0; take_dirty(volume, block); block++) {
    const int error = write_if_delayed(volume, block);
    // Entered again for the next flush. The loop goes on from the block after it, so a block that
    // keeps failing cannot hold this one up.
    if (error != 0) note_dirty(volume, block);
    note_error(first_error, error);
  }
  return first_error;
}

// The block may become a file's, whose data a late write of the buffer would destroy.
void forget_buffer(Volume& volume, BlockNumber block) {
  if (!bio_incore(volume.dev, sector_of(block))) return;
  buf_t* const bp = get_buffer(volume, block);
  // The block's entry in the tree may remain; a later flush finds no delayed write and passes over
  // it.
  bp->b_flags = (bp->b_flags & ~BufFlags::delayed_write) | BufFlags::stale | BufFlags::age;
  brelse(bp);
}

// In each group, the data comes after the inodes.
bool is_data_block(const Volume& volume, BlockNumber block) {
  const Superblock& super = volume.super;
  // Must come first, as the group index below is valid only for blocks of the volume.
  if (block >= super.blocks) return false;
  const uint32_t inode_blocks = div_round_up(super.inodes_per_group * super.inode_size, BLOCK_SIZE);
  return block >= volume.groups[block / super.blocks_per_group].inode_table + inode_blocks;
}

int allocate_block(Volume& volume, BlockNumber near, const cred_t* cr, BlockNumber* result) {
  MutexGuard guard{volume.space_lock};
  // The reserve is for uid 0 alone: with 500 blocks reserved, others are refused once 500 are
  // free.
  if (cr->cr_uid != 0 && volume.super.free_blocks <= volume.super.reserved_blocks) return ENOSPC;
  if (int error = take(volume, BLOCKS, near, result)) return error;
  // A bitmap that shows metadata as free is damaged. The block stays marked as taken, so it is not
  // offered again.
  return is_data_block(volume, *result) ? 0 : EIO;
}

int free_block(Volume& volume, BlockNumber block) {
  MutexGuard guard{volume.space_lock};
  return give_back(volume, BLOCKS, block);
}

int allocate_inode_number(Volume& volume, InodeNumber parent, bool directory, InodeNumber* result) {
  MutexGuard guard{volume.space_lock};
  // Starts at the parent's own number, so a new inode lands in its parent's group while that has
  // room.
  if (int error = take(volume, INODES, parent - 1, result)) return error;
  // Turns the result back into a number that starts at 1. One below first_inode is refused, but
  // its bit stays set.
  if (++*result < volume.super.first_inode) return EIO;
  if (directory) count_directory(volume, *result, 1);
  return 0;
}

int free_inode_number(Volume& volume, InodeNumber number, bool directory) {
  MutexGuard guard{volume.space_lock};
  // The directory count changes only if the inode was really in use.
  if (int error = give_back(volume, INODES, number - 1)) return error;
  if (directory) count_directory(volume, number, -1);
  return 0;
}

}  // namespace ext2
