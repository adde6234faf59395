// memfs: a file system in memory, and the machine's root.
//
// A file's data lives in the page cache. A page that has been written has nowhere else to be, so it is locked in memory
// and charged to the mount; any other page is a hole, or a copy of the boot archive, and the page scanner may take it.
//
// Each directory's names are under a names_lock of its own, so that calls in different directories never meet. A node
// may have names in several directories, so its count of them is under its own lock, unless it is a directory: only
// one name leads to that, and its names_lock guards its count and its parent too. The mount's rename_lock is taken
// first by the calls that change the tree of directories, rename and rmdir: while it is held, no directory moves or
// goes away, so a rename can see whether a directory would go under itself by walking up from the target.
//
// Locks, in order: a node's io_lock (vop_rwlock), the mount's rename_lock, the names_lock of directories, the
// mount-point lock of a node in them, a page's lock, a node's lock, usage_lock. Only a holder of rename_lock takes more
// than one names_lock, so no two callers wait on each other for them: rename takes the source's, the target's, then
// those of the directory that it moves and of the one that it replaces; rmdir the parent's, then the victim's.
// Unmounting only tries them. A page fault takes none of the first three, so a transfer may fault on a mapping of any
// file.
//
// A node's attributes change under its lock, inside an AttributeChange, which makes its `generation` odd meanwhile, so
// that getattr can copy them without the lock: every stat of a shared file would otherwise meet the others at it.
#pragma once

#include <fs/vfs.h>
#include <kplt/atomic.h>
#include <kplt/time.h>
#include <os/guards.h>
#include <os/lib/avl.h>
#include <os/lib/list.h>

#include "../rules/rules.h"

namespace memfs {

struct Mount;

struct Node {
  vnode_t vnode;  // while the node has names, they share one hold on it
  Mount* mount;
  list_node_t in_mount;  // under usage_lock
  uint32_t id;

  uint32_t links;  // a directory's under its names_lock; any other node's under `lock`

  // A directory's; under its names_lock.
  krwlock_t names_lock;
  Node* parent;        // while it has a name; changes under rename_lock as well
  avl_tree_t by_name;  // its entries
  avl_tree_t by_position;

  krwlock_t io_lock;    // held as writer, as well as `lock`, to change `size`
  kmutex_t lock;        // guards what follows
  uint32_t generation;  // changes twice in each AttributeChange
  Ownership owner;
  page** kept_index;  // its kept pages by page number, below index_length: see contents.cc
  u_offset_t size;
  const char* origin;  // the first origin_size bytes of a file that are in no page; or a link's text
  size_t origin_size;
  uint32_t kept_pages;
  uint32_t index_length;         // it and kept_index change only under io_lock as writer as well
  alignas(8) timespec accessed;  // on a doubleword, as are the two after it, to be copied a doubleword at a time
  timespec modified, changed;
};

struct Mount {
  vfs_t* vfs;
  Node* root;
  kmutex_t rename_lock;  // guards the shape of the tree of directories

  // Under usage_lock.
  list_t nodes;
  uint32_t node_count;
  uint32_t last_id;
  size_t used;  // bytes
  size_t limit;
};

inline Node& node_of(const vnode_t* vp) { return *static_cast<Node*>(vp->v_data); }

// Holds a node's lock for a change of its attributes.
class [[nodiscard]] AttributeChange : Immovable {
 public:
  [[gnu::always_inline]] explicit AttributeChange(Node& node) : node_(node) {
    mutex_enter(&node.lock);
    generation_ = node.generation + 1;
    write_once(node.generation, generation_);
    membar_producer();
  }
  [[gnu::always_inline]] ~AttributeChange() {
    membar_producer();
    write_once(node_.generation, generation_ + 1);
    mutex_exit(&node_.lock);
  }

 private:
  Node& node_;
  uint32_t generation_;
};

extern const vnodeops node_ops;

// Space. charge gives false when the mount, or memfs as a whole, would be over its limit.
bool charge(Mount& mount, size_t bytes);
void refund(Mount& mount, size_t bytes);

// The time of a change: the time of day as of the last tick, as for reads, so that every stamp comes from one clock
// and none goes back. It costs no reading of the machine's counter, which four processors can only take in turn; two
// changes within one tick get the same time. One call that changes several nodes gives them all the same time.
inline timespec time_now() {
  timespec now;
  gethrestime_lasttick(&now);
  return now;
}

// Nodes. A new one has no name, no times yet and one hold; null when there is no space. The space of `also` bytes more,
// for what the caller makes with it, is taken with the node's.
VnodeRef make_node(Mount& mount, vtype type, const Ownership& owner, size_t also = 0);
void free_node(vnode_t* vp, cred_t* cr);
void stamp_access(Node& node);

// The stamps of a change of its attributes, and of its contents. Inline, since a name's gain or loss stamps its
// directory at the bottom of a creation's or a removal's deepest chain, where a call would be one register window more.
[[gnu::always_inline]] inline void note_change(Node& node, const timespec& now) {
  AttributeChange change{node};
  node.changed = now;
}

[[gnu::always_inline]] inline void note_modification(Node& node, const timespec& now) {
  AttributeChange change{node};
  node.changed = node.modified = now;
}

// Reads in one tick find the time stamped already, so only the first of them changes it. Inline, since every read ends
// with it, and the clock's reading calls nothing: a read then reaches no deeper for the stamp.
inline void note_access(Node& node) {
  if (vfs_is_read_only(node.vnode.v_vfsp)) return;
  timespec now;
  gethrestime_lasttick(&now);
  if (read_once(node.accessed.tv_nsec) != now.tv_nsec || read_once(node.accessed.tv_sec) != now.tv_sec) [[unlikely]]
    stamp_access(node);
}
int set_link_text(Node& node, const char* text, size_t length);

// Directories; the directory's names_lock is held, as writer to change them.
void start_directory(Node& directory);
Node* find_entry(const Node& directory, const char* name);
int add_entry(Node& directory, const char* name, Node& node, const timespec& now);
void discard_entries(Node& directory);

// Contents.
int resize(Node& node, u_offset_t size, cred_t* cr);  // io_lock is held as writer
void discard_pages(Node& node, u_offset_t from);
void free_index(Node& node);  // of a node that is going, and keeps no pages

// The vnode operations on names and on contents.
int lookup(vnode_t* directory, const char* name, vnode_t** result, pathname_t*, LookupFlags, vnode_t*, cred_t* cr);
int create_file(vnode_t* directory, const char* name, vattr_t* wanted, vcexcl exclusive, Access access,
                vnode_t** result, cred_t* cr, FileFlags);
int make_directory(vnode_t* directory, const char* name, vattr_t* wanted, vnode_t** result, cred_t* cr);
int make_symlink(vnode_t* directory, const char* name, vattr_t* wanted, const char* target, cred_t* cr);
int make_link(vnode_t* directory, vnode_t* vp, const char* name, cred_t* cr);
int remove_file(vnode_t* directory, const char* name, cred_t* cr);
int remove_directory(vnode_t* directory, const char* name, vnode_t* current_directory, cred_t* cr);
int rename(vnode_t* from, const char* old_name, vnode_t* to, const char* new_name, cred_t* cr);
int read_directory(vnode_t* vp, uio_t* uio, cred_t* cr, bool* at_end);

int read(vnode_t* vp, uio_t* uio, FileFlags io, cred_t* cr);
int write(vnode_t* vp, uio_t* uio, FileFlags io, cred_t* cr);
int get_pages(vnode_t* vp, u_offset_t offset, size_t length, Prot* prot, page** list, size_t list_bytes, seg* sp,
              caddr_t address, seg_rw access, cred_t* cr);
void dispose(vnode_t* vp, page* pp, BufFlags flags, bool dont_need, cred_t* cr);

}  // namespace memfs
