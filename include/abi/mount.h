// The requests of mount, umount2 and sysfs.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

enum class MountFlags : uint32_t {
  none = 0,
  read_only = 0x1,
  type_given = 0x2,
  data_given = 0x4,
  kernel_arguments = 0x8,
  no_setuid = 0x10,
  remount = 0x20,
  overlay = 0x80,  // for the file system: the mount point may be busy, or a root
  options_given = 0x100,
  global = 0x200,
  force = 0x400,  // unmount only
  unlisted = 0x800,
  no_splice = 0x1000,  // stay outside the name space: the caller manages the mount point
  from_user = 0xbf7,   // those that the mount call accepts
};
KIVRA_FLAG_SET(MountFlags);

// The longest option string, with its NUL.
constexpr size_t MOUNT_OPTIONS_MAX = 1024;

// The pointers are user addresses unless `flags` has kernel_arguments.
struct mounta {
  const char* spec;
  const char* dir;
  MountFlags flags;
  const char* fstype;  // a type index below 256, or the type's name
  char* dataptr;
  int datalen;
  char* optptr;  // the options asked for; receives those in force
  int optlen;
};
static_assert(sizeof(mounta) == 32 && offsetof(mounta, optptr) == 24);

enum class SysfsCommand : int { index_of_name = 1, name_of_index = 2, type_count = 3 };
