// Names, attributes, mounts, record locks and poll.
#pragma once

#include <abi/dirent.h>
#include <abi/mount.h>
#include <abi/poll.h>
#include <abi/stat.h>
#include <abi/uio.h>
#include <user/lib/base.h>

inline int link(const char* from, const char* to) { return syscall(SYS_link, from, to); }
inline int symlink(const char* target, const char* path) { return syscall(SYS_symlink, target, path); }
inline int rename(const char* from, const char* to) { return syscall(SYS_rename, from, to); }
inline int rmdir(const char* path) { return syscall(SYS_rmdir, path); }
inline int mknod(const char* path, mode_t mode, dev_t device = 0) { return syscall(SYS_mknod, path, mode, device); }
inline int chmod(const char* path, mode_t mode) { return syscall(SYS_chmod, path, mode); }
inline int chown(const char* path, uid_t uid, gid_t gid) { return syscall(SYS_chown, path, uid, gid); }
inline int access(const char* path, int mode) { return syscall(SYS_access, path, mode); }
inline int status_of(const char* path, stat64* status) { return syscall(SYS_stat64, path, status); }
inline int status_of(int fd, stat64* status) { return syscall(SYS_fstat64, fd, status); }
inline int fsync(int fd) { return syscall(SYS_fdsync, fd, O_SYNC); }
inline int poll(pollfd* entries, uint32_t count, int milliseconds) {
  return syscall(SYS_poll, entries, count, milliseconds);
}

inline ssize_t pread(int fd, void* buffer, size_t size, offset_t offset) {
  return syscall(SYS_pread64, fd, buffer, size, high_word(offset), low_word(offset));
}

inline ssize_t pwrite(int fd, const void* buffer, size_t size, offset_t offset) {
  return syscall(SYS_pwrite64, fd, buffer, size, high_word(offset), low_word(offset));
}

// For offsets below 2^63 - 2^40, whose high word cannot be taken for an error.
inline offset_t llseek(int fd, offset_t offset, int whence) {
  const SyscallResult result = syscall_pair(SYS_llseek, fd, high_word(offset), low_word(offset), whence);
  return result.first < 0 ? result.first : offset_t{result.first} << 32 | static_cast<uint32_t>(result.second);
}

inline int ftruncate(int fd, offset_t size) {
  flock64 tail{.l_start = size};
  return fcntl(fd, FcntlCommand::free_space64, &tail);
}

// `options`, if given, has room for MOUNT_OPTIONS_MAX bytes and receives those in force.
inline int mount(const char* type, const char* resource, const char* path, MountFlags flags = MountFlags::none,
                 char* options = nullptr) {
  flags |= options != nullptr ? MountFlags::options_given : MountFlags::type_given;
  return syscall(SYS_mount, resource, path, flags, type, nullptr, 0, options,
                 options != nullptr ? MOUNT_OPTIONS_MAX : 0);
}

inline int umount(const char* path) { return syscall(SYS_umount, path); }
