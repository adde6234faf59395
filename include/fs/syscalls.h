// The system calls of the file layer. A 64-bit argument arrives as two words, the high one first.
#pragma once

#include <abi/dirent.h>
#include <abi/fcntl.h>
#include <abi/mount.h>
#include <abi/poll.h>
#include <abi/stat.h>
#include <abi/uio.h>
#include <fs/vnode.h>
#include <os/proc/syscall.h>
#include <os/user_ptr.h>

using UserPath = UserPtr<const char>;

extern "C" {

// The transfers and the seek take a user address as the word it arrives in, and make both result words themselves: the
// count or offset (or -1), and their second argument word as it came. So their adapter needs no frame of its own and
// reaches them by a jump, which a UserPtr, passed through memory, would not allow.
int64_t read(int fd, uintptr_t buffer, ssize_t count);
int64_t write(int fd, uintptr_t buffer, ssize_t count);
int64_t readv(int fd, uintptr_t segments, int count);
int64_t writev(int fd, uintptr_t segments, int count);
int64_t pread(int fd, uintptr_t buffer, ssize_t count, off_t offset);
int64_t pwrite(int fd, uintptr_t buffer, ssize_t count, off_t offset);
int64_t pread64(int fd, uintptr_t buffer, ssize_t count, uint32_t offset_high, uint32_t offset_low);
int64_t pwrite64(int fd, uintptr_t buffer, ssize_t count, uint32_t offset_high, uint32_t offset_low);
int64_t lseek32(int fd, off_t offset, int whence);
int64_t llseek32(int fd, uint32_t offset_high, uint32_t offset_low, int whence);
int fdsync(int fd, FileFlags flags);
int sendfilev(SendfileFormat format, int fd, UserPtr<const void> pieces, int count, UserPtr<uint32_t> sent);

int open(UserPath path, int flags, mode_t mode);
int open64(UserPath path, int flags, mode_t mode);
int creat(UserPath path, mode_t mode);
int creat64(UserPath path, mode_t mode);
int close(int fd);
int dup(int fd);
int fcntl(int fd, FcntlCommand command, intptr_t argument);
int ioctl(int fd, int command, intptr_t argument);
int stty(int fd, intptr_t argument);
int gtty(int fd, intptr_t argument);
int poll(UserPtr<pollfd> entries, uint32_t count, int milliseconds);

int link(UserPath from, UserPath to);
int unlink(UserPath path);
int rename(UserPath from, UserPath to);
int mkdir(UserPath path, mode_t mode);
int rmdir(UserPath path);
int mknod(UserPath path, mode_t mode, dev_t device);
int xmknod(int version, UserPath path, mode_t mode, dev_t device);
int symlink(UserPath target, UserPath path);
int readlink(UserPath path, UserPtr<char> buffer, size_t size);
int resolvepath(UserPath path, UserPtr<char> buffer, size_t size);
int getdents32(int fd, UserPtr<void> buffer, size_t size);
int getdents64(int fd, UserPtr<void> buffer, size_t size);
int chdir(UserPath path);
int fchdir(int fd);
int chroot(UserPath path);
int fchroot(int fd);
int umask(mode_t mask);

// Each of these three shares its name with its record.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
int stat(UserPath path, UserPtr<struct stat> result);
int stat64(UserPath path, UserPtr<struct stat64> result);
int statvfs64(UserPath path, UserPtr<struct statvfs64> result);
#pragma GCC diagnostic pop
int lstat(UserPath path, UserPtr<struct stat> result);
int fstat(int fd, UserPtr<struct stat> result);
int xstat(int version, UserPath path, UserPtr<struct stat> result);
int lxstat(int version, UserPath path, UserPtr<struct stat> result);
int fxstat(int version, int fd, UserPtr<struct stat> result);
int lstat64(UserPath path, UserPtr<struct stat64> result);
int fstat64(int fd, UserPtr<struct stat64> result);
int statvfs(UserPath path, UserPtr<statvfs32> result);
int fstatvfs(int fd, UserPtr<statvfs32> result);
int fstatvfs64(int fd, UserPtr<struct statvfs64> result);
int statfs32(UserPath path, UserPtr<void> result, int length, int type);
int fstatfs32(int fd, UserPtr<void> result, int length, int type);
int pathconf(UserPath path, PathconfName name);
int fpathconf(int fd, PathconfName name);

// For any call that changes attributes; they fail as a system call does.
int namesetattr(UserPath path, symfollow follow, const vattr_t& attributes, AttrFlags flags);
int fdsetattr(int fd, const vattr_t& attributes);

int access(UserPath path, int mode);
int chmod(UserPath path, mode_t mode);
int fchmod(int fd, mode_t mode);
int chown(UserPath path, uid_t uid, gid_t gid);
int lchown(UserPath path, uid_t uid, gid_t gid);
int fchown(int fd, uid_t uid, gid_t gid);
int utime(UserPath path, UserPtr<const utimbuf> times);
int utimes(UserPath path, UserPtr<const timeval> times);
int acl(UserPath path, AclCommand command, int count, UserPtr<aclent_t> entries);
int facl(int fd, AclCommand command, int count, UserPtr<aclent_t> entries);

syscall_vector_t mount;  // its eight arguments are a mounta
int umount(UserPath path);
int umount2(UserPath path, MountFlags flags);
int syssync();
int sysfs(SysfsCommand command, uintptr_t first, uintptr_t second);

// The "at" calls, which share one number.
int fsat32(AtCall call, int fd, UserPath path, uint32_t third, uint32_t fourth, uint32_t fifth);
int openat(int fd, UserPath path, int flags, mode_t mode);
int openat64(int fd, UserPath path, int flags, mode_t mode);
int fstatat(int fd, UserPath path, UserPtr<struct stat> result, int flags);
int fstatat64(int fd, UserPath path, UserPtr<struct stat64> result, int flags);
int fchownat(int fd, UserPath path, uid_t uid, gid_t gid, int flags);
int unlinkat(int fd, UserPath path, int flags);
int futimesat(int fd, UserPath path, UserPtr<const timeval> times);
int renameat(int from_fd, UserPath from, int to_fd, UserPath to);
}
