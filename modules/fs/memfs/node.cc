// A node's attributes, and the table of its operations.
#include <kplt/time.h>

#include "memfs.h"

namespace memfs {
namespace {

constexpr uint32_t SECTORS_PER_PAGE = PAGESIZE / 512;

// What an AttributeChange may change.
[[gnu::always_inline]] inline void copy_changing_attributes(const Node& node, vattr_t* result) {
  result->va_mode = node.owner.mode;
  result->va_uid = node.owner.uid;
  result->va_gid = node.owner.gid;
  result->va_size = node.size;
  result->va_atime = node.accessed;
  result->va_mtime = node.modified;
  result->va_ctime = node.changed;
  result->va_nblocks = max<uint32_t>(node.kept_pages, btopr(node.origin_size)) * SECTORS_PER_PAGE;
}

// The size alone is all that an open asks, to see that the opener's offsets reach the end of the file.
[[gnu::always_inline]] inline void copy_attributes(const Node& node, const vnode_t* vp, vattr_t* result) {
  if (result->va_mask == AttrMask::size) {
    result->va_size = node.size;
    return;
  }
  copy_changing_attributes(node, result);
  result->va_type = vp->v_type;
  result->va_fsid = vp->v_vfsp->vfs_dev;
  result->va_nodeid = node.id;
  result->va_nlink = read_once(node.links);
  result->va_rdev = vp->v_rdev;
  result->va_blksize = PAGESIZE;
  result->va_vcode = 0;
}

// A change was under way while get_attributes copied them.
[[gnu::noinline]] int copy_attributes_locked(vnode_t* vp, vattr_t* result) {
  Node& node = node_of(vp);
  MutexGuard guard{node.lock};
  copy_attributes(node, vp, result);
  return 0;
}

// Copies the attributes as they stand between two changes, without the lock unless a change was under way. Leaf code:
// that case goes on by a tail call, which copies them again under the lock. Every stat and every open comes here.
int get_attributes(vnode_t* vp, vattr_t* result, AttrFlags, cred_t*) {
  const Node& node = node_of(vp);
  const uint32_t before = read_once(node.generation);
  membar_consumer();
  copy_attributes(node, vp, result);
  membar_consumer();
  if (before % 2 != 0 || read_once(node.generation) != before) [[unlikely]]
    return copy_attributes_locked(vp, result);
  return 0;
}

int check_access(vnode_t* vp, Access wanted, int, cred_t* cr) { return node_of(vp).owner.check_access(vp, wanted, cr); }

int set_attributes(vnode_t* vp, vattr_t* wanted, AttrFlags flags, cred_t* cr) {
  Node& node = node_of(vp);
  if (has(wanted->va_mask, UNSETTABLE_ATTRIBUTES)) return EINVAL;
  if (has(wanted->va_mask, AttrMask::size) && !vn_is_special(vp)) {
    if (int error = check_access(vp, Access::write, 0, cr)) return error;
    WriteGuard guard{node.io_lock};
    if (int error = resize(node, wanted->va_size, cr)) return error;
  }

  AttributeChange change{node};
  if (int error = node.owner.change(vp, *wanted, flags, cr)) return error;
  // Times that are not the caller's choice are "now", which is memfs's own, else a later change could stamp earlier.
  const timespec now = time_now();
  const bool chosen = has(flags, AttrFlags::explicit_times);
  if (has(wanted->va_mask, AttrMask::access_time)) node.accessed = chosen ? wanted->va_atime : now;
  if (has(wanted->va_mask, AttrMask::modify_time)) node.modified = chosen ? wanted->va_mtime : now;
  node.changed = now;
  return 0;
}

int free_space(vnode_t* vp, FcntlCommand command, flock64_t* range, FileFlags, offset_t offset, cred_t* cr) {
  u_offset_t size;
  if (int error = size_for_space_request(vp, command, range, offset, &size)) return error;
  WriteGuard guard{node_of(vp).io_lock};
  return resize(node_of(vp), size, cr);
}

int read_link(vnode_t* vp, uio_t* uio, cred_t*) {
  const Node& node = node_of(vp);
  return vp->v_type == VLNK ? uiomove(const_cast<char*>(node.origin), node.origin_size, UIO_READ, uio) : EINVAL;
}

void lock_contents(vnode_t* vp, VnodeLock mode) {
  rw_enter(&node_of(vp).io_lock, mode == VnodeLock::writer ? RwMode::writer : RwMode::reader);
}

void unlock_contents(vnode_t* vp, VnodeLock) { rw_exit(&node_of(vp).io_lock); }

// There is nowhere to write to.
int flush_file(vnode_t*, FileFlags, cred_t*) { return 0; }
int put_pages(vnode_t*, u_offset_t, size_t, BufFlags, cred_t*) { return 0; }

}  // namespace

// The clock is read again under the lock, so that the stamp never goes back.
void stamp_access(Node& node) {
  AttributeChange change{node};
  gethrestime_lasttick(&node.accessed);
}

const vnodeops node_ops{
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
    .vop_inactive = free_node,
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
    .vop_dispose = dispose,
    .vop_shrlock = fs_shrlock,
};

}  // namespace memfs
