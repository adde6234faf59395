// The format on disk, as far as this module knows it: blocks of 4 KB, and no optional feature but large files.
//
// The disk is divided into groups. Each starts with a copy of the superblock and of the table of all groups, of which
// only the first group's are kept up to date, and has a bitmap of its blocks, one of its inodes, and those inodes.
#pragma once

#include <os/types.h>

namespace ext2 {

// A number stored with its least significant byte first.
template <typename T>
class Little {
 public:
  operator T() const { return swapped(stored_); }
  Little& operator=(T value) {
    stored_ = swapped(value);
    return *this;
  }

 private:
  static T swapped(T value) {
    T result = 0;
    for (size_t i = 0; i < sizeof(T); i++, value >>= 8) result = result << 8 | (value & 0xff);
    return result;
  }

  T stored_;
};
using Le16 = Little<uint16_t>;
using Le32 = Little<uint32_t>;

using BlockNumber = uint32_t;  // 0 is a hole
using InodeNumber = uint32_t;  // from 1

constexpr uint32_t BLOCK_SIZE = 4096;
constexpr uint32_t SECTORS_PER_BLOCK = BLOCK_SIZE / 512;
constexpr uint32_t BITS_PER_BLOCK = BLOCK_SIZE * 8;
constexpr uint32_t POINTERS_PER_BLOCK = BLOCK_SIZE / sizeof(Le32);
static_assert(BLOCK_SIZE == PAGESIZE, "a page of a file is one block");

constexpr size_t SUPERBLOCK_OFFSET = 1024;  // in block 0
constexpr BlockNumber GROUP_TABLE_BLOCK = 1;
constexpr InodeNumber ROOT_INODE = 2;

struct Superblock {
  static constexpr uint16_t MAGIC = 0xef53;
  static constexpr uint32_t LOG_OF_4_KB = 2;
  static constexpr uint16_t CLEAN = 0x1;
  static constexpr uint32_t LARGE_FILES = 0x2;
  static constexpr uint32_t REVISION = 1;

  Le32 inodes, blocks, reserved_blocks, free_blocks, free_inodes;
  Le32 first_data_block, log_block_size, log_fragment_size;
  Le32 blocks_per_group, fragments_per_group, inodes_per_group;
  Le32 mount_time, write_time;
  Le16 mounts, most_mounts, magic, state, on_error, minor_revision;
  Le32 check_time, check_interval, creator, revision;
  Le16 reserved_uid, reserved_gid;
  Le32 first_inode;
  Le16 inode_size, group;
  Le32 compatible_features, incompatible_features, read_only_features;
  uint8_t uuid[16];
  char volume_name[16];
};
static_assert(sizeof(Superblock) == 136 && offsetof(Superblock, magic) == 56 &&
              offsetof(Superblock, first_inode) == 84);

struct Group {
  Le32 block_bitmap, inode_bitmap, inode_table;
  Le16 free_blocks, free_inodes, directories;
  uint8_t unused[14];
};
static_assert(sizeof(Group) == 32 && offsetof(Group, free_blocks) == 12);

// The pointers after the direct ones lead to trees one, two and three levels deep.
constexpr uint32_t DIRECT_POINTERS = 12;
constexpr uint32_t TREES = 3;

struct DiskInode {
  Le16 mode, uid_low;
  Le32 size_low, accessed, changed, modified, deleted;
  Le16 gid_low, links;
  Le32 sectors, flags, unused1;
  Le32 pointers[DIRECT_POINTERS + TREES];  // or a short link's text, or a device number
  Le32 generation, attribute_block, size_high, unused2[2];
  Le16 uid_high, gid_high;
  Le32 unused3;
};
static_assert(sizeof(DiskInode) == 128 && offsetof(DiskInode, pointers) == 40 &&
              offsetof(DiskInode, size_high) == 108 && offsetof(DiskInode, uid_high) == 120);

// The name follows, without a NUL. The records of a block fill it exactly; one whose inode is 0 is unused.
struct DirectoryRecord {
  Le32 inode;
  Le16 length, name_length;

  char* name() { return reinterpret_cast<char*>(this + 1); }
  static constexpr size_t length_for(size_t characters) { return round_up(8 + characters, 4); }
};
static_assert(sizeof(DirectoryRecord) == 8);

}  // namespace ext2
