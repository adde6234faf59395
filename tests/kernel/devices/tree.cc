// The tree, its state machine, binding and instance numbers. The first cases rely on being the first to use the leaf.
#include <kplt/prom.h>
#include <modules/bindings.h>

#include <initializer_list>

#include "common/devices/framework.h"
#include "support.h"

extern char* mta_drivers;
extern int deferred_attach_on;

namespace {

// Steps through the firmware's children and the tree's side by side, and calls itself for each
// pair. Whatever follows the last match must not be a firmware node, so nodes from elsewhere may
// only come after them.
void check_mirrors_firmware(const dev_info_t* parent) {
  const dev_info_t* dip = ddi_get_child(parent);
  for (pnode_t node = prom_childnode(ddi_get_nodeid(parent)); node != PROM_NO_NODE; node = prom_nextnode(node)) {
    char name[64] = {};
    prom_getprop(node, "name", name);
    REQUIRE(dip != nullptr && ddi_get_nodeid(dip) == node && ndi_dev_is_prom_node(dip), name);
    CHECK_TEXT(ddi_node_name(dip), name);
    check_mirrors_firmware(dip);
    dip = ddi_get_next_sibling(dip);
  }
  CHECK(dip == nullptr || !ndi_dev_is_prom_node(dip));
}

bool is_orphan(const dev_info_t* dip) {
  MutexGuard guard{orphanlist.dn_lock};
  return in_dn_list(&orphanlist, dip) != nullptr;
}

// Notes the initials of the nodes that it visits, and gives one answer at one of them.
struct Itinerary {
  char at;
  Walk answer;
  // Starts as zeros, so strlen finds the next free place; there is room for 15 visits and the
  // final zero.
  char visited[16] = {};

  static Walk visit(dev_info_t* dip, void* arg) {
    auto& self = *static_cast<Itinerary*>(arg);
    self.visited[strlen(self.visited)] = *ddi_node_name(dip);
    return *ddi_node_name(dip) == self.at ? self.answer : Walk::proceed;
  }
};

}  // namespace

TEST("the tree is the firmware's, in its order") { check_mirrors_firmware(ddi_root_node()); }

TEST("instance numbers come from the file, whose first word holds, and then fill the gaps") {
  Node three{test_bus(), "testleaf", "three"}, zero{test_bus(), "testleaf", "zero"};
  Node first{test_bus(), "testleaf", "taken"}, second{test_bus(), "leafalias", "b"}, third{test_bus(), "testleaf", "c"};
  // Numbers are given out in the order of these rows, at initialisation, and not in the order of
  // creation. 3 and 0 are on file, and 1 belongs to the leaf named one in the next test, so the
  // gaps are 2, 4 and 5. The alias draws from the same numbers, as it leads to the same driver.
  const struct {
    Node& node;
    int instance;
  } expected[] = {{three, 3}, {zero, 0}, {first, 2}, {second, 4}, {third, 5}};
  for (const auto& row : expected) {
    CHECK_EQ(row.node.initialize(), DEV_OK);
    CHECK_EQ(ddi_get_instance(row.node), row.instance);
  }

  // A number is kept only once a probe has seen it.
  CHECK_EQ(first.offline(ConfigFlags::uninitialize), DEV_OK);
  Node heir{test_bus(), "testleaf", "heir"};
  CHECK_EQ(heir.online(), DEV_OK);
  CHECK_EQ(ddi_get_instance(heir), 2);
  CHECK_EQ(heir.offline(ConfigFlags::uninitialize), DEV_OK);
  CHECK_EQ(first.initialize(), DEV_OK);
  CHECK_EQ(ddi_get_instance(first), 6);
}

TEST("a bus that is absent gives its number back, and the numbers below it stay") {
  Node inner{test_bus(1), "testbus", "inner", "absent"};
  CHECK_EQ(inner.online(), DEV_FAILED);
  CHECK_EQ(i_ddi_node_state(inner), DS_BOUND);
  Node other{test_bus(1), "testbus", "other"};
  CHECK_EQ(other.online(), DEV_OK);
  // inner had a number for a while and gave it back when its probe failed, so other gets 2, the
  // first after those of the two test buses.
  CHECK_EQ(ddi_get_instance(other), 2);

  inner.clear("absent");
  Node leaf{inner, "testleaf", "one"};
  // On-lining the leaf must first bring up inner, which is still only bound.
  CHECK_EQ(leaf.online(), DEV_OK);
  CHECK_EQ(i_ddi_node_state(inner), DS_READY);
  CHECK_EQ(ddi_get_instance(leaf), 1);
}

TEST("a duplicate is refused, and its sibling keeps its provisional number") {
  Node original{test_bus(), "testleaf", "twin"}, duplicate{test_bus(), "testleaf", "twin"};
  Node next{test_bus(), "testleaf", "after-twin"};
  REQUIRE_EQ(original.initialize(), DEV_OK);
  const int holds = test_bus()->devi_ref;
  // The address is already in use by original. The failure must also give back the hold on the bus
  // that was taken on the way.
  CHECK_EQ(duplicate.initialize(), DEV_FAILED);
  CHECK_EQ(i_ddi_node_state(duplicate), DS_BOUND);
  CHECK_EQ(test_bus()->devi_ref, holds);
  CHECK_EQ(next.initialize(), DEV_OK);
  // Both twins have the same path, so undoing the duplicate must not release the number that
  // original still has.
  CHECK_NE(ddi_get_instance(next), ddi_get_instance(original));
}

TEST("a node binds by its first known compatible name, else by its own, or waits for a driver") {
  const char* compatible[] = {"unheard-of", "leafalias", "testbus"};
  Node node{test_bus(), "testbus", "x"};
  // The count of 2 leaves testbus out of the property, so a later bind by that name can only come
  // from the node's own.
  ndi_prop_update_string_array(NODEV, node, "compatible", compatible, 2);
  // With the driver of the first known name removed, the bind fails and does not move on to the
  // node's own name. The flag is global and has to be cleared again.
  devnamesp[LEAF_MAJOR].dn_flags |= DevnameFlags::removed;
  CHECK_EQ(ndi_devi_bind_driver(node, ConfigFlags::none), DEV_FAILED);
  devnamesp[LEAF_MAJOR].dn_flags &= ~DevnameFlags::removed;

  CHECK_EQ(ndi_devi_bind_driver(node, ConfigFlags::none), DEV_OK);
  CHECK_TEXT(ddi_binding_name(node), "leafalias");
  CHECK_TEXT(ddi_driver_name(node), "testleaf");
  // The name decides the driver, so it may not change while the node is bound.
  CHECK_EQ(ndi_devi_set_nodename(node, "renamed", 0), DEV_FAILED);

  i_ndi_unconfig_node(node, DS_LINKED, ConfigFlags::none);
  delete_mbind("leafalias", &mb_hashtab);
  CHECK_EQ(ndi_devi_bind_driver(node, ConfigFlags::none), DEV_OK);
  CHECK_TEXT(ddi_binding_name(node), "testbus");

  Node waiting{test_bus(), "leafalias", "y"};
  // The call succeeds although no driver is known for the name: the node is put on the orphan list
  // until one is.
  CHECK_EQ(waiting.online(), DEV_OK);
  CHECK(is_orphan(waiting));
  // Restores the alias that was deleted above, which later tests may need as well, and lets the
  // next call bind the orphan.
  make_mbind("leafalias", LEAF_MAJOR, nullptr, &mb_hashtab);
  i_ddi_bind_devs();
  CHECK(!is_orphan(waiting) && waiting->devi_major == LEAF_MAJOR);
}

TEST("a failed attach leaves no minor nodes, and frees a node that is not persistent") {
  Leaf keeps_driver_loaded;
  Node broken{test_bus(), "testleaf", "broken", "broken"};
  const int notices = lab.notices;
  CHECK_EQ(broken.online(), DEV_FAILED);
  CHECK_EQ(lab.notices, notices + 2);
  CHECK(broken->devi_minor == nullptr && broken->devi_ops == nullptr);
  CHECK_EQ(broken->devi_state & (DeviceState::onlining | DeviceState::attaching), DeviceState::none);

  const size_t nodes = nodes_in_use();
  for (const char* unit : {"transient", static_cast<const char*>(nullptr)}) {  // the second fails to initialise
    dev_info_t* transient;
    ndi_devi_alloc_sleep(test_bus(), "testbus", PSEUDO_NODEID, &transient);
    ndi_prop_create_boolean(NODEV, transient, "broken");
    if (unit != nullptr) ndi_prop_update_string(NODEV, transient, "unit", unit);
    // A failed on-lining frees such a node, so transient must not be used from here on.
    CHECK_EQ(ndi_devi_online(transient, ConfigFlags::attach_now), DEV_FAILED);
    CHECK_EQ(nodes_in_use(), nodes);
  }
}

TEST("a node that is held, initialised or a parent is not taken away") {
  Leaf leaf;
  CHECK_EQ(ndi_devi_free(leaf), DEV_FAILED);
  ndi_hold_devi(leaf);
  CHECK_EQ(leaf.offline(), DEV_FAILED);
  CHECK_EQ(i_ddi_node_state(leaf), DS_READY);
  ndi_rele_devi(leaf);

  dev_info_t* parent = ddi_add_child(test_bus(), "parent", PSEUDO_NODEID, NO_INSTANCE);
  dev_info_t* child = ddi_add_child(parent, "child", PSEUDO_NODEID, NO_INSTANCE);
  // A node with children is refused, so the child has to be removed before its parent.
  CHECK_EQ(ddi_remove_child(parent, 0), DEV_FAILED);
  ndi_hold_devi(child);
  CHECK_EQ(ddi_remove_child(child, 0), DEV_FAILED);
  ndi_rele_devi(child);
  CHECK_EQ(ddi_remove_child(child, 0), DEV_OK);
  CHECK_EQ(ddi_remove_child(parent, 0), DEV_OK);

  // A refusal leaves the node as it was, with its instance number.
  Node initialised{test_bus(), "testleaf", "parent"}, held{test_bus(), "testleaf", "held"};
  REQUIRE(initialised.initialize() == DEV_OK && held.initialize() == DEV_OK);
  child = ddi_add_child(initialised, "child", PSEUDO_NODEID, NO_INSTANCE);
  ndi_hold_devi(held);
  // One is refused for its child and the other for its hold. In both cases the state must not have
  // been lowered on the way to the refusal.
  for (dev_info_t* refused : std::initializer_list<dev_info_t*>{initialised, held}) {
    const int instance = ddi_get_instance(refused);
    CHECK_EQ(ddi_remove_child(refused, 0), DEV_FAILED);
    CHECK_EQ(i_ddi_node_state(refused), DS_INITIALIZED);
    CHECK_EQ(ddi_get_instance(refused), instance);
  }
  ndi_rele_devi(held);
  CHECK_EQ(ddi_remove_child(child, 0), DEV_OK);
}

TEST("a configured node lends its properties to the hardware's node at its address") {
  // The same registers give both nodes the same address, which is how the configured one finds its
  // counterpart.
  const int reg[] = {0xe, 0x5000, 0x10};
  Node hardware{ddi_root_node(), "testleaf", nullptr};
  ndi_prop_update_int_array(NODEV, hardware, "reg", reg, 3);
  ndi_devi_bind_driver(hardware, ConfigFlags::none);

  dev_info_t* configured = ddi_add_child(ddi_root_node(), "testleaf", PSEUDO_NODEID, NO_INSTANCE);
  e_ddi_prop_update_int_array(NODEV, configured, "reg", reg, 3);
  e_ddi_prop_update_int(NODEV, configured, "lent", 7);
  // Failure is the right outcome here: the properties have passed to the hardware's node, and the
  // configured one must not become a second device at that address.
  CHECK_EQ(impl_initnode(configured), DEV_FAILED);
  CHECK_EQ(ddi_prop_get_int(ANY_DEVICE, hardware, PropFlags::own, "lent", 0), 7);

  // One without an address lends them to every such node that has none yet.
  Node bare{ddi_root_node(), "testleaf", nullptr};
  ndi_devi_bind_driver(bare, ConfigFlags::none);
  dev_info_t* wildcard = ddi_add_child(ddi_root_node(), "testleaf", PSEUDO_NODEID, NO_INSTANCE);
  e_ddi_prop_update_int(NODEV, wildcard, "lent", 8);
  ndi_merge_wildcard_node(wildcard);
  ndi_devi_free(wildcard);
  CHECK_EQ(ddi_prop_get_int(ANY_DEVICE, bare, PropFlags::own, "lent", 0), 8);
  // The hardware's node already had its properties from the first merge, so the wildcard's 8 must
  // not replace the 7.
  CHECK_EQ(ddi_prop_get_int(ANY_DEVICE, hardware, PropFlags::own, "lent", 0), 7);
}

TEST("the children of two buses attach at the same time") {
  Leaf keeps_driver_loaded;
  // A writable array, because mta_drivers is a plain char pointer, and static, so that the pointer
  // stays good after the test.
  static char drivers[] = "testleaf";
  mta_drivers = drivers;
  mta_init();
  deferred_attach_on = 1;
  Node left{test_bus(0), "testleaf", "left", "meet"}, right{test_bus(1), "testleaf", "right", "meet"};
  // Initialised but not attached, which leaves both nodes for the deferred attach to do in one
  // call.
  REQUIRE(left.initialize() == DEV_OK && right.initialize() == DEV_OK);
  CHECK_EQ(e_ddi_deferred_attach(LEAF_MAJOR, NODEV), DEV_OK);
  CHECK(i_ddi_node_state(left) == DS_READY && i_ddi_node_state(right) == DS_READY);
  deferred_attach_on = 0;
}

TEST("walks obey their callback") {
  // t has the children a(x), b(y) and c(z).
  Node top{test_bus(), "t", nullptr};
  ndi_devi_bind_driver(top, ConfigFlags::none);
  for (const char* names : {"a\0x", "b\0y", "c\0z"}) {
    // Each literal holds two names: "a\0x" is a, and x begins two bytes further on.
    ddi_add_child(ddi_add_child(top, names, PSEUDO_NODEID, 0), names + 2, PSEUDO_NODEID, 0);
  }
  // The exact order matters: y follows its parent b at once, but x comes after all of a's
  // siblings. Skipping siblings at b therefore loses c and z but not x, whose parent was visited
  // earlier.
  const struct {
    Itinerary walk;
    const char* order;
  } rows[] = {
      {{'a', Walk::proceed}, "abyczx"},      {{'a', Walk::skip_siblings}, "ax"},
      {{'b', Walk::skip_siblings}, "abyx"},  {{'a', Walk::skip_children}, "abczy"},
      {{'b', Walk::skip_children}, "abczx"}, {{'y', Walk::stop}, "aby"},
  };
  // Copied by value, since the walk writes to visited and the table is constant.
  for (auto row : rows) {
    ddi_walk_devs(ddi_get_child(top), Itinerary::visit, &row.walk);
    CHECK_TEXT(row.walk.visited, row.order);
  }
  // No node's name begins with '?', so the stop is not given and the walk runs to its end, each
  // child before its parent and top last.
  Itinerary upward{'?', Walk::stop};
  i_ndi_walkdevs_bottom_up(top, Itinerary::visit, &upward);
  CHECK_TEXT(upward.visited, "xaybzct");
}

TEST("the pool hands out the lowest free node id, whatever was taken and given back") {
  constexpr int SPAN = 40;
  int ids[SPAN];
  do impl_ddi_alloc_nodeid(&ids[0]);  // beyond the gaps that other nodes have left; those few stay taken
  while (ids[0] < 1000);
  const int base = ids[0] + 1;

  bool taken[SPAN] = {};
  // A fixed seed gives the same 2000 steps in each run. The upper bits are used because the low
  // ones of such a generator repeat after a short period.
  for (uint32_t step = 0, random = 1; step < 2000; step++) {
    random = random * 1103515245 + 12345;
    const int i = (random >> 16) % SPAN;
    // The cast to void gives both branches the same type.
    taken[i] ? impl_ddi_free_nodeid(base + i) : void(impl_ddi_take_nodeid(base + i, AllocFlags::sleep));
    taken[i] = !taken[i];
  }
  for (int i = 0; i < SPAN; i++) {
    if (taken[i]) continue;
    // Nothing below base is free any more, so rising order is the only right one: if just base + 3
    // and base + 7 were free, they would have to come out in that order.
    impl_ddi_alloc_nodeid(&ids[i]);
    CHECK_EQ(ids[i], base + i);
  }
}
