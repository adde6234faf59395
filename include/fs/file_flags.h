// The mode of an open file, as file systems and drivers receive it; the same bits serve as the I/O flags of
// vop_read and vop_write.
#pragma once

#include <os/types.h>

enum class FileFlags : uint32_t {
  none = 0,
  read = 0x1,
  write = 0x2,
  no_delay = 0x4,
  append = 0x8,
  sync = 0x10,
  revoked = 0x20,
  data_sync = 0x40,
  non_block = 0x80,
  create = 0x100,
  truncate = 0x200,
  exclusive = 0x400,
  no_ctty = 0x800,
  async = 0x1000,
  large_file = 0x2000,
  attribute = 0x4000,
  read_sync = 0x8000,
};
KIVRA_FLAG_SET(FileFlags);

// Marks that kernel code adds to one call. They do not fit in a file's 16-bit f_flag, so no user can set them.
constexpr FileFlags FILE_LOCK_MANAGER{0x10000};      // vop_frlock: from the network lock manager
constexpr FileFlags FILE_CLUSTER_PROXY{0x20000};     // vop_frlock: from the cluster proxy file system
constexpr FileFlags FILE_NATIVE_MODEL{0x100000};     // vop_ioctl: the caller has the kernel's data model
constexpr FileFlags FILE_LAYERED{0x40000000};        // vop_open: one driver opens the device of another
constexpr FileFlags FILE_KERNEL_CALLER{0x80000000};  // vop_ioctl: the argument is a kernel address

// The largest offset of a file opened without and with large_file.
constexpr offset_t SMALL_OFFSET_MAX = INT32_MAX;
constexpr offset_t LARGE_OFFSET_MAX = INT64_MAX;
