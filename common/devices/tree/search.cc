// Walking the device tree, and finding nodes in it.
#include <os/lib/string.h>
#include <os/time/clock.h>

#include "../framework.h"

namespace {

// Visits `first` and its later siblings, each followed by its descendants.
Walk i_ddi_while_sibling(dev_info_t* first, NodeVisitor* visit, void* arg) {
  // The next sibling is in hand before the visit, so the loop goes on even if the visitor takes
  // the node out of the chain.
  for (dev_info_t& dip : chain_removable<&dev_info::devi_sibling>(first)) {
    const Walk wish = visit(&dip, arg);
    if (wish == Walk::stop) return Walk::stop;
    if (wish != Walk::proceed && wish != Walk::skip_siblings) continue;
    if (i_ddi_walk_devs(ddi_get_child(&dip), visit, arg) == Walk::stop) return Walk::stop;
    // skip_siblings still lets the node's own descendants be visited; it ends only this chain.
    if (wish == Walk::skip_siblings) break;
  }
  return Walk::proceed;
}

Walk i_walk_sibs(dev_info_t* first, NodeVisitor* visit, void* arg) {
  for (dev_info_t& dip : chain_removable<&dev_info::devi_sibling>(first)) {
    if (i_ndi_walkdevs_bottom_up(&dip, visit, arg) == Walk::stop) return Walk::stop;
  }
  return Walk::proceed;
}

// Depth first: a node, its children, then its later siblings.
template <typename Test>
dev_info_t* first_match(dev_info_t* first, const Test& test) {
  for (dev_info_t& dip : chain<&dev_info::devi_sibling>(first)) {
    if (test(dip)) return &dip;
    if (dev_info_t* found = first_match(ddi_get_child(&dip), test)) return found;
  }
  return nullptr;
}

bool has_instance(const dev_info_t& dip, int instance) {
  // NO_INSTANCE as the argument fits every node; a node that has no number itself fits nothing
  // else.
  return instance == NO_INSTANCE || dip.devi_instance == instance;
}

dev_info_t* ddi_find_devinfo_search(dev_info_t* top, const char* node_name, int instance, bool attached) {
  return first_match(top, [=](const dev_info_t& dip) {
    return has_instance(dip, instance) && strings_equal(dip.devi_node_name, node_name) &&
           (!attached || dip.devi_ops != nullptr);
  });
}

dev_info_t* ddi_find_devinfo_search_for_major(dev_info_t* top, major_t major, int instance) {
  return first_match(
      top, [=](const dev_info_t& dip) { return has_instance(dip, instance) && ddi_driver_major(&dip) == major; });
}

bool has_address(dev_info_t* dip, const char* address, SiblingMatch match, NodeNamer* namer) {
  if (ddi_get_name_addr(dip) == nullptr) {
    if (has(match, SiblingMatch::initialize)) {
      // The result is not needed: a node that still has no address fails the test at the end.
      ddi_initchild(ddi_get_parent(dip), dip);
    } else if (has(match, SiblingMatch::use_namer) && namer != nullptr) {
      char future[DEVICE_NAME_MAX];
      // Compares what the namer puts in the local buffer; the node is not initialised for it here.
      return namer(dip, future, sizeof future) == DEV_OK && strings_equal(future, address);
    }
  }
  return ddi_get_name_addr(dip) != nullptr && strings_equal(ddi_get_name_addr(dip), address);
}

// Another child of the same parent with the address of `dip`.
dev_info_t* find_twin(dev_info_t* dip, const char* name, SiblingMatch match, NodeNamer* namer) {
  const char* address = ddi_get_name_addr(dip);
  if (address == nullptr) return nullptr;
  ReadGuard guard{devinfo_tree_lock};
  dev_info_t* found = find_sibling(ddi_get_child(ddi_get_parent(dip)), name, address, match, namer);
  // The first search may stop at `dip` itself, and then a second one goes on behind it. Among the
  // children dip, B with one address it finds dip and then B; among A, dip it finds A at once.
  return found != dip ? found : find_sibling(ddi_get_next_sibling(dip), name, address, match, namer);
}

// driver_busy is not a mismatch: nothing was compared, so the whole pass has to be repeated.
enum class Comparison { same, different, driver_busy };

// A node's addresses change inside its driver's busy marker, which is not waited for under the tree lock.
Comparison compare_address(const dev_info_t& dip, const char* address) {
  const major_t major = ddi_driver_major(&dip);
  if (major == NO_MAJOR) return Comparison::different;

  devnames& driver = devnamesp[major];
  MutexGuard guard{driver.dn_lock};
  int circular;
  // The marker's owner may want the tree lock too, as init_node does when it looks for a
  // duplicate, so waiting here could leave each waiting for the other.
  if (!e_ddi_tryenter_driver_list(&driver, &circular)) return Comparison::driver_busy;
  // The same split as in append_node: a node taken back to DS_BOUND is still found by its last
  // address.
  const char* own = i_ddi_node_state(&dip) < DS_INITIALIZED ? dip.devi_last_addr : dip.devi_addr;
  const bool same = own != nullptr && strings_equal(own, address);
  e_ddi_exit_driver_list(&driver, circular);
  return same ? Comparison::same : Comparison::different;
}

// False when a driver was busy, and the search has to be repeated.
bool try_find_child(dev_info_t* parent, const char* name, const char* address, dev_info_t** found) {
  ReadGuard guard{devinfo_tree_lock};
  for (dev_info_t& child : children_of(parent)) {
    if (!strings_equal(ddi_node_name(&child), name)) continue;
    const Comparison result = compare_address(child, address);
    // Returning drops the tree lock, so that the driver's owner can get on before the next try.
    if (result == Comparison::driver_busy) return false;
    if (result == Comparison::same) {
      *found = &child;
      break;
    }
  }
  return true;
}

}  // namespace

// Descends by iteration, so that the stack grows only with the later siblings' subtrees.
Walk i_ddi_walk_devs(dev_info_t* dip, NodeVisitor* visit, void* arg) {
  while (dip != nullptr) {
    const Walk wish = visit(dip, arg);
    if (wish == Walk::stop) return Walk::stop;
    if (wish == Walk::skip_siblings) {
      dip = ddi_get_child(dip);
    } else if (wish == Walk::skip_children || ddi_get_child(dip) == nullptr) {
      dip = ddi_get_next_sibling(dip);
    } else {
      // The later siblings and their subtrees come before the node's own children. With A, its
      // children B and C, and A's sibling D, the order is A, D, B, C. A parent is still visited
      // before its children.
      if (i_ddi_while_sibling(ddi_get_next_sibling(dip), visit, arg) == Walk::stop) return Walk::stop;
      dip = ddi_get_child(dip);
    }
  }
  return Walk::proceed;
}

void ddi_walk_devs(dev_info_t* dip, NodeVisitor* visit, void* arg) { i_ddi_walk_devs(dip, visit, arg); }

Walk i_ndi_walkdevs_bottom_up(dev_info_t* dip, NodeVisitor* visit, void* arg) {
  if (i_walk_sibs(ddi_get_child(dip), visit, arg) == Walk::stop) return Walk::stop;
  // The children are done by now, so skip_children and skip_siblings count as proceed. The node is
  // not touched after its visit, so the visitor may free it.
  return visit(dip, arg) == Walk::stop ? Walk::stop : Walk::proceed;
}

dev_info_t* ddi_find_devinfo(const char* node_name, int instance, bool attached) {
  ReadGuard guard{devinfo_tree_lock};
  // No hold is taken, and the tree lock is dropped on return: the caller needs its own means of
  // keeping the node.
  return ddi_find_devinfo_search(ddi_root_node(), node_name, instance, attached);
}

dev_info_t* ddi_find_devinfo_bymajor(major_t major, int instance) {
  ReadGuard guard{devinfo_tree_lock};
  return ddi_find_devinfo_search_for_major(ddi_root_node(), major, instance);
}

dev_info_t* find_sibling(dev_info_t* first, const char* name, const char* address, SiblingMatch match,
                         NodeNamer* namer) {
  const bool by_driver = has(match, SiblingMatch::by_driver);
  const major_t major = by_driver ? ddi_name_to_major(name) : NO_MAJOR;
  // Otherwise an unknown driver name would fit every node whose devi_major is NO_MAJOR.
  if (by_driver && major == NO_MAJOR) return nullptr;

  for (dev_info_t& dip : chain<&dev_info::devi_sibling>(first)) {
    const bool named = by_driver ? dip.devi_major == major : strings_equal(dip.devi_node_name, name);
    if (named && has_address(&dip, address, match, namer)) return &dip;
  }
  return nullptr;
}

dev_info_t* find_child(dev_info_t* parent, const char* driver, const char* address, NodeNamer* namer) {
  ReadGuard guard{devinfo_tree_lock};
  return find_sibling(ddi_get_child(parent), driver, address, SiblingMatch::by_driver | SiblingMatch::use_namer, namer);
}

dev_info_t* find_duplicate_child(dev_info_t*, dev_info_t* dip) {
  // init_node calls this once the parent has been told to initialise `dip`. Siblings without an
  // address are passed over.
  return find_twin(dip, ddi_node_name(dip), SiblingMatch::none, nullptr);
}

dev_info_t* find_other_child(dev_info_t* dip, NodeNamer* namer) {
  // Goes by driver, not by node name, and asks the namer, so that a sibling not yet initialised
  // counts as well.
  return find_twin(dip, ddi_binding_name(dip), SiblingMatch::by_driver | SiblingMatch::use_namer, namer);
}

dev_info_t* ndi_devi_find(dev_info_t* parent, const char* node_name, const char* address) {
  if (parent == nullptr || node_name == nullptr || address == nullptr) return nullptr;
  dev_info_t* found = nullptr;
  while (!try_find_child(parent, node_name, address, &found)) delay(1);
  // Null means that one whole pass met neither a busy driver nor a match. A node that is found is
  // not held.
  return found;
}
