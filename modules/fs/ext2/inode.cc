// Inodes in memory: the table of them, their attributes, and their way to and from the disk.
//
// An inode with links stays in the table, pages and all, until room is wanted. One without goes at its last release.
#include <devices/devno.h>
#include <kplt/time.h>
#include <vm/pvn.h>

#include "ext2.h"

extern "C" {
// The limit is soft: make_room starts evicting once the table has more than this, and inodes in
// use stay however many there are.
uint32_t ext2_cached_inodes = 1024;  // for each volume, beyond which idle ones are evicted
}

namespace ext2 {
namespace {

constexpr AttrMask ALL_TIMES = AttrMask::access_time | AttrMask::modify_time | AttrMask::change_time;

// A device number on disk: the minor's low byte, the major above it, and the minor's other bits above that.
constexpr int MINOR_LOW_BITS = 8;
constexpr uint32_t MINOR_LOW = (1U << MINOR_LOW_BITS) - 1;
constexpr int MAJOR_SHIFT = MINOR_LOW_BITS;
constexpr int MAJOR_BITS = 12;
constexpr major_t MAJOR_MAX = (1U << MAJOR_BITS) - 1;
// This leaves 12 of the 32 bits for the minor's upper part. Major 8 with minor 300 (0x12c) becomes
// 0x2c | 0x800 | 0x100000 = 0x10082c.
constexpr int MINOR_HIGH_SHIFT = MAJOR_SHIFT + MAJOR_BITS;

// The buffer that holds an inode's slot.
class Slot : public Buffer {
 public:
  // Numbers start at 1, hence the subtraction; the number must be from 1 to the volume's count, or
  // the group index is out of range. With 8192 inodes of 256 bytes to a group, number 8210 is
  // index 17 of group 1: byte 4352 of its table, so block 1 of that table at offset 256.
  Slot(Volume& volume, InodeNumber number)
      : Buffer{volume, volume.groups[(number - 1) / volume.super.inodes_per_group].inode_table +
                           offset_of(volume, number) / BLOCK_SIZE},
        offset_{offset_of(volume, number) % BLOCK_SIZE} {}

  // Valid only once error() has given 0. A slot can be longer than a DiskInode, and assigning
  // through this leaves the bytes beyond it as they were.
  DiskInode& operator*() const { return *as<DiskInode>(offset_); }

 private:
  static size_t offset_of(const Volume& volume, InodeNumber number) {
    return (number - 1) % volume.super.inodes_per_group * volume.super.inode_size;
  }

  size_t offset_;
};

// A device number is in the first pointer if both halves fit a byte, else in the second.
dev_t device_of(const DiskInode& disk) {
  // The first pointer wins whenever it is not 0, so a writer must leave it 0 to have the second
  // one used.
  const uint32_t code = disk.pointers[0] != 0 ? disk.pointers[0] & UINT16_MAX : disk.pointers[1];
  const minor_t minor = (code & MINOR_LOW) | (code >> MINOR_HIGH_SHIFT) << MINOR_LOW_BITS;
  return makedevice((code >> MAJOR_SHIFT) & MAJOR_MAX, minor);
}

void set_device(DiskInode& disk, dev_t device) {
  const minor_t minor = getminor(device);
  const uint32_t code =
      (minor & MINOR_LOW) | getmajor(device) << MAJOR_SHIFT | (minor >> MINOR_LOW_BITS) << MINOR_HIGH_SHIFT;
  // The other pointer is not cleared here. make_inode passes a zeroed DiskInode, which device_of
  // depends on when the code is in the second pointer.
  disk.pointers[code <= UINT16_MAX ? 0 : 1] = code;
}

// `disk` is filled in. Null when it makes no sense.
Inode* construct(Volume& volume, InodeNumber number, const DiskInode& disk) {
  const vtype type = vtype_of_mode(disk.mode);
  // The upper half of the size counts for regular files only; for other types it is ignored.
  const u_offset_t size = disk.size_low | (type == VREG ? u_offset_t{disk.size_high} << 32 : 0);
  if (type == VNON || size > volume.largest_file) return nullptr;
  // Directories must be whole blocks, because they are scanned a block at a time, and a link's
  // text may fill one block at most.
  if (type == VDIR ? size % BLOCK_SIZE != 0 : type == VLNK && size > BLOCK_SIZE) return nullptr;

  Inode& inode = *kmem_new<Inode>();
  inode.context = &volume.context;
  inode.volume = &volume;
  inode.number = number;
  inode.disk = disk;
  inode.owner = {disk.mode & MODE_SETTABLE, static_cast<uid_t>(disk.uid_low | uint32_t{disk.uid_high} << 16),
                 static_cast<gid_t>(disk.gid_low | uint32_t{disk.gid_high} << 16)};
  inode.size = size;
  inode.links = disk.links;
  inode.vnode.v_flag = VnodeFlags::no_swap | (number == ROOT_INODE ? VnodeFlags::root : VnodeFlags::none);
  // This one hold has no owner yet. get_inode leaves it to the table and takes another for its
  // caller, while make_inode, whose inode has no links, gives this one to the caller.
  inode.vnode.v_count = 1;
  inode.vnode.v_op = &inode_ops;
  inode.vnode.v_vfsp = volume.vfs;
  inode.vnode.v_type = type;
  inode.vnode.v_rdev = type == VBLK || type == VCHR ? device_of(disk) : 0;
  inode.vnode.v_data = &inode;
  return &inode;
}

// IDs are split into 16-bit halves, the low one cut off by the assignment: 70000 is stored as 4464
// and 1.
void set_owner(DiskInode& disk, vtype type, const Ownership& owner) {
  disk.mode = mode_of_vtype(type) | owner.mode;
  disk.uid_low = owner.uid;
  disk.uid_high = owner.uid >> 16;
  disk.gid_low = owner.gid;
  disk.gid_high = owner.gid >> 16;
}

// This changes only the cached block; flush_buffers brings it to the disk. If the block cannot be
// read, the inode stays dirty and a later flush tries again. Holding the lock from the test of
// `dirty` to its clearing keeps a change made meanwhile from being lost.
int store(Inode& inode) {
  MutexGuard guard{inode.lock};
  if (!inode.dirty) return 0;
  Slot slot{*inode.volume, inode.number};
  if (int error = slot.error()) return error;

  set_owner(inode.disk, inode.vnode.v_type, inode.owner);
  inode.disk.size_low = inode.size;
  inode.disk.size_high = inode.size >> 32;
  inode.disk.links = inode.links;
  *slot = inode.disk;
  slot.mark_changed();
  inode.dirty = false;
  return 0;
}

// The inode with that number or, failing that, null and the place for it. table_lock is held.
Inode* find(Volume& volume, InodeNumber number, avl_index_t* where) {
  // The key is a whole Inode because the comparison takes two of them, but only its number is
  // looked at. `where` is good for an insertion only while table_lock stays held and the tree is
  // unchanged.
  Inode key;
  key.number = number;
  return static_cast<Inode*>(avl_find(&volume.inodes, &key, where));
}

// Holds the next inode with links after `number`, and moves that on. One without links may be on its way out.
VnodeRef hold_next(Volume& volume, InodeNumber& number) {
  MutexGuard guard{volume.table_lock};
  for (;;) {
    avl_index_t where;
    // The search by number, not by a remembered node, lets the caller drop the lock between calls
    // even if the last inode is gone by then.
    Inode* next = find(volume, number + 1, &where);
    if (next == nullptr) next = static_cast<Inode*>(avl_nearest(&volume.inodes, where, AVL_LARGER));
    if (next == nullptr) return {};
    number = next->number;
    // add_links changes the link count and the table's hold together under v_lock. So links seen
    // here mean that the table still has its hold, and the count can be raised from at least 1.
    MutexGuard count_guard{next->vnode.v_lock};
    if (read_once(next->links) == 0) continue;
    next->vnode.v_count++;
    return VnodeRef::adopt(&next->vnode);
  }
}

// An inode whose data cannot be written stays, for another try.
void evict(VnodeRef vp) {
  Inode& inode = inode_of(vp.get());
  const auto is_idle = [&] {
    return read_once(vp->v_count) == 2 && read_once(inode.links) != 0;
  };  // ours, and the table's
  // The writing is done before table_lock is taken, which comes late in the lock order. So the
  // inode may be used or changed again meanwhile, and everything is tested once more below.
  if (!is_idle() || put_pages(vp.get(), 0, 0, BufFlags::invalidate, kcred) != 0 || store(inode) != 0) return;

  MutexGuard guard{inode.volume->table_lock};
  MutexGuard count_guard{vp->v_lock};
  // With both locks held and only two holds left, nobody can find the inode to take a third. On
  // any return before the removal, the guards unlock before the parameter `vp` drops its hold; if
  // that was the last one, release_inode needs table_lock.
  if (!is_idle() || vp->v_pages != nullptr || inode.dirty) return;
  // The lock is part of the inode, so it must be let go before the memory is freed.
  count_guard.unlock();
  avl_remove(&inode.volume->inodes, &inode);
  // `vp` gives up its hold here, or its destructor would release a vnode that no longer exists.
  vp.hand_over();
  kmem_delete(&inode);
}

// Whatever cannot be freed for an error is left to the checker.
void release_inode(vnode_t* vp, cred_t*) {
  Inode& inode = inode_of(vp);
  Volume& volume = *inode.volume;
  pvn_vplist_dirty(vp, 0, nullptr, BufFlags::invalidate | BufFlags::truncate, kcred);  // they could lead to it
  // Somebody may have got a hold through the pages while these were being dropped; the inode is
  // then left to whoever releases it last.
  if (!vn_is_last_hold(vp)) return;

  const int error = discard_from(inode, 0);
  inode.size = 0;
  // The result is larger than any inode number even if the clock is not set: with 1000 inodes and
  // a time of 0 it is 1001.
  inode.disk.deleted = max(static_cast<uint32_t>(gethrestime_sec()), volume.super.inodes + 1);  // else a list's link
  inode.dirty = true;
  // The number is given back only if the blocks were freed and the slot was updated. Otherwise it
  // stays taken, so that no new file gets a slot that may still refer to old blocks.
  const bool freed = store(inode) == 0 && error == 0;

  // Under the lock, so that the number is not given out while it is still in the table, and the volume stays.
  MutexGuard guard{volume.table_lock};
  if (freed) free_inode_number(volume, inode.number, is_directory(inode));
  avl_remove(&volume.inodes, &inode);
  kmem_delete(&inode);
}

int get_attributes(vnode_t* vp, vattr_t* result, AttrFlags, cred_t*) {
  Inode& inode = inode_of(vp);
  const auto time_of = [](uint32_t seconds) { return timespec{static_cast<time_t>(seconds), 0}; };
  // The lock makes the size, links, owner and times belong to one moment. Note the units:
  // va_blksize is in bytes, while the count of blocks is in sectors of 512.
  MutexGuard guard{inode.lock};
  *result = {.va_mask = result->va_mask,
             .va_type = vp->v_type,
             .va_mode = inode.owner.mode,
             .va_uid = inode.owner.uid,
             .va_gid = inode.owner.gid,
             .va_fsid = inode.volume->dev,
             .va_nodeid = inode.number,
             .va_nlink = inode.links,
             .va_size = inode.size,
             .va_atime = time_of(inode.disk.accessed),
             .va_mtime = time_of(inode.disk.modified),
             .va_ctime = time_of(inode.disk.changed),
             .va_rdev = vp->v_rdev,
             .va_blksize = BLOCK_SIZE,
             .va_nblocks = inode.disk.sectors};
  return 0;
}

int check_access(vnode_t* vp, Access wanted, int, cred_t* cr) {
  return inode_of(vp).owner.check_access(vp, wanted, cr);
}

int set_attributes(vnode_t* vp, vattr_t* wanted, AttrFlags flags, cred_t* cr) {
  Inode& inode = inode_of(vp);
  if (has(wanted->va_mask, UNSETTABLE_ATTRIBUTES)) return EINVAL;
  // Setting just the size of a special file succeeds and does nothing, even on a read-only volume,
  // as this comes before the test for that.
  if (wanted->va_mask == AttrMask::size && vn_is_special(vp)) return 0;
  if (!inode.volume->writable) return EROFS;
  if (has(wanted->va_mask, AttrMask::size)) {
    if (int error = check_access(vp, Access::write, 0, cr)) return error;
    // resize needs io_lock as writer. The guard ends with this block, before the inode's lock is
    // taken for the other attributes.
    WriteGuard guard{inode.io_lock};
    if (int error = resize(inode, wanted->va_size, cr)) return error;
  }

  MutexGuard guard{inode.lock};
  if (int error = inode.owner.change(vp, *wanted, flags, cr)) return error;
  if (has(wanted->va_mask, AttrMask::access_time)) inode.disk.accessed = wanted->va_atime.tv_sec;
  if (has(wanted->va_mask, AttrMask::modify_time)) inode.disk.modified = wanted->va_mtime.tv_sec;
  // Besides the change time, this sets `dirty`, without which the new owner, mode and times would
  // not be stored.
  touch(inode, AttrMask::change_time);
  return 0;
}

int free_space(vnode_t* vp, FcntlCommand command, flock64_t* range, FileFlags, offset_t offset, cred_t* cr) {
  u_offset_t size;
  if (int error = size_for_space_request(vp, command, range, offset, &size)) return error;
  // Taken here since resize expects its caller to hold it.
  WriteGuard guard{inode_of(vp).io_lock};
  return resize(inode_of(vp), size, cr);
}

void lock_contents(vnode_t* vp, VnodeLock mode) {
  rw_enter(&inode_of(vp).io_lock, mode == VnodeLock::writer ? RwMode::writer : RwMode::reader);
}

void unlock_contents(vnode_t* vp, VnodeLock) { rw_exit(&inode_of(vp).io_lock); }

// Must be called without table_lock, which the eviction takes itself. Going down to three
// quarters, 768 for a limit of 1024, means that not every new inode after that starts another
// round.
void make_room(Volume& volume) {
  if (avl_numnodes(&volume.inodes) > ext2_cached_inodes) evict_inodes(volume, ext2_cached_inodes * 3 / 4);
}

}  // namespace

void start_inode_table(Volume& volume) {
  avl_create(&volume.inodes, compare_by<Inode, &Inode::number>, sizeof(Inode), offsetof(Inode, in_table));
}

// The pointers take 15 * 4 = 60 bytes. A link's text of up to 59 bytes is kept in their place, and
// one of 60 or more has a block.
bool has_pointers(const Inode& inode) {
  const vtype type = inode.vnode.v_type;
  return type == VREG || type == VDIR || (type == VLNK && inode.size >= sizeof inode.disk.pointers);
}

// On a read-only volume nothing becomes dirty, so reading there leaves no times to be stored.
void touch(Inode& inode, AttrMask times) {
  if (!inode.volume->writable) return;
  const time_t now = gethrestime_sec();
  if (has(times, AttrMask::access_time)) inode.disk.accessed = now;
  if (has(times, AttrMask::modify_time)) inode.disk.modified = now;
  if (has(times, AttrMask::change_time)) inode.disk.changed = now;
  inode.dirty = true;
}

void add_links(Inode& inode, int count) {
  MutexGuard guard{inode.lock};
  MutexGuard count_guard{inode.vnode.v_lock};
  // Taking links from an inode that has none would wrap the unsigned count.
  if (inode.links == 0 && count <= 0) return;
  const uint32_t before = std::exchange(inode.links, inode.links + count);
  // The table's hold comes and goes with the first and last link: 0 to 1 adds a hold, 1 to 0 drops
  // it, and 1 to 2 changes nothing. The drop does not go through a release, so the caller's own
  // hold is what keeps the count above 0 here.
  inode.vnode.v_count += (inode.links != 0) - (before != 0);
  count_guard.unlock();
  touch(inode, AttrMask::change_time);
}

int get_inode(Volume& volume, InodeNumber number, VnodeRef& result) {
  // Numbers below first_inode are reserved, apart from the root; a number of 0 is refused here
  // too.
  if (number != ROOT_INODE && number < volume.super.first_inode) return EIO;
  avl_index_t where;
  // Held across the read from disk, so that two callers asking for the same number cannot both
  // construct it.
  MutexGuard guard{volume.table_lock};
  Inode* inode = find(volume, number, &where);
  const bool is_new = inode == nullptr;
  if (is_new) {
    const Slot slot{volume, number};
    if (int error = slot.error()) return error;
    if ((*slot).links == 0 || (inode = construct(volume, number, *slot)) == nullptr) return EIO;
    avl_insert(&volume.inodes, inode, where);
  }
  // An inode still in use after its last link was removed remains in the table, but can no longer
  // be reached by number.
  if (inode->links == 0) return EIO;
  // The hold is taken before the lock is dropped, or the inode could be evicted in between.
  auto held = VnodeRef::share(&inode->vnode);
  guard.unlock();

  // Assigning may release what `result` held before, and a last release takes table_lock, so this
  // waits until the lock is free.
  result = std::move(held);
  if (is_new) make_room(volume);
  return 0;
}

int make_inode(Inode& directory, const vattr_t& wanted, cred_t* cr, VnodeRef& result) {
  Volume& volume = *directory.volume;
  DiskInode disk{};
  set_owner(disk, wanted.va_type, Ownership::for_new_file(directory.owner, wanted, cr));
  if (has(wanted.va_mask, AttrMask::device)) {
    if (getmajor(wanted.va_rdev) > MAJOR_MAX) return EINVAL;
    set_device(disk, wanted.va_rdev);
  }
  make_room(volume);

  InodeNumber number;
  avl_index_t where;
  MutexGuard guard{volume.table_lock};
  if (int error = allocate_inode_number(volume, directory.number, wanted.va_type == VDIR, &number)) return error;
  Slot slot{volume, number};
  // The bitmap said that the number was free; a slot with links or an inode in the table
  // contradicts it, and the number is not used.
  if (slot.error() != 0 || (*slot).links != 0 || find(volume, number, &where) != nullptr) return EIO;
  // The whole slot is cleared, including what lies beyond DiskInode, so nothing of an earlier
  // inode is left. The new contents follow when store runs.
  memset(&*slot, 0, volume.super.inode_size);
  slot.mark_changed();

  Inode* const inode = construct(volume, number, disk);
  touch(*inode, ALL_TIMES);
  avl_insert(&volume.inodes, inode, where);
  // The caller gets the only hold, as an inode without links has none from the table. If it is
  // dropped before add_links gives a link, release_inode frees the inode and its number again.
  result = VnodeRef::adopt(&inode->vnode);
  return 0;
}

// Goes once round the table, from where the last eviction stopped.
void evict_inodes(Volume& volume, size_t keep) {
  InodeNumber number = read_once(volume.last_evicted);
  // One try more than there are inodes allows for the step that goes back to the start. The limit
  // on tries ends the loop when the inodes left are in use or cannot be written.
  for (size_t tries = avl_numnodes(&volume.inodes) + 1; tries != 0 && avl_numnodes(&volume.inodes) > keep; tries--) {
    if (VnodeRef vp = hold_next(volume, number)) {
      evict(std::move(vp));
    } else {
      number = 0;
    }
  }
  // This is only a hint of where to go on, so a value overwritten by another eviction does no
  // harm.
  write_once(volume.last_evicted, number);
}

// For the root, which the volume holds to the last.
void destroy_inode(Inode& inode) {
  pvn_vplist_dirty(&inode.vnode, 0, nullptr, BufFlags::invalidate | BufFlags::truncate, kcred);
  avl_remove(&inode.volume->inodes, &inode);
  kmem_delete(&inode);
}

int flush_volume(Volume& volume, Flush what) {
  if (!volume.writable) return 0;
  int first_error = 0;
  // One inode is held at a time, and table_lock is not held during the writing. An error is noted
  // but does not stop the round, so one bad inode does not keep the others from being stored.
  for (InodeNumber number = 0; const VnodeRef vp = hold_next(volume, number);) {
    // At the middle level this takes in long links as well as directories, since only regular
    // files are left out.
    if (what == Flush::everything || (what == Flush::directories && vp->v_type != VREG)) {
      note_error(first_error, put_pages(vp.get(), 0, 0, BufFlags::none, kcred));
    }
    note_error(first_error, store(inode_of(vp.get())));
  }
  // Must come last, because store has only changed cached blocks, and this waits until they are
  // written.
  note_error(first_error, flush_buffers(volume));
  return first_error;
}

// A file is safe only when its name is too, and it does not know where that is.
int flush_file(vnode_t* vp, FileFlags, cred_t* cr) {
  // The file's own pages need a call of their own, since the flush of directories below skips
  // those of regular files. Both steps run even if the first fails, and the first error is
  // returned.
  int first_error = put_pages(vp, 0, 0, BufFlags::none, cr);
  note_error(first_error, flush_volume(*inode_of(vp).volume, Flush::directories));
  return first_error;
}

// Inodes of every type share this table, so an operation meant for one type has to test for it, as
// read_directory does with ENOTDIR.
const vnodeops inode_ops{
    .vop_open = plain_open,
    .vop_close = plain_close,
    .vop_read = read,
    .vop_write = write,
    .vop_ioctl = plain_ioctl,
    .vop_getattr = get_attributes,
    .vop_setattr = set_attributes,
    .vop_access = check_access,
    .vop_lookup = lookup,
    .vop_create = create_file,
    .vop_remove = remove_file,
    .vop_link = make_link,
    .vop_rename = rename,
    .vop_mkdir = make_directory,
    .vop_rmdir = remove_directory,
    .vop_readdir = read_directory,
    .vop_symlink = make_symlink,
    .vop_readlink = read_link,
    .vop_fsync = flush_file,
    .vop_inactive = release_inode,
    .vop_rwlock = lock_contents,
    .vop_rwunlock = unlock_contents,
    .vop_seek = plain_seek,
    .vop_frlock = fs_frlock,
    .vop_space = free_space,
    .vop_getpage = get_pages,
    .vop_putpage = put_pages,
    .vop_map = plain_map,
    .vop_addmap = plain_count_map,
    .vop_delmap = plain_count_map,
    .vop_pathconf = plain_pathconf,
    .vop_shrlock = fs_shrlock,
};

}  // namespace ext2
