// The boot archive: a cpio file that stays in memory for good. It holds the root file system's first contents,
// directories before what is in them, and "kernel/kivra.sym": an ELF file with only the kernel's symbol table.
#pragma once

#include <os/types.h>

struct ArchiveEntry {
  const char* path;  // without a leading slash
  mode_t mode;       // type and permissions
  uid_t uid;
  gid_t gid;
  time_t mtime;
  const char* data;  // the contents, or a symbolic link's target; aligned to 4 bytes
  size_t size;
  major_t major;  // of a device node
  minor_t minor;
  size_t next;  // where the following entry starts
};

extern "C" {

// Steps through the archive, starting from a zeroed entry. Returns false at the end.
bool archive_next(ArchiveEntry* entry);

// Leading slashes of `path` are ignored.
bool archive_find(const char* path, ArchiveEntry* entry);

}  // extern "C"
