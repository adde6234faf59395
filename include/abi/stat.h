// File modes, and the records and names of the calls that report on files and file systems.
#pragma once

#include <abi/flags.h>
#include <abi/time.h>
#include <abi/types.h>

constexpr mode_t S_IFMT = 0xf000;
constexpr mode_t S_IFIFO = 0x1000;
constexpr mode_t S_IFCHR = 0x2000;
constexpr mode_t S_IFDIR = 0x4000;
constexpr mode_t S_IFBLK = 0x6000;
constexpr mode_t S_IFREG = 0x8000;
constexpr mode_t S_IFLNK = 0xa000;
constexpr mode_t S_IFSOCK = 0xc000;
constexpr mode_t S_IFDOOR = 0xd000;

constexpr mode_t S_ISUID = 04000;
constexpr mode_t S_ISGID = 02000;
constexpr mode_t S_ISVTX = 01000;
constexpr mode_t S_IXUSR = 0100;
constexpr mode_t S_IXGRP = 0010;
constexpr mode_t S_IXOTH = 0001;
constexpr mode_t MODE_PERMISSIONS = 0777;
// The permissions are three classes of read, write and execute: the owner's, the group's, then everyone else's.
constexpr mode_t MODE_CLASS_RIGHTS = 07;  // one class's bits, brought down to the lowest
constexpr int MODE_GROUP_SHIFT = 3;
constexpr int MODE_OWNER_SHIFT = 6;
constexpr mode_t MODE_SETTABLE = 07777;

constexpr size_t FSTYPE_NAME_SIZE = 16;

// `stat` and its kin are also the names of calls: write `struct stat`.
struct stat {
  dev_t st_dev;
  int32_t st_pad1[3];
  uint32_t st_ino;
  uint32_t st_mode;
  uint32_t st_nlink;
  uid_t st_uid;
  gid_t st_gid;
  dev_t st_rdev;
  int32_t st_pad2[2];
  int32_t st_size;
  int32_t st_pad3;
  timespec st_atim;
  timespec st_mtim;
  timespec st_ctim;
  int32_t st_blksize;
  int32_t st_blocks;
  char st_fstype[FSTYPE_NAME_SIZE];
  int32_t st_pad4[8];
};
static_assert(sizeof(struct stat) == 136 && offsetof(struct stat, st_ino) == 16 &&
              offsetof(struct stat, st_size) == 48 && offsetof(struct stat, st_atim) == 56 &&
              offsetof(struct stat, st_fstype) == 88);

struct stat64 {
  dev_t st_dev;
  int32_t st_pad1[3];
  uint64_t st_ino;
  uint32_t st_mode;
  uint32_t st_nlink;
  uid_t st_uid;
  gid_t st_gid;
  dev_t st_rdev;
  int32_t st_pad2[2];
  int32_t st_size_align;  // zero: the room before the 8-byte size, named so that no byte of the record goes unnamed
  int64_t st_size;
  timespec st_atim;
  timespec st_mtim;
  timespec st_ctim;
  int32_t st_blksize;
  int32_t st_blocks_align;  // zero, as above
  int64_t st_blocks;
  char st_fstype[FSTYPE_NAME_SIZE];
  int32_t st_pad4[8];
};
static_assert(sizeof(struct stat64) == 152 && offsetof(struct stat64, st_mode) == 24 &&
              offsetof(struct stat64, st_size) == 56 && offsetof(struct stat64, st_blocks) == 96 &&
              offsetof(struct stat64, st_fstype) == 104);

enum class StatvfsFlags : uint32_t { none = 0, read_only = 0x1, no_setuid = 0x2, no_truncation = 0x4 };
KIVRA_FLAG_SET(StatvfsFlags);

struct statvfs64 {
  uint32_t f_bsize;
  uint32_t f_frsize;  // the unit of the block counts
  uint64_t f_blocks, f_bfree, f_bavail;
  uint64_t f_files, f_ffree, f_favail;
  uint32_t f_fsid;
  char f_basetype[FSTYPE_NAME_SIZE];
  StatvfsFlags f_flag;
  uint32_t f_namemax;
  char f_fstr[32];
  uint32_t f_filler[16];
};
static_assert(sizeof(struct statvfs64) == 184 && offsetof(struct statvfs64, f_fsid) == 56 &&
              offsetof(struct statvfs64, f_filler) == 116);

struct statvfs32 {
  uint32_t f_bsize;
  uint32_t f_frsize;
  uint32_t f_blocks, f_bfree, f_bavail;
  uint32_t f_files, f_ffree, f_favail;
  uint32_t f_fsid;
  char f_basetype[FSTYPE_NAME_SIZE];
  StatvfsFlags f_flag;
  uint32_t f_namemax;
  char f_fstr[32];
  uint32_t f_filler[16];
};
static_assert(sizeof(statvfs32) == 156 && offsetof(statvfs32, f_fsid) == 32 && offsetof(statvfs32, f_filler) == 92);

// The old record, whose block counts are in units of 512 bytes.
struct statfs {
  int16_t f_fstyp;
  int32_t f_bsize;
  int32_t f_frsize;
  uint32_t f_blocks, f_bfree;
  uint32_t f_files, f_ffree;
  char f_fname[6];
  char f_fpack[6];
};
static_assert(sizeof(statfs) == 40 && offsetof(statfs, f_bsize) == 4 && offsetof(statfs, f_fname) == 28);

struct utimbuf {
  time_t actime;
  time_t modtime;
};
static_assert(sizeof(utimbuf) == 8);

enum class PathconfName : int {
  link_max = 1,
  max_canon = 2,
  max_input = 3,
  name_max = 4,
  path_max = 5,
  pipe_buf = 6,
  no_trunc = 7,
  disable_character = 8,
  chown_restricted = 9,
  async_io = 10,
  priority_io = 11,
  sync_io = 12,
  file_size_bits = 67,
  attributes_enabled = 100,
};

enum class AclCommand : int { get = 1, set = 2, count = 3 };

enum class AclType : int32_t {
  none = 0,
  owner = 0x1,
  owning_group = 0x4,
  class_mask = 0x10,
  other = 0x20,
  inherited = 0x1000,  // an entry of a directory's default list
};
KIVRA_FLAG_SET(AclType);

struct aclent_t {
  AclType a_type;
  int32_t a_id;
  uint16_t a_perm;
};
static_assert(sizeof(aclent_t) == 12 && offsetof(aclent_t, a_perm) == 8);
