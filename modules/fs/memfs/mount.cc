// Mounts, the nodes and the space that they own, and the filling of the root from the boot archive.
//
// The option "size=N", with "k" or "m" after it or neither, limits one mount. All mounts together may take
// memfs_percent of memory.
#include <devices/devno.h>
#include <kplt/archive.h>
#include <kplt/memory.h>
#include <kplt/time.h>
#include <modules/linkage.h>
#include <os/lib/misc.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>

#include "memfs.h"

extern "C" {
int memfs_percent = 50;
}

namespace memfs {
namespace {

constexpr const char* TYPE_NAME = "memfs";
constexpr mode_t ROOT_MODE = 0755;

int type_index;
major_t device_major;

kmutex_t usage_lock;
size_t used_by_all;
minor_t last_minor;

Mount& mount_of(const vfs_t* vfsp) { return *static_cast<Mount*>(vfsp->vfs_data); }

// usage_lock is held.
size_t room_in(const Mount& mount) {
  const size_t limit_of_all = ptob(physmem / 100 * memfs_percent);
  return min(mount.limit - min(mount.used, mount.limit), limit_of_all - min(used_by_all, limit_of_all));
}

// usage_lock is held.
bool take_room(Mount& mount, size_t bytes) {
  if (bytes > room_in(mount)) return false;
  mount.used += bytes;
  used_by_all += bytes;
  return true;
}

// usage_lock is held.
void give_back_room(Mount& mount, size_t bytes) {
  mount.used -= bytes;
  used_by_all -= bytes;
}

int read_size_option(const vfs_t* vfsp, size_t* limit) {
  const char* text = nullptr;
  if (!vfs_optionisset(&vfsp->vfs_mntopts, "size", &text)) return 0;
  if (text == nullptr || !is_digit(*text)) return EINVAL;

  uint64_t size = 0;
  for (; is_digit(*text); text++) size = min<uint64_t>(size * 10 + (*text - '0'), SIZE_MAX);
  if (*text == 'k' || *text == 'm') size <<= *text++ == 'k' ? 10 : 20;
  *limit = min<uint64_t>(size, SIZE_MAX);
  return *text == '\0' ? 0 : EINVAL;
}

dev_t unused_device() {
  for (;;) {
    MutexGuard guard{usage_lock};
    const dev_t device = makedevice(device_major, ++last_minor);
    guard.unlock();
    if (!vfs_devismounted(device)) return device;
  }
}

int start_mount(vfs_t* vfsp, const Ownership& owner, size_t limit) {
  auto mount = KmemBuffer<Mount>::zeroed(1);
  mount->vfs = vfsp;
  mount->limit = limit;
  list_create(&mount->nodes, sizeof(Node), offsetof(Node, in_mount));

  VnodeRef top = make_node(*mount, VDIR, owner);
  if (!top) return ENOSPC;
  top->v_flag |= VnodeFlags::root;
  Node& root = node_of(top.hand_over());
  root.accessed = root.modified = root.changed = time_now();
  root.links = 2;
  root.parent = mount->root = &root;

  vfsp->vfs_data = mount.release();
  vfsp->vfs_fstype = type_index;
  vfsp->vfs_bsize = PAGESIZE;
  vfsp->vfs_dev = unused_device();
  vfsp->vfs_flag |= VfsFlags::no_truncation;
  vfs_make_fsid(&vfsp->vfs_fsid, vfsp->vfs_dev, type_index);
  return 0;
}

// A new mount's root looks like the directory that it covers.
int mount(vfs_t* vfsp, vnode_t* mount_point, mounta* request, cred_t* cr) {
  if (int error = check_mount(mount_point, request, cr)) return error;
  const bool remounting = has(vfsp->vfs_flag, VfsFlags::remounting);
  size_t limit = remounting ? mount_of(vfsp).limit : SIZE_MAX;
  if (int error = read_size_option(vfsp, &limit)) return error;
  if (remounting) {
    MutexGuard guard{usage_lock};
    mount_of(vfsp).limit = limit;
    return 0;
  }

  vattr_t covered{.va_mask = AttrMask::mode | AttrMask::uid | AttrMask::gid | AttrMask::links};
  if (int error = mount_point->v_op->vop_getattr(mount_point, &covered, AttrFlags::none, cr)) return error;
  if (covered.va_nlink == 0) return ENOENT;
  return start_mount(vfsp, {covered.va_mode, covered.va_uid, covered.va_gid}, limit);
}

// A hold on a directory becomes one on a name in it only under the directory's names_lock, so while every
// directory's is held, a mount that is idle stays idle. They are only tried: whoever holds one is at work in the mount.
// Once they are let go, no hold is left to trade.
bool is_busy(Mount& mount) {
  MutexGuard guard{usage_lock};
  const Node* taken_up_to = nullptr;
  for (Node& node : list_of<Node>(&mount.nodes)) {
    if (node.vnode.v_type == VDIR && !rw_tryenter(&node.names_lock, RwMode::writer)) {
      taken_up_to = &node;
      break;
    }
  }
  bool busy = taken_up_to != nullptr;
  for (Node& node : list_of<Node>(&mount.nodes)) {
    if (&node == taken_up_to) break;
    busy = busy || node.links == 0 || read_once(node.vnode.v_count) != 1;
    if (node.vnode.v_type == VDIR) rw_exit(&node.names_lock);
  }
  return busy;
}

int unmount(vfs_t* vfsp, MountFlags flags, cred_t* cr) {
  if (!suser(cr)) return EPERM;
  if (has(flags, MountFlags::force)) return ENOTSUP;
  Mount& mount = mount_of(vfsp);
  if (is_busy(mount)) return EBUSY;

  for (Node& node : list_of<Node>(&mount.nodes)) {
    if (node.vnode.v_type == VDIR) discard_entries(node);
    node.links = 0;
    vn_rele(&node.vnode);
  }
  ASSERT(mount.used == 0);
  return 0;
}

void free_mount(vfs_t* vfsp) { kmem_delete(&mount_of(vfsp)); }

int hold_root(vfs_t* vfsp, vnode_t** root) {
  *root = &mount_of(vfsp).root->vnode;
  vn_hold(*root);
  return 0;
}

int report(vfs_t* vfsp, struct statvfs64* status) {
  const Mount& mount = mount_of(vfsp);
  MutexGuard guard{usage_lock};
  const size_t room = room_in(mount);
  status->f_bsize = status->f_frsize = PAGESIZE;
  status->f_blocks = btop(mount.used + room);
  status->f_bfree = status->f_bavail = btop(room);
  status->f_ffree = status->f_favail = room / sizeof(Node);
  status->f_files = mount.node_count + status->f_ffree;
  status->f_fsid = vfsp->vfs_fsid.val[0];
  status->f_flag = vf_to_stf(vfsp->vfs_flag);
  status->f_namemax = MAXNAMELEN - 1;
  copy_string(status->f_basetype, TYPE_NAME, sizeof status->f_basetype);
  return 0;
}

// The archive lists every directory before what is in it. A file's data stays there until it is written. Nobody else
// can see the mount yet, so its names need no lock.
int add_from_archive(Mount& mount, const ArchiveEntry& entry) {
  Pathname path;
  char name[MAXNAMELEN];
  if (int error = pn_get(entry.path, UIO_SYSSPACE, &path)) return error;
  Node* directory = mount.root;
  for (;; pn_skipslash(&path)) {
    if (int error = pn_getcomponent(&path, name)) return error;
    if (path.pn_pathlen == 0) break;
    directory = find_entry(*directory, name);
    if (directory == nullptr || directory->vnode.v_type != VDIR) return ENOTDIR;
  }
  if (find_entry(*directory, name) != nullptr) return EEXIST;

  const VnodeRef vp = make_node(mount, vtype_of_mode(entry.mode), {entry.mode & MODE_SETTABLE, entry.uid, entry.gid});
  if (!vp) return ENOSPC;
  Node& node = node_of(vp.get());
  node.accessed = node.modified = {entry.mtime, 0};
  if (vp->v_type == VREG) {
    node.origin = entry.data;
    node.size = node.origin_size = entry.size;
  } else if (vp->v_type == VLNK) {
    if (int error = set_link_text(node, entry.data, strnlen(entry.data, entry.size))) return error;
  } else if (vp->v_type == VBLK || vp->v_type == VCHR) {
    vp->v_rdev = makedevice(entry.major, entry.minor);
  }
  return add_entry(*directory, name, node, time_now());
}

int mount_root(vfs_t* vfsp, RootAction why) {
  if (why != RootAction::mount) return 0;
  if (int error = start_mount(vfsp, {ROOT_MODE, 0, 0}, SIZE_MAX)) return error;
  for (ArchiveEntry entry{}; archive_next(&entry);) {
    if (int error = add_from_archive(mount_of(vfsp), entry)) {
      cmn_err(Severity::warning, "memfs: cannot make /%s: error %d", entry.path, error);
    }
  }
  return 0;
}

int start_type(vfssw_t*, int index) {
  type_index = index;
  device_major = getudev();
  return 0;
}

const vfsops mount_ops{
    .vfs_mount = mount,
    .vfs_unmount = unmount,
    .vfs_root = hold_root,
    .vfs_statvfs = report,
    .vfs_mountroot = mount_root,
    .vfs_freevfs = free_mount,
};

mntopt_t option_list[] = {GENERIC_MOUNT_OPTIONS, {.mo_name = "size", .mo_flags = OptionFlags::has_value}};
mntopts_t options{count_of(option_list), option_list};

vfssw_t type{TYPE_NAME, start_type, &mount_ops, FsTypeFlags::has_options | FsTypeFlags::remounts_read_only, &options};
modlfs linkage{&mod_fsops, "file system in memory", &type};

}  // namespace

bool charge(Mount& mount, size_t bytes) {
  MutexGuard guard{usage_lock};
  return take_room(mount, bytes);
}

void refund(Mount& mount, size_t bytes) {
  MutexGuard guard{usage_lock};
  give_back_room(mount, bytes);
}

// Its space and its place in the mount's list are taken in one hold of usage_lock. The node is whole before it joins
// the list, where an unmount may look at it; so it is made first, and goes again if there is no room for it.
VnodeRef make_node(Mount& mount, vtype kind, const Ownership& owner, size_t also) {
  Node& node = *kmem_new<Node>();
  node.vnode.v_flag = VnodeFlags::no_swap | VnodeFlags::swap_like;
  node.vnode.v_count = 1;
  node.vnode.v_op = &node_ops;
  node.vnode.v_vfsp = mount.vfs;
  node.vnode.v_type = kind;
  node.vnode.v_data = &node;
  node.mount = &mount;
  node.owner = owner;
  if (kind == VDIR) start_directory(node);

  MutexGuard guard{usage_lock};
  if (!take_room(mount, sizeof(Node) + also)) {
    guard.unlock();
    kmem_delete(&node);
    return {};
  }
  node.id = ++mount.last_id;
  mount.node_count++;
  list_insert_tail(&mount.nodes, &node);
  return VnodeRef::adopt(&node.vnode);
}

int set_link_text(Node& node, const char* text, size_t length) {
  if (length == 0) return 0;
  if (!charge(*node.mount, length)) return ENOSPC;
  node.origin = static_cast<char*>(memcpy(kmem_alloc(length, AllocFlags::sleep), text, length));
  node.size = node.origin_size = length;
  return 0;
}

// The node has no name, so only its pages could still lead to it: they go first.
void free_node(vnode_t* vp, cred_t*) {
  Node& node = node_of(vp);
  ASSERT(node.links == 0);
  discard_pages(node, 0);
  if (!vn_is_last_hold(vp)) return;

  const size_t text_size = vp->v_type == VLNK ? node.origin_size : 0;
  if (text_size != 0) kmem_free(const_cast<char*>(node.origin), text_size);
  free_index(node);
  {
    MutexGuard guard{usage_lock};
    give_back_room(*node.mount, sizeof(Node) + text_size);
    node.mount->node_count--;
    list_remove(&node.mount->nodes, &node);
  }
  kmem_delete(&node);
}

}  // namespace memfs

MODULE_LINKAGE(&memfs::linkage)
