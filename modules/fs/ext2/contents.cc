// Reading, writing and resizing files, through the kernel's windows onto them.
#include <fs/fbuf.h>
#include <kplt/memory.h>
#include <vm/pvn.h>
#include <vm/seg_map.h>

#include "ext2.h"

namespace ext2 {
namespace {

// File data moves in pieces that never cross a block, through segkmap windows for reads and fbufs
// for the rest. Writers fill a block first and then raise the size under inode.lock, which is not
// held while data is copied. Whatever lies between the size and the end of its block must be
// zeroed before the size grows past it, which is clear_tail's work. When a write or append fails,
// discard_from cuts the file back to its recorded size.
size_t left_in_block(u_offset_t offset) { return BLOCK_SIZE - offset % BLOCK_SIZE; }

int provide_block_at(Inode& inode, u_offset_t offset, cred_t* cr) {
  MutexGuard guard{inode.lock};
  return provide_block(inode, offset / BLOCK_SIZE, cr);
}

void extend_to(Inode& inode, u_offset_t end) {
  MutexGuard guard{inode.lock};
  inode.size = max(inode.size, end);
  inode.dirty = true;
}

// Beyond the end, the last block may hold what was cut off, or what someone stored through a mapping.
int clear_tail(Inode& inode, u_offset_t end) {
  if (is_aligned(end, BLOCK_SIZE)) return 0;
  BlockNumber block;
  MutexGuard guard{inode.lock};
  // Block 0 is a hole, which has nothing to clear, so this returns success.
  if (int error = find_block(inode, end / BLOCK_SIZE, &block); error != 0 || block == 0) return error;
  // Dropped before fbread, which may have to wait for the disk.
  guard.unlock();

  fbuf* tail;
  if (int error = fbread(&inode.vnode, end, left_in_block(end), S_WRITE, &tail)) return error;
  // With blocks of 4096 bytes and an end of 5000, this clears the 3192 bytes from 5000 to 8191.
  memset(tail->fb_addr, 0, tail->fb_count);
  return fbdwrite(tail);
}

// Writes within one block. A block beyond the end is not read, and its page stays locked until the size covers it.
int write_piece(Inode& inode, size_t length, uio_t* uio, cred_t* cr) {
  const offset_t offset = uio->_uio_offset;
  const u_offset_t start = round_down(offset, BLOCK_SIZE);
  fbuf* piece;
  // A block that starts inside the file is read first, since the piece may cover only part of it.
  // A new one is given its disk block and zeroed, so the bytes around the piece read as zeros.
  if (start < inode.size) {
    if (int error = fbread(&inode.vnode, start, BLOCK_SIZE, S_WRITE, &piece)) return error;
  } else {
    if (int error = provide_block_at(inode, start, cr)) return error;
    fbzero(&inode.vnode, start, BLOCK_SIZE, &piece);
  }
  const int error = uiomove(piece->fb_addr + (offset - start), length, UIO_WRITE, uio);
  // The offset is tested, not the error: a copy that fails midway has still moved some bytes, and
  // the size must take them in.
  if (uio->_uio_offset != offset) extend_to(inode, uio->_uio_offset);
  fbdwrite(piece);
  return error;
}

void note_write(Inode& inode, cred_t* cr) {
  MutexGuard guard{inode.lock};
  inode.owner.note_write(cr);
  touch(inode, AttrMask::modify_time | AttrMask::change_time);
}

}  // namespace

int read(vnode_t* vp, uio_t* uio, FileFlags, cred_t*) {
  Inode& inode = inode_of(vp);
  if (int error = admit_read(vp, inode.owner.mode, uio)) return error;

  while (uio->uio_resid > 0 && static_cast<u_offset_t>(uio->_uio_offset) < inode.size) {
    const u_offset_t offset = uio->_uio_offset;
    // With blocks of 4096 bytes and a size of 10000, a request for 5000 bytes at 8192 is cut to
    // 4096 by the block and then to 1808 by the end of the file.
    const size_t length = min<u_offset_t>(min<size_t>(left_in_block(offset), uio->uio_resid), inode.size - offset);
    caddr_t const window = segmap_getmapflt(segkmap, vp, offset, length, true, S_READ);
    // The window starts at a multiple of MAXBSIZE, so the offset within it has to be added.
    const int error = uiomove(window + offset % MAXBSIZE, length, UIO_READ, uio);
    segmap_release(segkmap, window, SegmapFlags::none);
    if (error != 0) return error;
  }
  MutexGuard guard{inode.lock};
  touch(inode, AttrMask::access_time);
  return 0;
}

int write(vnode_t* vp, uio_t* uio, FileFlags io, cred_t* cr) {
  Inode& inode = inode_of(vp);
  size_t length;
  if (int error = admit_write(vp, inode.owner.mode, uio, io, inode.size, inode.volume->largest_file, &length))
    return error;

  const offset_t start = uio->_uio_offset;
  const offset_t end = start + length;
  // Starting past the end brings the rest of the old last block into the file, where it must read
  // as zeros.
  int error = static_cast<u_offset_t>(start) > inode.size ? clear_tail(inode, inode.size) : 0;
  while (error == 0 && uio->_uio_offset < end) {
    error = write_piece(inode, min<u_offset_t>(left_in_block(uio->_uio_offset), end - uio->_uio_offset), uio, cr);
  }
  if (error != 0) discard_from(inode, inode.size);  // a block, or part of a piece, may have arrived beyond the end
  // Covers both a failure before any byte was taken and a write of no bytes; neither changes the
  // times.
  if (uio->_uio_offset == start) return error;

  note_write(inode, cr);
  if (error == ENOSPC) error = 0;  // the next write will say so
  if (has(io, FileFlags::sync | FileFlags::data_sync)) note_error(error, flush_file(vp, io, cr));
  return error;
}

// Cached pages go before their blocks are freed, or a late write-back could land in a block that
// has a new owner. With 4096-byte blocks and a size of 5000, pages from 8192 and blocks from index
// 2 go. A failure to clear the tail does not stop the rest, but is the error returned.
int discard_from(Inode& inode, u_offset_t size) {
  const int error = clear_tail(inode, size);
  const u_offset_t end = round_up(size, BLOCK_SIZE);
  pvn_vplist_dirty(&inode.vnode, end, nullptr, BufFlags::invalidate | BufFlags::truncate, kcred);
  MutexGuard guard{inode.lock};
  // A short link keeps its text where the block pointers would be, and that must not be taken for
  // block numbers.
  const int free_error = has_pointers(inode) ? free_blocks_from(inode, end / BLOCK_SIZE) : 0;
  return error != 0 ? error : free_error;
}

int resize(Inode& inode, u_offset_t size, cred_t* cr) {
  const u_offset_t largest = inode.volume->largest_file;
  if (int error = admit_resize(&inode.vnode, inode.owner.mode, inode.size, size, largest)) return error;
  const u_offset_t old_size = inode.size;
  // Done before anything changes, so a failure here leaves the file as it was.
  if (int error = size > old_size ? clear_tail(inode, old_size) : 0) return error;
  {
    MutexGuard guard{inode.lock};
    // Lowered before the contents are discarded, so new reads already stop at the new end.
    inode.size = size;
  }
  note_write(inode, cr);
  return size < old_size ? discard_from(inode, size) : 0;
}

// For directories and links, whose size is a whole number of blocks until now.
int append_block(Inode& inode, const void* data, size_t length, u_offset_t new_size, cred_t* cr) {
  if (int error = provide_block_at(inode, inode.size, cr)) {
    discard_from(inode, inode.size);
    return error;
  }
  fbuf* block;
  // Zeroes the whole block, so what follows the data is clean; the length must not exceed
  // BLOCK_SIZE.
  fbzero(&inode.vnode, inode.size, BLOCK_SIZE, &block);
  memcpy(block->fb_addr, data, length);
  extend_to(inode, new_size);
  return fbdwrite(block);
}

int read_link(vnode_t* vp, uio_t* uio, cred_t*) {
  Inode& inode = inode_of(vp);
  if (vp->v_type != VLNK) return EINVAL;
  if (!has_pointers(inode)) return uiomove(inode.disk.pointers, inode.size, UIO_READ, uio);

  fbuf* text;
  if (int error = fbread(vp, 0, inode.size, S_READ, &text)) return error;
  const int error = uiomove(text->fb_addr, text->fb_count, UIO_READ, uio);
  fbrelse(text, S_READ);
  return error;
}

}  // namespace ext2
