// A small ext2 file system.
//
// Files, directories and long links live in the page cache; everything else goes through the buffer cache, as delayed
// writes that are kept until they succeed. Nothing read from the disk is trusted: what makes no sense is EIO.
//
// Locks, in order: volumes_lock, an inode's io_lock (vop_rwlock), tree_lock, a page's lock, flush_lock, table_lock or
// an inode's lock, space_lock, a buffer. Only one buffer is ever held, since on a damaged disk any two may be the same.
#pragma once

#include <fs/buf.h>
#include <fs/vfs.h>
#include <os/guards.h>
#include <os/lib/avl.h>
#include <os/lib/list.h>
#include <os/mem/kmem.h>

#include "../rules/rules.h"
#include "disk.h"

namespace ext2 {

struct Volume;

struct Inode {
  ufsvfs* context;  // first, for the buffer cache
  Volume* volume;
  InodeNumber number;
  avl_node_t in_table;  // while it has links, the table has a hold on it
  vnode_t vnode;

  krwlock_t io_lock;  // held as writer, as well as `lock`, to change a regular file's size
  kmutex_t lock;      // guards the rest, and the file's trees of pointers
  bool dirty;
  Ownership owner;
  u_offset_t size;
  uint32_t links;  // changed under tree_lock too
  BlockNumber last_allocated;
  DiskInode disk;  // the times and pointers are kept here, the rest only when it is stored
};

struct Volume {
  ufsvfs context;
  list_node_t in_volumes;
  vfs_t* vfs;
  vnode_t* device;  // open
  dev_t dev;
  bool writable;
  uint16_t state_at_mount;
  uint32_t group_count;
  u_offset_t largest_file;

  krwlock_t tree_lock;  // guards the contents of all directories

  kmutex_t table_lock;
  avl_tree_t inodes;
  InodeNumber last_evicted;

  kmutex_t space_lock;  // guards the bitmaps, and the counts in these two
  Superblock super;
  Group* groups;
  bool counts_changed;

  kmutex_t flush_lock;  // one flush at a time, so that each has waited for all that came before it
  kmutex_t dirty_lock;
  avl_tree_t dirty_blocks;  // those that may be delayed writes
};

inline Inode& inode_of(const vnode_t* vp) { return *static_cast<Inode*>(vp->v_data); }
inline bool is_directory(const Inode& inode) { return inode.vnode.v_type == VDIR; }

// A cached block, held for a scope.
class Buffer : Immovable {
 public:
  enum Contents { from_disk, zeroed };

  Buffer(Volume& volume, BlockNumber block, Contents contents = from_disk);
  ~Buffer();

  int error() const { return geterror(bp_); }
  void mark_changed() { changed_ = true; }

  template <typename T>
  T* as(size_t offset = 0) const {
    return reinterpret_cast<T*>(bp_->b_un.b_addr + offset);
  }

 private:
  Volume& volume_;
  buf_t* bp_;
  bool changed_;
};

// space.cc
void start_dirty_blocks(Volume& volume);
int flush_buffers(Volume& volume);  // the counts too; waits for all of it
void forget_buffer(Volume& volume, BlockNumber block);
bool is_data_block(const Volume& volume, BlockNumber block);
int allocate_block(Volume& volume, BlockNumber near, const cred_t* cr, BlockNumber* result);
int free_block(Volume& volume, BlockNumber block);
int allocate_inode_number(Volume& volume, InodeNumber parent, bool directory, InodeNumber* result);
int free_inode_number(Volume& volume, InodeNumber number, bool directory);

// pointers.cc; the inode's lock is held or, to find a block, its page is locked. Blocks of a file are counted from 0.
int find_block(Inode& inode, uint32_t index, BlockNumber* result);
int provide_block(Inode& inode, uint32_t index, const cred_t* cr);  // unless it has one
int free_blocks_from(Inode& inode, uint32_t index);

// inode.cc
extern const vnodeops inode_ops;
void start_inode_table(Volume& volume);
int get_inode(Volume& volume, InodeNumber number, VnodeRef& result);
int make_inode(Inode& directory, const vattr_t& wanted, cred_t* cr, VnodeRef& result);  // with no links
void add_links(Inode& inode, int count);                                                // the caller has a hold
void touch(Inode& inode, AttrMask times);                                               // its lock is held
bool has_pointers(const Inode& inode);

enum class Flush { inodes, directories, everything };  // each includes those before it
int flush_volume(Volume& volume, Flush what);
int flush_file(vnode_t* vp, FileFlags, cred_t*);

// Frees the inodes that nobody uses, until only `keep` are left.
void evict_inodes(Volume& volume, size_t keep);
void destroy_inode(Inode& inode);

// contents.cc
int resize(Inode& inode, u_offset_t size, cred_t* cr);  // io_lock is held as writer
int discard_from(Inode& inode, u_offset_t size);
int append_block(Inode& inode, const void* data, size_t length, u_offset_t new_size, cred_t* cr);
int read(vnode_t* vp, uio_t* uio, FileFlags io, cred_t* cr);
int write(vnode_t* vp, uio_t* uio, FileFlags io, cred_t* cr);
int read_link(vnode_t* vp, uio_t* uio, cred_t* cr);

// pages.cc
int get_pages(vnode_t* vp, u_offset_t offset, size_t length, Prot* prot, page** list, size_t list_bytes, seg* sp,
              caddr_t address, seg_rw access, cred_t* cr);
int put_pages(vnode_t* vp, u_offset_t offset, size_t length, BufFlags flags, cred_t* cr);

// directory.cc; tree_lock is held.
int find_entry(Inode& directory, const char* name, InodeNumber* result);
int add_entry(Inode& directory, const char* name, InodeNumber number, cred_t* cr);
int change_entry(Inode& directory, const char* name, InodeNumber number);  // 0 removes it
int start_directory(Inode& directory, InodeNumber parent, cred_t* cr);
int check_empty(Inode& directory);
int read_directory(vnode_t* vp, uio_t* uio, cred_t* cr, bool* at_end);

// names.cc
int lookup(vnode_t* directory, const char* name, vnode_t** result, pathname_t*, LookupFlags, vnode_t*, cred_t* cr);
int create_file(vnode_t* directory, const char* name, vattr_t* wanted, vcexcl exclusive, Access access,
                vnode_t** result, cred_t* cr, FileFlags);
int make_directory(vnode_t* directory, const char* name, vattr_t* wanted, vnode_t** result, cred_t* cr);
int make_symlink(vnode_t* directory, const char* name, vattr_t* wanted, const char* target, cred_t* cr);
int make_link(vnode_t* directory, vnode_t* vp, const char* name, cred_t* cr);
int remove_file(vnode_t* directory, const char* name, cred_t* cr);
int remove_directory(vnode_t* directory, const char* name, vnode_t* current_directory, cred_t* cr);
int rename(vnode_t* from, const char* old_name, vnode_t* to, const char* new_name, cred_t* cr);

// Keeps the first of several errors.
inline void note_error(int& first, int error) {
  if (first == 0) first = error;
}

// Orders the records of a tree by one of their numbers.
template <typename Record, auto Key>
int compare_by(const void* a, const void* b) {
  const auto first = static_cast<const Record*>(a)->*Key;
  const auto second = static_cast<const Record*>(b)->*Key;
  return three_way(first, second);
}

}  // namespace ext2
