// An intrusive, height-balanced search tree. Arguments and results are the caller's records, which embed an
// avl_node_t. It never allocates and has no lock of its own.
#pragma once

#include <os/types.h>

// A direction in the order, which is also the index of a node's child on that side.
enum AvlSide : uint16_t { AVL_SMALLER, AVL_LARGER };

struct avl_node {
  avl_node* avl_child[2];
  avl_node* avl_parent;
  AvlSide avl_child_index;  // which child of its parent this is
  int16_t avl_balance;      // height of the larger side minus height of the smaller
};
using avl_node_t = avl_node;

// Returns exactly -1, 0 or 1, as `value` sorts before, with or after `record`.
using avl_compare_t = int (*)(const void* value, const void* record);

struct avl_tree {
  avl_node_t* avl_root;
  avl_compare_t avl_compar;
  size_t avl_offset;  // of the node in a record
  size_t avl_numnodes;
  size_t avl_size;
};
using avl_tree_t = avl_tree;

// Where a missing value would go; good until the tree changes.
using avl_index_t = uintptr_t;

extern "C" {

void avl_create(avl_tree_t* tree, avl_compare_t compar, size_t size, size_t offset);
void avl_destroy(avl_tree_t* tree);
size_t avl_numnodes(const avl_tree_t* tree);
void* avl_find(const avl_tree_t* tree, const void* value, avl_index_t* where);
void avl_insert(avl_tree_t* tree, void* record, avl_index_t where);
void avl_remove(avl_tree_t* tree, void* record);
void* avl_first(const avl_tree_t* tree);
void* avl_last(const avl_tree_t* tree);
void* avl_walk(const avl_tree_t* tree, const void* record, AvlSide direction);
void* avl_nearest(const avl_tree_t* tree, avl_index_t where, AvlSide direction);
void* avl_deepest(const avl_tree_t* tree);

}  // extern "C"

// The insertion point at `parent`'s child on `side`, which is empty; a null parent is the root of an empty tree. It is
// what avl_find gives when its search ends there, so a search of the caller's own may give it too.
[[gnu::always_inline]] inline avl_index_t avl_index_below(const avl_node_t* parent, AvlSide side) {
  return reinterpret_cast<avl_index_t>(parent) | side;
}

// avl_find for hot paths, with the comparison inline. order(record) is below, at or above zero as what is wanted sorts
// before, with or after the record. On a miss, `where` is where it would go, as avl_find gives it.
template <typename T, typename Order>
[[gnu::always_inline]] inline T* avl_search(const avl_tree_t* tree, Order order, avl_index_t* where) {
  avl_node_t* parent = nullptr;
  AvlSide side = AVL_SMALLER;
  for (avl_node_t* node = tree->avl_root; node != nullptr; node = node->avl_child[side]) {
    T* record = reinterpret_cast<T*>(reinterpret_cast<char*>(node) - tree->avl_offset);
    const int sorts = order(*record);
    if (sorts == 0) return record;
    parent = node;
    side = sorts < 0 ? AVL_SMALLER : AVL_LARGER;
  }
  *where = avl_index_below(parent, side);
  return nullptr;
}

// The same where no place is wanted: once inlined, nothing keeps the parent.
template <typename T, typename Order>
[[gnu::always_inline]] inline T* avl_search(const avl_tree_t* tree, Order order) {
  avl_index_t unused;
  return avl_search<T>(tree, order, &unused);
}

// for (T& record : avl_of<T>(&tree)), in ascending order. The body may remove the record it is given.
template <typename T>
class avl_of {
 public:
  explicit avl_of(const avl_tree_t* tree) : tree_(tree) { step_to(avl_first(tree)); }

  avl_of begin() const { return *this; }
  std::nullptr_t end() const { return nullptr; }
  bool operator!=(std::nullptr_t) const { return current_ != nullptr; }
  T& operator*() const { return *static_cast<T*>(current_); }
  void operator++() { step_to(next_); }

 private:
  void step_to(void* record) {
    current_ = record;
    next_ = avl_walk(tree_, record, AVL_LARGER);
  }

  const avl_tree_t* tree_;
  void* current_;
  void* next_;
};
