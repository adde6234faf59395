// What user programs pass to open and fcntl: open flags, commands, and the lock and share records.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

// Open flags. The access mode plus one gives the kernel's read and write bits; the other bits pass through.
constexpr int O_RDONLY = 0;
constexpr int O_WRONLY = 1;
constexpr int O_RDWR = 2;
constexpr int O_NDELAY = 0x4;
constexpr int O_APPEND = 0x8;
constexpr int O_SYNC = 0x10;
constexpr int O_DSYNC = 0x40;
constexpr int O_NONBLOCK = 0x80;
constexpr int O_CREAT = 0x100;
constexpr int O_TRUNC = 0x200;
constexpr int O_EXCL = 0x400;
constexpr int O_NOCTTY = 0x800;
constexpr int O_LARGEFILE = 0x2000;
constexpr int O_ATTRIBUTE = 0x4000;  // open an extended attribute of the start file
constexpr int O_RSYNC = 0x8000;

constexpr int FD_CLOEXEC = 0x1;

// The "at" calls: the descriptor that stands for the current directory, and their flags.
constexpr int AT_FDCWD = static_cast<int>(0xffd19553);
constexpr int AT_REMOVEDIR = 0x1;
constexpr int AT_SYMLINK_NOFOLLOW = 0x1000;

enum class AtCall : int { open = 0, open64 = 1, stat64 = 2, stat = 3, chown = 4, unlink = 5, utimes = 6, rename = 7 };

constexpr int SEEK_SET = 0;
constexpr int SEEK_CUR = 1;
constexpr int SEEK_END = 2;

// The bits of access(), beyond those of read (4), write (2) and execute (1).
constexpr int F_OK = 0;
constexpr int X_OK = 1;
constexpr int W_OK = 2;
constexpr int R_OK = 4;
constexpr int ACCESS_EFFECTIVE_IDS = 8;

// The two ioctl requests that the file layer answers itself, and the two behind stty and gtty.
constexpr int FIONBIO = static_cast<int>(0x8004667e);
constexpr int FIONREAD = 0x4004667f;
constexpr int IOCTL_GTTY = 0x7408;
constexpr int IOCTL_STTY = 0x7409;

enum class FcntlCommand : int {
  duplicate = 0,
  get_descriptor_flags = 1,
  set_descriptor_flags = 2,
  get_flags = 3,
  set_flags = 4,
  old_query_lock = 5,
  set_lock = 6,
  set_lock_wait = 7,
  duplicate_onto = 9,
  allocate_space = 10,
  free_space = 11,
  query_lock = 14,
  has_remote_locks = 26,  // kernel callers of vop_frlock and vop_shrlock only
  free_space64 = 27,
  query_lock64 = 33,
  set_lock64 = 34,
  set_lock_wait64 = 35,
  add_share = 40,
  remove_share = 41,
  set_mandatory_lock = 42,
  add_mandatory_share = 43,
  set_mandatory_lock64 = 44,
  get_all_flags = 45,
};

enum class LockType : int16_t {
  none = 0,
  read = 1,
  write = 2,
  unlock = 3,
  unlock_system = 4,  // remove every lock of one remote system
};

struct old_flock {
  LockType l_type;
  int16_t l_whence;
  int32_t l_start;
  int32_t l_len;
  int16_t l_sysid;
  int16_t l_pid;
};
static_assert(sizeof(old_flock) == 16 && offsetof(old_flock, l_sysid) == 12);

struct flock {
  LockType l_type;
  int16_t l_whence;
  int32_t l_start;
  int32_t l_len;  // 0: to the end of any file; negative: backwards from l_start, which is included
  int32_t l_sysid;
  pid_t l_pid;
  int32_t l_pad[4];
};
static_assert(sizeof(flock) == 36 && offsetof(flock, l_sysid) == 12 && offsetof(flock, l_pad) == 20);

struct flock64 {
  LockType l_type;
  int16_t l_whence;
  int64_t l_start;
  int64_t l_len;
  int32_t l_sysid;
  pid_t l_pid;
  int32_t l_pad[4];
};
using flock64_t = flock64;
static_assert(sizeof(flock64) == 48 && offsetof(flock64, l_start) == 8 && offsetof(flock64, l_sysid) == 24 &&
              offsetof(flock64, l_pad) == 32);

// What the holder of a share reservation does with the file, and what it refuses to others.
enum class ShareAccess : uint16_t { none = 0, read = 0x1, write = 0x2 };
KIVRA_FLAG_SET(ShareAccess);

enum class ShareDeny : uint16_t {
  none = 0,
  read = 0x1,
  write = 0x2,
  compatible = 0x8,  // the share of an ordinary open
  mandatory = 0x10,  // enforced against other processes' I/O
};
KIVRA_FLAG_SET(ShareDeny);

struct share_request {
  ShareAccess access;
  ShareDeny deny;
  int32_t id;
};
static_assert(sizeof(share_request) == 8 && offsetof(share_request, id) == 4);
