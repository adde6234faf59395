// Mounting a disk, writing it back, and unmounting it. While it is mounted for writing, its superblock says that it is
// not clean.
#include <fs/dnlc.h>
#include <fs/specfs.h>
#include <kplt/time.h>
#include <modules/linkage.h>
#include <os/lib/string.h>

#include "ext2.h"

namespace ext2 {
namespace {

constexpr const char* TYPE_NAME = "ext2";
constexpr uint32_t BLOCKS_MAX = INT32_MAX / SECTORS_PER_BLOCK;
constexpr uint32_t GROUPS_MAX = 8192;
constexpr u_offset_t LARGE_FILE_MAX = u_offset_t{1} << 40;

int type_index;

krwlock_t volumes_lock;  // read while a volume is written back, which holds its inodes; written to add or remove one
list_t volumes;

Volume& volume_of(const vfs_t* vfsp) { return *static_cast<Volume*>(vfsp->vfs_data); }
FileFlags open_mode(const Volume& volume) {
  return FileFlags::read | (volume.writable ? FileFlags::write : FileFlags::none);
}

int open_device(Volume& volume, const mounta* request, cred_t* cr) {
  VnodeRef vp;
  const uio_seg space = has(request->flags, MountFlags::kernel_arguments) ? UIO_SYSSPACE : UIO_USERSPACE;
  if (int error = lookupname(request->spec, space, FOLLOW, nullptr, vp.out())) return error;
  if (vp->v_type != VBLK) return ENOTBLK;
  volume.dev = vp->v_rdev;
  if (vfs_devmounting(volume.dev, volume.vfs) || vfs_devismounted(volume.dev)) return EBUSY;

  // A vnode of its own, so that the file system that names the device is not kept busy.
  vnode_t* device = makespecvp(volume.dev, VBLK);
  const int error = has(common_specvp(device)->v_flag, VnodeFlags::swap)
                        ? EBUSY
                        : device->v_op->vop_open(&device, open_mode(volume), cr);
  vp.reset(device);
  if (error != 0) return error;
  volume.device = vp.hand_over();

  // What has been written through the device's own file must be on the disk before it is read round the cache.
  vnode_t* const common = common_specvp(volume.device);
  return common->v_op->vop_putpage(common, 0, 0, BufFlags::invalidate, cr);
}

bool is_supported(const Superblock& super) {
  return super.magic == Superblock::MAGIC && super.revision == Superblock::REVISION &&
         super.log_block_size == Superblock::LOG_OF_4_KB && super.compatible_features == 0 &&
         super.incompatible_features == 0 && (super.read_only_features & ~Superblock::LARGE_FILES) == 0;
}

bool is_sound(const Superblock& super, u_offset_t device_size) {
  const auto fits_a_bitmap = [](uint32_t count) { return count != 0 && count <= BITS_PER_BLOCK; };
  const uint32_t inode_size = super.inode_size;
  if (!fits_a_bitmap(super.blocks_per_group) || !fits_a_bitmap(super.inodes_per_group)) return false;
  if (inode_size < sizeof(DiskInode) || inode_size > BLOCK_SIZE || BLOCK_SIZE % inode_size != 0) return false;
  if (super.first_data_block != 0 || super.blocks > min<u_offset_t>(BLOCKS_MAX, device_size / BLOCK_SIZE)) return false;
  const uint32_t groups = div_round_up<uint32_t>(super.blocks, super.blocks_per_group);
  return groups != 0 && groups <= GROUPS_MAX && super.inodes == groups * super.inodes_per_group &&
         super.first_inode > ROOT_INODE && super.first_inode <= super.inodes;
}

// A group's bitmaps and inodes lie in it, in that order, after the table of groups.
bool is_sound(const Volume& volume, uint32_t index) {
  const Superblock& super = volume.super;
  const Group& group = volume.groups[index];
  const BlockNumber start = index * super.blocks_per_group;
  const BlockNumber end = min<BlockNumber>(start + super.blocks_per_group, super.blocks);
  const uint32_t table_blocks = div_round_up(volume.group_count * sizeof(Group), BLOCK_SIZE);
  const uint32_t inode_blocks = div_round_up(super.inodes_per_group * super.inode_size, BLOCK_SIZE);
  return group.block_bitmap >= start + GROUP_TABLE_BLOCK + table_blocks && group.inode_bitmap > group.block_bitmap &&
         group.inode_table > group.inode_bitmap && uint64_t{group.inode_table} + inode_blocks <= end;
}

int load(Volume& volume, BlockNumber block, size_t offset, void* data, size_t size) {
  const Buffer buffer{volume, block};
  if (buffer.error() == 0) memcpy(data, buffer.as<char>(offset), size);
  return buffer.error();
}

int read_layout(Volume& volume, cred_t* cr) {
  Superblock& super = volume.super;
  u_offset_t device_size;
  if (int error = vn_get_size(volume.device, &device_size, cr)) return error;
  if (int error = load(volume, 0, SUPERBLOCK_OFFSET, &super, sizeof super)) return error;
  if (!is_supported(super) || !is_sound(super, device_size)) return EINVAL;
  volume.largest_file = super.read_only_features != 0 ? LARGE_FILE_MAX : SMALL_OFFSET_MAX;
  volume.state_at_mount = super.state;

  volume.group_count = div_round_up<uint32_t>(super.blocks, super.blocks_per_group);
  volume.groups = kmem_new_array<Group>(volume.group_count);
  uint32_t free_blocks = 0;
  uint32_t free_inodes = 0;
  for (uint32_t index = 0; index < volume.group_count; index++) {
    const size_t at = index * sizeof(Group);
    Group& group = volume.groups[index];
    if (int error = load(volume, GROUP_TABLE_BLOCK + at / BLOCK_SIZE, at % BLOCK_SIZE, &group, sizeof group))
      return error;
    if (!is_sound(volume, index)) return EINVAL;
    free_blocks += group.free_blocks;
    free_inodes += group.free_inodes;
  }
  super.free_blocks = free_blocks;
  super.free_inodes = free_inodes;
  return 0;
}

int read_root(Volume& volume) {
  VnodeRef root;
  if (int error = get_inode(volume, ROOT_INODE, root)) return error;
  volume.context.vfs_root = root.hand_over();
  return volume.context.vfs_root->v_type == VDIR ? 0 : EINVAL;
}

int record_state(Volume& volume, uint16_t state) {
  if (!volume.writable) return 0;
  {
    MutexGuard guard{volume.space_lock};
    volume.super.state = state;
    volume.counts_changed = true;
  }
  return flush_buffers(volume);
}

int mark_in_use(Volume& volume) { return record_state(volume, volume.state_at_mount & ~Superblock::CLEAN); }

// Undoes as much of a mount as was done. What could not be written is given up.
void dismantle(Volume& volume, cred_t* cr) {
  if (vnode_t* device = volume.device) {
    bfinval(volume.dev, true);
    volume.counts_changed = false;
    flush_buffers(volume);  // finds nothing to write, and empties the record
    device->v_op->vop_close(device, open_mode(volume), 1, 0, cr);
    vn_rele(device);
  }
  if (volume.context.vfs_root != nullptr) destroy_inode(inode_of(volume.context.vfs_root));
  if (volume.groups != nullptr) kmem_delete_array(volume.groups, volume.group_count);
  kmem_delete(&volume);
}

int mount(vfs_t* vfsp, vnode_t* mount_point, mounta* request, cred_t* cr) {
  if (int error = check_mount(mount_point, request, cr)) return error;
  const bool writable =
      !has(request->flags, MountFlags::read_only) && !vfs_optionisset(&vfsp->vfs_mntopts, "ro", nullptr);
  if (has(vfsp->vfs_flag, VfsFlags::remounting)) return writable == volume_of(vfsp).writable ? 0 : ENOTSUP;

  Volume& volume = *kmem_new<Volume>();
  ScopeExit undo{[&] { dismantle(volume, cr); }};
  volume.vfs = vfsp;
  volume.writable = writable;
  start_inode_table(volume);
  start_dirty_blocks(volume);
  if (int error = open_device(volume, request, cr)) return error;
  if (int error = read_layout(volume, cr)) return error;
  if (int error = read_root(volume)) return error;
  volume.super.mount_time = gethrestime_sec();
  volume.super.mounts = volume.super.mounts + 1;
  if (int error = mark_in_use(volume)) return error;
  undo.dismiss();

  vfsp->vfs_data = &volume;
  vfsp->vfs_fstype = type_index;
  vfsp->vfs_bsize = BLOCK_SIZE;
  vfsp->vfs_dev = volume.dev;
  vfsp->vfs_flag |= VfsFlags::no_truncation;
  vfs_make_fsid(&vfsp->vfs_fsid, volume.dev, type_index);
  WriteGuard guard{volumes_lock};
  list_insert_tail(&volumes, &volume);
  return 0;
}

// Nothing is left but the root, with the table's hold and the volume's.
bool is_idle(Volume& volume) {
  MutexGuard guard{volume.table_lock};
  return avl_numnodes(&volume.inodes) == 1 && read_once(volume.context.vfs_root->v_count) == 2;
}

// A volume whose data cannot be written stays mounted.
int try_unmount(Volume& volume, cred_t* cr) {
  vfs_t* const vfsp = volume.vfs;
  WriteGuard list_guard{volumes_lock};
  WriteGuard guard{volume.tree_lock};

  dnlc_purge_vfsp(vfsp, 0);
  evict_inodes(volume, 1);
  const bool idle = is_idle(volume);  // if so, nothing can be changed from here on
  if (int error = flush_volume(volume, Flush::everything)) return error;
  if (!idle) return EBUSY;
  if (int error = record_state(volume, volume.state_at_mount)) {
    mark_in_use(volume);
    return error;
  }
  guard.unlock();
  list_remove(&volumes, &volume);
  dismantle(volume, cr);
  return 0;
}

// The flush daemon holds a file while it writes a page of it, and if the file is unlinked meanwhile, the daemon's
// release is the one that frees it. After a flush it finds nothing of an idle volume to write, so once the pass in
// progress is over, whatever still keeps the volume busy is someone's use of it.
int unmount(vfs_t* vfsp, MountFlags flags, cred_t* cr) {
  if (!suser(cr)) return EPERM;
  if (has(flags, MountFlags::force)) return ENOTSUP;
  Volume& volume = volume_of(vfsp);
  if (int error = try_unmount(volume, cr); error != EBUSY) return error;
  fsflush_await_pass();
  return try_unmount(volume, cr);
}

int write_back(vfs_t* vfsp, SyncFlags flags, cred_t*) {
  int first_error = 0;
  ReadGuard guard{volumes_lock};
  for (Volume& volume : list_of<Volume>(&volumes)) {
    if (vfsp != nullptr && vfsp != volume.vfs) continue;
    note_error(first_error,
               flush_volume(volume, has(flags, SyncFlags::attributes) ? Flush::inodes : Flush::everything));
  }
  return first_error;
}

int hold_root(vfs_t* vfsp, vnode_t** root) {
  *root = volume_of(vfsp).context.vfs_root;
  vn_hold(*root);
  return 0;
}

int report(vfs_t* vfsp, struct statvfs64* status) {
  Volume& volume = volume_of(vfsp);
  const Superblock& super = volume.super;
  MutexGuard guard{volume.space_lock};
  status->f_bsize = status->f_frsize = BLOCK_SIZE;
  status->f_blocks = super.blocks;
  status->f_bfree = super.free_blocks;
  status->f_bavail = status->f_bfree - min<uint64_t>(super.reserved_blocks, status->f_bfree);
  status->f_files = super.inodes;
  status->f_ffree = status->f_favail = super.free_inodes;
  status->f_fsid = vfsp->vfs_fsid.val[0];
  status->f_flag = vf_to_stf(vfsp->vfs_flag);
  status->f_namemax = MAXNAMELEN - 1;
  copy_string(status->f_basetype, TYPE_NAME, sizeof status->f_basetype);
  strncpy(status->f_fstr, super.volume_name, sizeof super.volume_name);
  return 0;
}

int start_type(vfssw_t*, int index) {
  type_index = index;
  list_create(&volumes, sizeof(Volume), offsetof(Volume, in_volumes));
  return 0;
}

const vfsops volume_ops{
    .vfs_mount = mount,
    .vfs_unmount = unmount,
    .vfs_root = hold_root,
    .vfs_statvfs = report,
    .vfs_sync = write_back,
};

vfssw_t type{TYPE_NAME, start_type, &volume_ops, FsTypeFlags::has_options, &vfs_mntopts};
modlfs linkage{&mod_fsops, "ext2 file system", &type};

}  // namespace
}  // namespace ext2

MODULE_LINKAGE(&ext2::linkage)
