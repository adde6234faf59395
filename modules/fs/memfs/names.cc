// Directories, and the operations on the names in them.
//
// An entry has a position that never changes, so that a reader who comes back finds where it left off. Releasing a node
// may wait for its pages, so the holds that names lose are dropped after the names_lock of their directory.
#include <os/lib/string.h>
#include <os/mem/kmem.h>

#include <optional>

#include "memfs.h"

namespace memfs {
namespace {

constexpr uint32_t DOT_POSITION = 0;
constexpr uint32_t DOT_DOT_POSITION = 1;
constexpr uint32_t FIRST_POSITION = 2;
constexpr uint32_t POSITION_MAX = INT32_MAX - 1;
constexpr uint32_t LINKS_MAX = 32767;

// The first bytes of a name, as one word with the first byte at the top and zeros after the name's end. Names sort
// as their bytes do, unsigned, so they sort as their keys first; a search compares one word at each entry, and the
// rest of the names only where the keys are equal and the names go on past them.
constexpr size_t KEY_BYTES = sizeof(uint32_t);

[[gnu::always_inline]] inline uint32_t key_of(const char* name) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(name);  // loaded with no sign to extend
  uint32_t key = uint32_t{bytes[0]} << 24;
  if (bytes[0] == '\0') return key;
  key |= uint32_t{bytes[1]} << 16;
  if (bytes[1] == '\0') return key;
  key |= uint32_t{bytes[2]} << 8;
  if (bytes[2] == '\0') return key;
  return key | bytes[3];
}

// Whether a name ends within its key.
[[gnu::always_inline]] inline bool ends_in(uint32_t key) { return (key & 0xff) == 0; }

// The name follows. The search below finds an entry where its by_name links are, at its start.
struct Entry {
  avl_node_t by_name;
  avl_node_t by_position;
  const char* name;
  Node* node;
  uint32_t position;
  uint32_t key;  // of the name

  static size_t size_for(const char* text) { return sizeof(Entry) + strlen(text) + 1; }
};
static_assert(offsetof(Entry, by_name) == 0);

// Not strcmp: at the bottom of every look-up, the call would cost more than the comparison. The bytes are compared
// unsigned, which this processor loads with no sign to extend.
// One pointer walks both names, the second at a fixed distance from the first, which leaves a leaf caller one register
// more.
[[gnu::always_inline]] inline int order_of(const char* first, const char* second) {
  const auto* left = reinterpret_cast<const uint8_t*>(first);
  const ptrdiff_t distance = second - first;
  for (; *left == left[distance]; left++) {
    if (*left == '\0') return 0;
  }
  return *left < left[distance] ? -1 : 1;
}

int compare_names(const void* a, const void* b) {
  return order_of(static_cast<const Entry*>(a)->name, static_cast<const Entry*>(b)->name);
}

int compare_positions(const void* a, const void* b) {
  const uint32_t first = static_cast<const Entry*>(a)->position;
  const uint32_t second = static_cast<const Entry*>(b)->position;
  return three_way(first, second);
}

// Inline, since every look-up comes here: most names differ in their first bytes, and many end within them, for which
// a search compares nothing but keys. Asked to `give_place`, it notes where it steps down from, so that when no entry
// has the name, `*where` is where one would go in by_name: the search goes as avl_find's would, since names sort as
// their keys first. A look-up does not ask, and its search notes nothing.
template <bool give_place = false>
[[gnu::always_inline]] inline Entry* entry_named(const Node& directory, const char* name,
                                                 avl_index_t* where = nullptr) {
  const uint32_t key = key_of(name);
  avl_node_t* link = directory.by_name.avl_root;
  avl_node_t* parent = nullptr;
  AvlSide side = AVL_SMALLER;
  const auto step = [&](AvlSide towards) {
    if constexpr (give_place) {
      parent = link;
      side = towards;
    }
    link = link->avl_child[towards];
  };
  if (ends_in(key)) {
    while (link != nullptr && reinterpret_cast<Entry*>(link)->key != key)
      step(key > reinterpret_cast<Entry*>(link)->key ? AVL_LARGER : AVL_SMALLER);
    if constexpr (give_place) {
      if (link == nullptr) *where = avl_index_below(parent, side);
    }
    return reinterpret_cast<Entry*>(link);
  }
  while (link != nullptr) {
    Entry* const entry = reinterpret_cast<Entry*>(link);
    bool larger = key > entry->key;
    if (key == entry->key) {
      const int order = order_of(name + KEY_BYTES, entry->name + KEY_BYTES);
      if (order == 0) return entry;
      larger = order > 0;
    }
    step(larger ? AVL_LARGER : AVL_SMALLER);
  }
  if constexpr (give_place) *where = avl_index_below(parent, side);
  return nullptr;
}

// Whether a name may be "." or "..", or empty, which names the directory itself. No entry has such a name: each one
// finds a node before any entry is searched, so that no link, creation or rename can add it. Only a search that missed
// needs to ask.
[[gnu::always_inline]] inline bool may_name_a_directory(const char* name) { return name[0] == '.' || name[0] == '\0'; }

Entry* entry_from(const Node& directory, uint32_t position) {
  const Entry key{.position = position};
  avl_index_t where;
  void* const exact = avl_find(&directory.by_position, &key, &where);
  return static_cast<Entry*>(exact != nullptr ? exact : avl_nearest(&directory.by_position, where, AVL_LARGER));
}

void insert(avl_tree_t& tree, Entry* entry) {
  avl_index_t where;
  avl_find(&tree, entry, &where);
  avl_insert(&tree, entry, where);
}

// Gives an entry the position after the last one, and puts it there with no search; or, when those have run out, the
// first gap.
void insert_by_position(Node& directory, Entry* entry) {
  auto* const last = static_cast<Entry*>(avl_last(&directory.by_position));
  if (last == nullptr || last->position < POSITION_MAX) {
    entry->position = last != nullptr ? last->position + 1 : FIRST_POSITION;
    return avl_insert(&directory.by_position, entry,
                      avl_index_below(last != nullptr ? &last->by_position : nullptr, AVL_LARGER));
  }
  uint32_t position = FIRST_POSITION;
  for (const Entry& other : avl_of<Entry>(&directory.by_position)) {
    if (other.position != position) break;
    position++;
  }
  entry->position = position;
  insert(directory.by_position, entry);
}

// Takes an entry out of its directory's trees; the names_lock is held as writer. The entry is the caller's to free.
void detach(Node& directory, Entry* entry) {
  avl_remove(&directory.by_name, entry);
  avl_remove(&directory.by_position, entry);
}

void free_entry(Mount& mount, Entry* entry) {
  const size_t size = Entry::size_for(entry->name);
  kmem_free(entry, size);
  refund(mount, size);
}

void erase(Node& directory, Entry* entry) {
  detach(directory, entry);
  free_entry(*directory.mount, entry);
}

// An entry made ready before its directory's names_lock is taken as writer, so that the lock is not held for its
// charge, its allocation and the copy of its name: every other creation, removal and look-up in the directory waits
// while a writer holds it. One that is not placed goes, with its space, when the PreparedEntry does: declared before
// the guard of the names_lock, after the lock.
class [[nodiscard]] PreparedEntry : Immovable {
 public:
  // Its space is yet to be paid for.
  explicit PreparedEntry(const char* name)
      : size_(Entry::size_for(name)), entry_(static_cast<Entry*>(kmem_alloc(size_, AllocFlags::sleep))) {
    *entry_ = {.name = strcpy(reinterpret_cast<char*>(entry_ + 1), name), .key = key_of(name)};
  }
  PreparedEntry(Mount& mount, const char* name) : PreparedEntry(name) {
    if (charge(mount, size_)) paid_by(mount);
  }
  ~PreparedEntry() {
    if (entry_ == nullptr) return;
    kmem_free(entry_, size_);
    if (mount_ != nullptr) refund(*mount_, size_);
  }

  size_t size() const { return size_; }
  // Its space has been taken from `mount`, which gets it back if the entry is not placed.
  void paid_by(Mount& mount) { mount_ = &mount; }
  // False when there was no space for it.
  explicit operator bool() const { return mount_ != nullptr; }

  // The directory's names_lock is held as writer. `where` is the entry's place in by_name, if the caller has found it.
  void place(Node& directory, Node& node, std::optional<avl_index_t> where) {
    entry_->node = &node;
    if (where) {
      avl_insert(&directory.by_name, entry_, *where);
    } else {
      insert(directory.by_name, entry_);
    }
    insert_by_position(directory, entry_);
    entry_ = nullptr;
  }

 private:
  const size_t size_;
  Entry* entry_;
  Mount* mount_ = nullptr;
};

// How a node comes by a name: a new one gets its first; a link, one more for a node that may just have lost its last;
// a rename, one in place of a name that goes at once, which no limit stops.
enum class Naming { first, another, replacing };

bool is_directory(const Node& node) { return node.vnode.v_type == VDIR; }

// A look-up hands these over as they are; a device or a pipe may need another vnode in its place.
[[gnu::always_inline]] inline bool is_file_or_directory(const vnode_t& vp) {
  return vp.v_type == VREG || vp.v_type == VDIR;
}
bool is_empty(const Node& directory) { return avl_numnodes(&directory.by_name) == 0; }

// A directory counts its name, its own "." and the ".." of each directory in it; the names_lock of a directory that
// is named is held. One that is being moved has two names for a moment.
int gain_name(Node& directory, Node& node, Naming naming, const timespec& now) {
  const bool limited = naming != Naming::replacing;
  if (is_directory(node)) {
    if (limited && directory.links >= LINKS_MAX) return EMLINK;
    if (node.links == 0) {
      vn_hold(&node.vnode);
      node.links = 1;
    }
    node.links++;
    directory.links++;
    node.parent = &directory;
    note_change(node, now);
  } else {
    AttributeChange change{node};
    if (node.links == 0 && naming != Naming::first) return ENOENT;
    if (limited && node.links >= LINKS_MAX) return EMLINK;
    if (node.links++ == 0) vn_hold(&node.vnode);
    node.changed = now;
  }
  note_modification(directory, now);
  return 0;
}

// Returns the names' hold, if this was the last of them.
VnodeRef lose_name(Node& directory, Node& node, const timespec& now) {
  bool last;
  if (is_directory(node)) {
    directory.links--;
    node.links--;
    if (node.links == 1) node.links = 0;  // its "." goes with its last name
    last = node.links == 0;
    if (last) node.parent = nullptr;
    note_change(node, now);
  } else {
    AttributeChange change{node};
    last = --node.links == 0;
    node.changed = now;
  }
  note_modification(directory, now);
  return last ? VnodeRef::adopt(&node.vnode) : VnodeRef{};
}

// The directory's names_lock is held as writer. Inline, in the frame of the operation that names: its calls (the
// node's count, the trees) are then no deeper than the directory's checks, and need no register window of their own.
[[gnu::always_inline]] inline int add_name(Node& directory, PreparedEntry& entry, Node& node, Naming naming,
                                           const timespec& now, std::optional<avl_index_t> where = std::nullopt) {
  if (!entry) return ENOSPC;
  if (int error = gain_name(directory, node, naming, now)) return error;
  entry.place(directory, node, where);
  return 0;
}

// The entry is detached, and the caller's to free once it has let go of the names_lock; the names' hold is returned if
// this was the last of them.
VnodeRef remove_entry(Node& directory, Entry* entry, const timespec& now) {
  Node& node = *entry->node;
  detach(directory, entry);
  return lose_name(directory, node, now);
}

int check_search(const Node& directory, cred_t* cr) {
  if (!is_directory(directory)) return ENOTDIR;
  return directory.owner.check_access(&directory.vnode, Access::execute, cr);
}

int check_change(const Node& directory, cred_t* cr) {
  if (directory.links == 0) return ENOENT;
  return directory.owner.check_access(&directory.vnode, Access::write | Access::execute, cr);
}

int check_new_name(const Node& directory, const char* name, cred_t* cr) {
  if (int error = check_search(directory, cr)) return error;
  return find_entry(directory, name) != nullptr ? EEXIST : check_change(directory, cr);
}

// Finds a name that `cr` may take away.
int find_removable(const Node& directory, const char* name, cred_t* cr, Entry** result) {
  if (int error = check_search(directory, cr)) return error;
  if (is_dot_or_dot_dot(name)) return EINVAL;
  *result = entry_named(directory, name);
  if (*result == nullptr) return ENOENT;
  if (int error = check_change(directory, cr)) return error;
  return directory.owner.check_removal((*result)->node->owner, cr);
}

// check_new_name, and on EEXIST `made` is the node that has the name. The names_lock is held. Inline, in the frame of
// the creation, so that its look-up, which is leaf code, takes no register window.
[[gnu::always_inline]] inline int check_name_free(const Node& directory, const char* name, cred_t* cr, VnodeRef& made) {
  if (int error = check_search(directory, cr)) return error;
  if (Node* const taken = find_entry(directory, name)) {
    made = VnodeRef::share(&taken->vnode);
    return EEXIST;
  }
  return check_change(directory, cr);
}

// Makes a node and names it. On EEXIST, `made` is the node that has the name. The name is checked with the names_lock
// shared, and the node and its entry made before it is taken as writer, for only the placing of the name: what can
// have changed in between, the directory's going or the name's being taken, is looked at again. Inline, in the frame
// of the operation that asked: the name's entry and its directory's stamps are at the bottom of a creation's deepest
// chain, one register window nearer the trap.
[[gnu::always_inline]] inline int make_named(Node& directory, const char* name, const vattr_t& wanted,
                                             const char* link_text, cred_t* cr, VnodeRef& made) {
  {
    ReadGuard shared{directory.names_lock};
    if (int error = check_name_free(directory, name, cr, made)) return error;
  }
  PreparedEntry entry{name};
  const Ownership owner = Ownership::for_new_file(directory.owner, wanted, cr);
  VnodeRef vp = make_node(*directory.mount, wanted.va_type, owner, entry.size());
  if (!vp) return ENOSPC;
  entry.paid_by(*directory.mount);
  if (has(wanted.va_mask, AttrMask::device)) vp->v_rdev = wanted.va_rdev;
  Node& node = node_of(vp.get());
  if (int error = link_text != nullptr ? set_link_text(node, link_text, strlen(link_text)) : 0) return error;

  WriteGuard guard{directory.names_lock};
  if (directory.links == 0) return ENOENT;
  // The name stands for no directory, or check_name_free would have found it: its search here is the by_name tree's.
  ASSERT(name[0] != '\0' && !is_dot_or_dot_dot(name));
  avl_index_t where;
  if (const Entry* const taken = entry_named<true>(directory, name, &where)) {
    made = VnodeRef::share(&taken->node->vnode);
    return EEXIST;
  }
  // Read under the directory's lock, so that its times follow the order of its changes.
  const timespec now = time_now();
  node.accessed = node.modified = node.changed = now;
  if (int error = add_name(directory, entry, node, Naming::first, now, where)) return error;
  made = std::move(vp);
  return 0;
}

// rename_lock is held, so that no directory on the way up moves or goes away. One that has gone has no parent.
bool contains(const Node& ancestor, const Node* node) {
  while (node != nullptr && node != &ancestor && node != node->mount->root) node = node->parent;
  return node == &ancestor;
}

int check_move(const Node& node, const Node& from, const Node& to, cred_t* cr) {
  if (!is_directory(node) || &from == &to) return 0;
  if (contains(node, &to)) return EINVAL;
  return node.owner.check_access(&node.vnode, Access::write, cr);  // its ".." changes
}

int check_replacement(const Node& directory, const Node& victim, const Node& node, cred_t* cr) {
  if (int error = directory.owner.check_removal(victim.owner, cr)) return error;
  if (is_directory(victim) != is_directory(node)) return is_directory(victim) ? EISDIR : ENOTDIR;
  return 0;
}

// Holds the names of a directory that is to be replaced, and finds it empty. One that holds the source, whose lock is
// held already, is not.
int hold_empty(Node& victim, const Node& source, std::optional<WriteGuard>& names) {
  if (contains(victim, &source)) return EEXIST;
  names.emplace(victim.names_lock);
  return is_empty(victim) ? 0 : EEXIST;
}

}  // namespace

void start_directory(Node& directory) {
  avl_create(&directory.by_name, compare_names, sizeof(Entry), offsetof(Entry, by_name));
  avl_create(&directory.by_position, compare_positions, sizeof(Entry), offsetof(Entry, by_position));
}

void discard_entries(Node& directory) {
  for (Entry& entry : avl_of<Entry>(&directory.by_position)) erase(directory, &entry);
}

Node* find_entry(const Node& directory, const char* name) {
  if (may_name_a_directory(name)) {
    if (name[0] == '\0' || name[1] == '\0') return const_cast<Node*>(&directory);
    if (name[1] == '.' && name[2] == '\0') return directory.parent;
  }
  const Entry* const entry = entry_named(directory, name);
  return entry != nullptr ? entry->node : nullptr;
}

int add_entry(Node& directory, const char* name, Node& node, const timespec& now) {
  PreparedEntry entry{*directory.mount, name};
  return add_name(directory, entry, node, Naming::first, now);
}

namespace {

// The ways out of lookup's quick way, each reached by a tail call. Each first lowers the processor's mask if an
// interrupt came while the quick way held it up, since leaf code cannot call to do so.

// The caller holds the names_lock and hands it over.
[[gnu::noinline]] int lookup_holding_names(Node& parent, const char* name, vnode_t** result, cred_t* cr) {
  lower_level_if_pending();
  RwGuard guard{parent.names_lock, already_held};
  Node* const node = find_entry(parent, name);
  if (node == nullptr) return ENOENT;
  auto found = VnodeRef::share(&node->vnode);
  guard.unlock();
  return deliver_vnode(std::move(found), result, cr);
}

// The whole way, from the start: the owner's bits did not answer the check, or the names_lock needs more than its
// quick way in.
[[gnu::noinline]] int lookup_fully(Node& parent, const char* name, vnode_t** result, cred_t* cr) {
  lower_level_if_pending();
  if (int error = check_search(parent, cr)) return error;
  rw_enter(&parent.names_lock, RwMode::reader);
  return lookup_holding_names(parent, name, result, cr);
}

// The name is not there. The caller hands over the names_lock if `names_held`.
[[gnu::noinline]] int miss_fully(Node& parent, bool names_held) {
  lower_level_if_pending();
  if (names_held) rw_exit(&parent.names_lock);
  return ENOENT;
}

// No entry has the name, as every creation finds: leaf code too while the names_lock lets go by its quick way. A name
// that stands for the directory or its parent is looked up again with the lock still held. The caller hands over the
// names_lock.
[[gnu::noinline]] int lookup_missed(Node& parent, const char* name, vnode_t** result, cred_t* cr) {
  if (may_name_a_directory(name)) return lookup_holding_names(parent, name, result, cr);
  if (!rw_exit_reader_quickly(&parent.names_lock)) [[unlikely]]
    return miss_fully(parent, true);
  if (level_pending()) [[unlikely]]
    return miss_fully(parent, false);
  return ENOENT;
}

// The node is held, and its v_lock let go with `word` in it, which may name someone who waits. The caller hands over
// the names_lock if `names_held`.
[[gnu::noinline]] int finish_lookup(Node& parent, Node& node, vnode_t** result, cred_t* cr, uint32_t word,
                                    bool names_held) {
  lower_level_if_pending();
  if (word != thread_tag(curthread)) mutex_exit_contended(&node.vnode.v_lock, word);
  if (names_held) rw_exit(&parent.names_lock);
  return deliver_vnode(VnodeRef::adopt(&node.vnode), result, cr);
}

}  // namespace

// The common look-up, of a name that its directory's owner searches while nobody changes the directory, is leaf code:
// it takes the names_lock and the found node's v_lock by their quick ways, and calls nothing but in a tail call, so it
// needs no register window. Every step of a walk through memfs comes here. The node cannot lose its last name, and so
// its names' hold, while the names_lock is held, so it may be held then; the lock may go once it is. An interrupt that
// comes while the quick way into the lock holds the level up waits the few instructions to the way out: every way out
// lowers the processor's mask if one came.
int lookup(vnode_t* directory, const char* name, vnode_t** result, pathname_t*, LookupFlags, vnode_t*, cred_t* cr) {
  Node& parent = node_of(directory);
  if (!is_directory(parent) || !parent.owner.owner_may(Access::execute, cr)) [[unlikely]]
    return lookup_fully(parent, name, result, cr);
  if (!rw_enter_quickly(&parent.names_lock, RwMode::reader)) [[unlikely]]
    return lookup_fully(parent, name, result, cr);

  const Entry* const entry = entry_named(parent, name);
  if (entry == nullptr) return lookup_missed(parent, name, result, cr);
  Node* const node = entry->node;
  vnode_t* const vp = &node->vnode;
  if (!mutex_claim(&vp->v_lock)) [[unlikely]]
    return lookup_holding_names(parent, name, result, cr);
  vp->v_count++;
  const uint32_t word = mutex_release(&vp->v_lock);
  if (word != thread_tag(curthread)) [[unlikely]]
    return finish_lookup(parent, *node, result, cr, word, true);
  if (!rw_exit_reader_quickly(&parent.names_lock)) [[unlikely]]
    return finish_lookup(parent, *node, result, cr, word, true);
  if (level_pending() || !is_file_or_directory(*vp)) [[unlikely]]
    return finish_lookup(parent, *node, result, cr, word, false);
  *result = vp;
  return 0;
}

int create_file(vnode_t* directory, const char* name, vattr_t* wanted, vcexcl exclusive, Access access,
                vnode_t** result, cred_t* cr, FileFlags) {
  if (wanted->va_type == VNON || wanted->va_type == VDIR || wanted->va_type == VLNK) return EINVAL;
  VnodeRef vp;
  const int error = make_named(node_of(directory), name, *wanted, nullptr, cr, vp);
  if (error == EEXIST) return reuse_file(std::move(vp), *wanted, exclusive, access, result, cr);
  return error != 0 ? error : deliver_vnode(std::move(vp), result, cr);
}

int make_directory(vnode_t* directory, const char* name, vattr_t* wanted, vnode_t** result, cred_t* cr) {
  VnodeRef vp;
  const int error = make_named(node_of(directory), name, *wanted, nullptr, cr, vp);
  if (error == 0) *result = vp.hand_over();
  return error;
}

int make_symlink(vnode_t* directory, const char* name, vattr_t* wanted, const char* target, cred_t* cr) {
  VnodeRef vp;
  return make_named(node_of(directory), name, *wanted, target, cr, vp);
}

int make_link(vnode_t* directory, vnode_t* vp, const char* name, cred_t* cr) {
  vp = underlying(vp);
  if (vp->v_vfsp != directory->v_vfsp) return EXDEV;
  if (vp->v_type == VDIR) return EPERM;

  Node& parent = node_of(directory);
  PreparedEntry entry{*parent.mount, name};
  WriteGuard guard{parent.names_lock};
  if (int error = check_new_name(parent, name, cr)) return error;
  return add_name(parent, entry, node_of(vp), Naming::another, time_now());
}

// The entry is freed, and the names' hold let go of, after the names_lock. That hold is most often the file's last, and
// is let go of in this frame: the file's disposal, with its pages and its space, is the deepest chain of a removal.
int remove_file(vnode_t* directory, const char* name, cred_t* cr) {
  Node& parent = node_of(directory);
  VnodeRef last_hold;
  Entry* entry;
  {
    WriteGuard guard{parent.names_lock};
    if (int error = find_removable(parent, name, cr, &entry)) return error;
    if (is_directory(*entry->node)) return EPERM;
    if (entry->node->vnode.v_vfsmountedhere != nullptr) return EBUSY;
    last_hold = remove_entry(parent, entry, time_now());
  }
  free_entry(*parent.mount, entry);
  if (vnode_t* vp = last_hold.hand_over()) vn_rele_in_frame(vp);
  return 0;
}

int remove_directory(vnode_t* directory, const char* name, vnode_t* current_directory, cred_t* cr) {
  Node& parent = node_of(directory);
  VnodeRef last_hold;
  MutexGuard shape{parent.mount->rename_lock};
  WriteGuard guard{parent.names_lock};
  Entry* entry;
  if (int error = find_removable(parent, name, cr, &entry)) return error;

  Node& victim = *entry->node;
  if (!is_directory(victim)) return ENOTDIR;
  if (&victim.vnode == current_directory) return EINVAL;
  WriteGuard emptied{victim.names_lock};  // against a call that would make a name in it, and a look-up of its ".."
  MountPointGuard not_mounted_on;
  if (int error = not_mounted_on.enter(&victim.vnode)) return error;
  if (!is_empty(victim)) return EEXIST;
  last_hold = remove_entry(parent, entry, time_now());
  free_entry(*parent.mount, entry);
  return 0;
}

int rename(vnode_t* from, const char* old_name, vnode_t* to, const char* new_name, cred_t* cr) {
  if (from->v_vfsp != to->v_vfsp) return EXDEV;
  Node& source = node_of(from);
  Node& target = node_of(to);
  VnodeRef last_hold;
  MutexGuard shape{source.mount->rename_lock};
  WriteGuard source_names{source.names_lock};
  std::optional<WriteGuard> target_names;
  if (&target != &source) target_names.emplace(target.names_lock);

  Entry* old_entry;
  if (int error = find_removable(source, old_name, cr, &old_entry)) return error;
  if (int error = check_search(target, cr)) return error;
  if (is_dot_or_dot_dot(new_name)) return EINVAL;
  Node& node = *old_entry->node;
  Entry* const taken = entry_named(target, new_name);
  if (taken != nullptr && taken->node == &node) return 0;
  if (int error = check_change(target, cr)) return error;
  if (int error = check_move(node, source, target, cr)) return error;
  std::optional<WriteGuard> moved_names;  // its count and its ".." change
  if (is_directory(node)) moved_names.emplace(node.names_lock);

  MountPointGuard node_not_mounted_on;
  MountPointGuard victim_not_mounted_on;
  std::optional<WriteGuard> victim_names;
  if (int error = node_not_mounted_on.enter(&node.vnode)) return error;
  const timespec now = time_now();
  if (taken == nullptr) {
    PreparedEntry entry{*target.mount, new_name};
    if (int error = add_name(target, entry, node, Naming::another, now)) return error;
  } else {
    Node& victim = *taken->node;
    if (int error = check_replacement(target, victim, node, cr)) return error;
    if (int error = is_directory(victim) ? hold_empty(victim, source, victim_names) : 0) return error;
    if (int error = victim_not_mounted_on.enter(&victim.vnode)) return error;
    if (int error = gain_name(target, node, Naming::replacing, now)) return error;
    taken->node = &node;
    last_hold = lose_name(target, victim, now);
  }
  const VnodeRef never_the_last = remove_entry(source, old_entry, now);
  free_entry(*source.mount, old_entry);
  return 0;
}

int read_directory(vnode_t* vp, uio_t* uio, cred_t*, bool* at_end) {
  Node& directory = node_of(vp);
  if (!is_directory(directory)) return ENOTDIR;
  if (uio->_uio_offset < 0) return EINVAL;
  note_access(directory);

  ReadGuard guard{directory.names_lock};
  *at_end = true;
  if (directory.links == 0 || uio->_uio_offset > POSITION_MAX) return 0;

  DirectoryReader reader{uio};
  int error = 0;
  if (uio->_uio_offset == DOT_POSITION) error = reader.add(directory.id, ".", 1, DOT_DOT_POSITION);
  if (error == 0 && uio->_uio_offset == DOT_DOT_POSITION)
    error = reader.add(directory.parent->id, "..", 2, FIRST_POSITION);
  for (Entry* entry = entry_from(directory, uio->_uio_offset); error == 0 && entry != nullptr;
       entry = static_cast<Entry*>(avl_walk(&directory.by_position, entry, AVL_LARGER))) {
    error = reader.add(entry->node->id, entry->name, strlen(entry->name), entry->position + 1);
  }
  *at_end = error == 0;
  return reader.result(error);
}

}  // namespace memfs
