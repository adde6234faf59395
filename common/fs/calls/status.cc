// Reporting on files and file systems. Every byte of every record is stored before it goes out, holes included.
#include <os/lib/string.h>

#include <type_traits>

#include "local.h"
#include "type_name.h"

namespace {

constexpr uint32_t SECTOR_SIZE = 512;

template <typename Record>
void zero(Record& record) {
  memset(&record, 0, sizeof record);
}

// The small record cannot describe a large file; of a large disk it tells as much as it can.
int fit_small_record(vattr_t& file, vtype type) {
  if (file.va_size > SMALL_OFFSET_MAX) {
    if (type != VBLK) return EOVERFLOW;
    file.va_size = SMALL_OFFSET_MAX;
    file.va_nblocks = div_round_up(SMALL_OFFSET_MAX, SECTOR_SIZE);
  }
  return file.va_nblocks > INT32_MAX || file.va_nodeid > UINT32_MAX ? EOVERFLOW : 0;
}

template <typename T, size_t count>
[[gnu::always_inline]] inline void clear(T (&array)[count]) {
#pragma GCC unroll 8
  for (T& element : array) element = 0;
}

// The record, from the attributes and the file system's type. Every member is stored, the unused ones as zero, and
// neither record has padding, so no byte of the kernel's stack goes out with it; a clear of the whole record first
// would store most of its words twice.
template <typename Record>
[[gnu::always_inline]] inline void fill_record(Record& status, const vattr_t& file, const char* type_name) {
  static_assert(std::has_unique_object_representations_v<Record>);
  static_assert(offsetof(Record, st_fstype) % sizeof(uint32_t) == 0);
  status.st_dev = file.va_fsid;
  clear(status.st_pad1);
  status.st_ino = file.va_nodeid;
  status.st_mode = mode_of_vtype(file.va_type) | file.va_mode;
  status.st_nlink = file.va_nlink;
  status.st_uid = file.va_uid;
  status.st_gid = file.va_gid;
  status.st_rdev = file.va_rdev;
  clear(status.st_pad2);
  status.st_size = file.va_size;
  status.st_atim = file.va_atime;
  status.st_mtim = file.va_mtime;
  status.st_ctim = file.va_ctime;
  status.st_blksize = file.va_blksize;
  status.st_blocks = file.va_nblocks;
  if constexpr (requires { status.st_pad3; }) {
    status.st_pad3 = 0;
  } else {
    status.st_size_align = 0;
    status.st_blocks_align = 0;
  }
  put_type_name(status.st_fstype, type_name);
  clear(status.st_pad4);
}

// Inline in each call, so that the record goes out one register window nearer the trap.
template <typename Record>
[[gnu::always_inline]] inline int cstat(vnode_t* vp, AttrFlags flags, cred_t* cr, UserPtr<Record> result) {
  vattr_t file = attributes_asking(AttrMask::stat);
  if (int error = vp->v_op->vop_getattr(vp, &file, flags, cr)) return error;
  if constexpr (sizeof(Record::st_size) < sizeof(offset_t)) {
    if (int error = fit_small_record(file, vp->v_type)) return error;
  }

  Record status;
  fill_record(status, file, vfssw[vp->v_vfsp->vfs_fstype].vsw_name);
  return result.write(status);
}

template <typename Record>
int cstatat(const Target& target, UserPtr<Record> result, AttrFlags flags = AttrFlags::none) {
  return target.apply([&](vnode_t* vp, cred_t* cr) { return cstat(vp, flags, cr, result); });
}

// The calls by path alone reach this by a tail call, with words for their addresses. Flattened, with the walk and the
// record in its one frame: every frame between a call and its file system costs a register window. A path alone is
// a named target: it starts from the current directory, or from the root, with no descriptor to hold.
template <typename Record>
[[gnu::noinline, gnu::flatten]] int cstat_by_path(uintptr_t path, symfollow follow, AttrFlags flags, uintptr_t result) {
  return syscall_result(retry_while_stale([&] {
    VnodeRef vp;
    const int error = Target::look_up_from<true>(UserPath{path}, follow, nullptr, vp);
    return error != 0 ? error : cstat(vp.get(), flags, curcred(), UserPtr<Record>{result});
  }));
}

// Hands `report` what the target's file system says of itself.
template <typename Report>
int report_file_system(const Target& target, Report report) {
  if (!target.uses_path() && target.fd == AT_FDCWD) return set_errno(EBADF);
  return target.apply([&](vnode_t* vp, cred_t*) {
    struct statvfs64 status;
    zero(status);
    const int error = vp->v_vfsp->vfs_op->vfs_statvfs(vp->v_vfsp, &status);
    return error != 0 ? error : report(status);
  });
}

int cstatvfs64(const Target& target, UserPtr<struct statvfs64> result) {
  return report_file_system(target, [&](const struct statvfs64& status) { return result.write(status); });
}

int cstatvfs32(const Target& target, UserPtr<statvfs32> result) {
  return report_file_system(target, [&](const struct statvfs64& status) {
    bool fits = status.f_blocks <= UINT32_MAX;
    const auto narrow = [&](uint64_t count) {  // all ones means "no limit" at either width
      fits = fits && (count <= UINT32_MAX || count == UINT64_MAX);
      return static_cast<uint32_t>(count);
    };
    statvfs32 small{.f_bsize = status.f_bsize,
                    .f_frsize = status.f_frsize,
                    .f_blocks = narrow(status.f_blocks),
                    .f_bfree = narrow(status.f_bfree),
                    .f_bavail = narrow(status.f_bavail),
                    .f_files = narrow(status.f_files),
                    .f_ffree = narrow(status.f_ffree),
                    .f_favail = narrow(status.f_favail),
                    .f_fsid = status.f_fsid,
                    .f_flag = status.f_flag,
                    .f_namemax = status.f_namemax};
    memcpy(small.f_basetype, status.f_basetype, sizeof small.f_basetype);
    memcpy(small.f_fstr, status.f_fstr, sizeof small.f_fstr);
    return fits ? result.write(small) : EOVERFLOW;
  });
}

int convert_to_old(const struct statvfs64& status, statfs& old) {
  if ((status.f_blocks | status.f_bfree | status.f_files | status.f_ffree) > UINT32_MAX) return EOVERFLOW;
  const uint64_t sectors = status.f_blocks * (status.f_frsize / SECTOR_SIZE);
  const uint64_t free_sectors = status.f_bfree * (status.f_frsize / SECTOR_SIZE);
  if ((sectors | free_sectors) > UINT32_MAX) return EOVERFLOW;

  zero(old);
  old.f_bsize = status.f_bsize;
  old.f_frsize = status.f_frsize == status.f_bsize ? 0 : status.f_frsize;
  old.f_blocks = sectors;
  old.f_bfree = free_sectors;
  old.f_files = status.f_files;
  old.f_ffree = status.f_ffree;

  // f_fstr holds the volume's name and, after its NUL, the pack's.
  const size_t pack = strnlen(status.f_fstr, sizeof status.f_fstr - 1) + 1;
  strncpy(old.f_fname, status.f_fstr, sizeof old.f_fname);
  strncpy(old.f_fpack, status.f_fstr + pack, min(sizeof old.f_fpack, sizeof status.f_fstr - pack));

  const auto type = Held<vfssw_t>::adopt(vfs_getvfssw(status.f_basetype));
  old.f_fstyp = type ? type.get() - vfssw : 0;
  return 0;
}

int cstatfs(const Target& target, UserPtr<void> result, int length, int type) {
  if (length < 0 || length > static_cast<int>(sizeof(statfs)) || type != 0) return set_errno(EINVAL);
  return report_file_system(target, [&](const struct statvfs64& status) {
    statfs old;
    const int error = convert_to_old(status, old);
    return error != 0 ? error : result.write(&old, length);
  });
}

int configuration_of(vnode_t* vp, PathconfName name, uint32_t* value, cred_t* cr) {
  switch (name) {
    case PathconfName::async_io: *value = 1; return 0;
    case PathconfName::priority_io: return EINVAL;
    case PathconfName::sync_io: *value = 1; return vp->v_op->vop_fsync(vp, FileFlags::sync, cr);
    case PathconfName::attributes_enabled: *value = has(vp->v_vfsp->vfs_flag, VfsFlags::attributes); return 0;
    default: return vp->v_op->vop_pathconf(vp, name, value, cr);
  }
}

int cpathconf(const Target& target, PathconfName name) {
  if (!target.uses_path() && target.fd == AT_FDCWD) return set_errno(EBADF);
  uint32_t value = 0;
  const int error = target.try_apply([&](vnode_t* vp, cred_t* cr) { return configuration_of(vp, name, &value, cr); });
  return error != 0 ? set_errno(error) : static_cast<int>(value);
}

}  // namespace

int stat(UserPath path, UserPtr<struct stat> result) {
  return cstat_by_path<struct stat>(path.address(), FOLLOW, AttrFlags::real, result.address());
}
int lstat(UserPath path, UserPtr<struct stat> result) {
  return cstat_by_path<struct stat>(path.address(), NO_FOLLOW, AttrFlags::none, result.address());
}
int fstat(int fd, UserPtr<struct stat> result) { return cstatat(Target::open(fd), result); }
int xstat(int, UserPath path, UserPtr<struct stat> result) { return stat(path, result); }
int lxstat(int, UserPath path, UserPtr<struct stat> result) { return lstat(path, result); }
int fxstat(int, int fd, UserPtr<struct stat> result) { return fstat(fd, result); }

int stat64(UserPath path, UserPtr<struct stat64> result) {
  return cstat_by_path<struct stat64>(path.address(), FOLLOW, AttrFlags::real, result.address());
}
int lstat64(UserPath path, UserPtr<struct stat64> result) {
  return cstat_by_path<struct stat64>(path.address(), NO_FOLLOW, AttrFlags::none, result.address());
}
int fstat64(int fd, UserPtr<struct stat64> result) { return cstatat(Target::open(fd), result); }

int fstatat(int fd, UserPath path, UserPtr<struct stat> result, int flags) {
  return cstatat(Target::at(fd, path, flags), result);
}

int fstatat64(int fd, UserPath path, UserPtr<struct stat64> result, int flags) {
  return cstatat(Target::at(fd, path, flags), result);
}

int statvfs(UserPath path, UserPtr<statvfs32> result) { return cstatvfs32(Target::named(path), result); }
int fstatvfs(int fd, UserPtr<statvfs32> result) { return cstatvfs32(Target::open(fd), result); }
int statvfs64(UserPath path, UserPtr<struct statvfs64> result) { return cstatvfs64(Target::named(path), result); }
int fstatvfs64(int fd, UserPtr<struct statvfs64> result) { return cstatvfs64(Target::open(fd), result); }

int statfs32(UserPath path, UserPtr<void> result, int length, int type) {
  return cstatfs(Target::named(path), result, length, type);
}

int fstatfs32(int fd, UserPtr<void> result, int length, int type) {
  return cstatfs(Target::open(fd), result, length, type);
}

int pathconf(UserPath path, PathconfName name) { return cpathconf(Target::named(path), name); }
int fpathconf(int fd, PathconfName name) { return cpathconf(Target::open(fd), name); }
