// AVL trees. Nodes know their parents, so every operation is a loop: nothing here recurses.
//
// An insertion point is the address of the parent-to-be with the side in its lowest bit.
#include <os/lib/avl.h>

namespace {

constexpr AvlSide other(AvlSide side) { return side == AVL_SMALLER ? AVL_LARGER : AVL_SMALLER; }

// The balance of a node that leans to `side`, and the side that a balance (or a comparison) points to.
constexpr int lean_of(AvlSide side) { return side == AVL_SMALLER ? -1 : 1; }
constexpr AvlSide side_of(int balance) { return balance > 0 ? AVL_LARGER : AVL_SMALLER; }

avl_node_t* parent_at(avl_index_t where) { return reinterpret_cast<avl_node_t*>(where & ~avl_index_t{1}); }
AvlSide side_at(avl_index_t where) { return static_cast<AvlSide>(where & 1); }

avl_node_t* node_of(const avl_tree_t* tree, const void* record) {
  return reinterpret_cast<avl_node_t*>(reinterpret_cast<uintptr_t>(record) + tree->avl_offset);
}

void* record_of(const avl_tree_t* tree, avl_node_t* node) {
  return node == nullptr ? nullptr : reinterpret_cast<char*>(node) - tree->avl_offset;
}

avl_node_t* extreme(avl_node_t* node, AvlSide side) {
  while (node != nullptr && node->avl_child[side] != nullptr) node = node->avl_child[side];
  return node;
}

// Makes `child`, which may be null, that child of `parent`; or the root, if `parent` is null.
void attach(avl_tree_t* tree, avl_node_t* parent, AvlSide side, avl_node_t* child) {
  (parent != nullptr ? parent->avl_child[side] : tree->avl_root) = child;
  if (child == nullptr) return;
  child->avl_parent = parent;
  child->avl_child_index = side;
}

void take_place(avl_tree_t* tree, const avl_node_t* old, avl_node_t* node) {
  attach(tree, old->avl_parent, old->avl_child_index, node);
}

// Lifts `node` above its parent, keeping the order.
void lift(avl_tree_t* tree, avl_node_t* node) {
  avl_node_t* parent = node->avl_parent;
  const AvlSide side = node->avl_child_index;
  take_place(tree, parent, node);
  attach(tree, parent, side, node->avl_child[other(side)]);
  attach(tree, node, other(side), parent);
}

// Rebalances a node whose `heavy` side is two taller than the other. Returns whether the subtree became lower.
bool rotate(avl_tree_t* tree, avl_node_t* node, AvlSide heavy) {
  const int lean = lean_of(heavy);
  avl_node_t* child = node->avl_child[heavy];
  const int child_balance = child->avl_balance;

  if (child_balance != -lean) {
    lift(tree, child);
    node->avl_balance = lean - child_balance;
    child->avl_balance = child_balance - lean;
    return child_balance != 0;
  }

  avl_node_t* grandchild = child->avl_child[other(heavy)];
  lift(tree, grandchild);
  lift(tree, grandchild);
  child->avl_balance = grandchild->avl_balance == -lean ? lean : 0;
  node->avl_balance = grandchild->avl_balance == lean ? -lean : 0;
  grandchild->avl_balance = 0;
  return true;
}

// The `side` of `node` has become one lower.
void rebalance_after_removal(avl_tree_t* tree, avl_node_t* node, AvlSide side) {
  while (node != nullptr) {
    avl_node_t* parent = node->avl_parent;
    const AvlSide index = node->avl_child_index;
    if (node->avl_balance == 0) {
      node->avl_balance = -lean_of(side);
      return;
    }
    if (node->avl_balance == lean_of(side)) {
      node->avl_balance = 0;
    } else if (!rotate(tree, node, other(side))) {
      return;
    }
    node = parent;
    side = index;
  }
}

}  // namespace

void avl_create(avl_tree_t* tree, avl_compare_t compar, size_t size, size_t offset) {
  ASSERT(offset + sizeof(avl_node_t) <= size);
  *tree = {.avl_root = nullptr, .avl_compar = compar, .avl_offset = offset, .avl_numnodes = 0, .avl_size = size};
}

void avl_destroy(avl_tree_t* tree) { ASSERT(tree->avl_root == nullptr); }

size_t avl_numnodes(const avl_tree_t* tree) { return tree->avl_numnodes; }

void* avl_find(const avl_tree_t* tree, const void* value, avl_index_t* where) {
  avl_node_t* parent = nullptr;
  AvlSide side = AVL_SMALLER;
  for (avl_node_t* node = tree->avl_root; node != nullptr; node = node->avl_child[side]) {
    void* record = record_of(tree, node);
    const int order = tree->avl_compar(value, record);
    if (order == 0) return record;
    parent = node;
    side = side_of(order);
  }
  if (where != nullptr) *where = avl_index_below(parent, side);
  return nullptr;
}

void avl_insert(avl_tree_t* tree, void* record, avl_index_t where) {
  avl_node_t* node = node_of(tree, record);
  *node = {};
  attach(tree, parent_at(where), side_at(where), node);
  tree->avl_numnodes++;

  // Each time round, the subtree at `node` has become one taller.
  for (; avl_node_t* parent = node->avl_parent; node = parent) {
    const int lean = lean_of(node->avl_child_index);
    if (parent->avl_balance == lean) {
      rotate(tree, parent, node->avl_child_index);
      return;
    }
    parent->avl_balance += lean;
    if (parent->avl_balance == 0) return;
  }
}

void avl_remove(avl_tree_t* tree, void* record) {
  avl_node_t* node = node_of(tree, record);
  tree->avl_numnodes--;

  // Only a node with at most one child can be cut out. Otherwise a neighbour, which is such a node, is cut out instead
  // and then takes this one's place.
  avl_node_t* cut = node;
  if (node->avl_child[AVL_SMALLER] != nullptr && node->avl_child[AVL_LARGER] != nullptr) {
    const AvlSide heavy = side_of(node->avl_balance);
    cut = extreme(node->avl_child[heavy], other(heavy));
  }
  avl_node_t* shrunk = cut->avl_parent;
  const AvlSide side = cut->avl_child_index;
  take_place(tree, cut, cut->avl_child[cut->avl_child[AVL_SMALLER] != nullptr ? AVL_SMALLER : AVL_LARGER]);

  if (cut != node) {
    take_place(tree, node, cut);
    attach(tree, cut, AVL_SMALLER, node->avl_child[AVL_SMALLER]);
    attach(tree, cut, AVL_LARGER, node->avl_child[AVL_LARGER]);
    cut->avl_balance = node->avl_balance;
    if (shrunk == node) shrunk = cut;
  }
  rebalance_after_removal(tree, shrunk, side);
}

void* avl_first(const avl_tree_t* tree) { return record_of(tree, extreme(tree->avl_root, AVL_SMALLER)); }

void* avl_last(const avl_tree_t* tree) { return record_of(tree, extreme(tree->avl_root, AVL_LARGER)); }

void* avl_walk(const avl_tree_t* tree, const void* record, AvlSide direction) {
  if (record == nullptr) return nullptr;
  avl_node_t* node = node_of(tree, record);
  if (avl_node_t* child = node->avl_child[direction]) return record_of(tree, extreme(child, other(direction)));
  while (node->avl_parent != nullptr && node->avl_child_index == direction) node = node->avl_parent;
  return record_of(tree, node->avl_parent);
}

void* avl_nearest(const avl_tree_t* tree, avl_index_t where, AvlSide direction) {
  void* parent = record_of(tree, parent_at(where));
  return side_at(where) == direction ? avl_walk(tree, parent, direction) : parent;
}

void* avl_deepest(const avl_tree_t* tree) {
  avl_node_t* deepest = nullptr;
  for (avl_node_t* node = tree->avl_root; node != nullptr; node = node->avl_child[side_of(node->avl_balance)]) {
    deepest = node;
  }
  return record_of(tree, deepest);
}
