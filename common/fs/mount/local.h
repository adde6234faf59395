// What the files of the mount layer share.
#pragma once

#include <fs/vfs.h>
#include <os/ranges.h>

// Guards the list of mounted file systems, their names and option tables, and the mount table's times.
extern "C" kmutex_t vfslist;

inline auto mounted_file_systems() { return chain<&vfs::vfs_next>(rootvfs); }

void vfs_locks_init();
void vfs_hash_init();
void vfs_construct(vfs_t* vfsp, const vfsops* ops);
void vfs_destroy(vfs_t* vfsp);

// Tells the pollers of the mount table that it has changed. vfslist is not held.
void vfs_mnttab_wake();

inline void vfs_set_flag(vfs_t* vfsp, VfsFlags flag, bool on) {
  vfsp->vfs_flag = on ? vfsp->vfs_flag | flag : vfsp->vfs_flag & ~flag;
}
