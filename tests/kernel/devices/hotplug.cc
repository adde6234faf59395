// On-lining and off-lining, the daemon, configuration rules and device control.
#include <devices/devctl.h>
#include <devices/layered.h>
#include <modules/modctl.h>
#include <os/lib/format.h>
#include <os/lib/nvlist.h>
#include <os/proc/cred.h>
#include <os/time/clock.h>
#include <tests/kernel/threads.h>

#include <initializer_list>

#include "support.h"

// The first test sets this to 1 and then polls hotplug_thread until it is null, so that it can see
// the daemon leave and be started again.
extern int hotplug_idle_time;
extern kthread_t* hotplug_thread;

namespace {

// The daemon holds the semaphore until its last attach has ended.
void await_daemon() {
  while (!i_ndi_devi_hotplug_queue_empty(false, 1)) continue;
  // An empty queue does not mean an idle daemon: the last node may be off the queue and still
  // attaching. Taking the semaphore, if only to let it go at the closing brace, waits for that.
  TreeChangeGuard finished;
}

// The open may rewrite the number it is given, as a cloning driver does. Here that changes just
// this function's copy, so the caller's number stays good. On 0 the caller owes a ddi_lyr_close.
int open_layered(dev_t dev, ddi_lyr_handle_t* handle) {
  OpenKind kind;
  return ddi_lyr_open_by_dev_t(&dev, FileFlags::read, &kind, kcred, handle);
}

}  // namespace

TEST("the daemon attaches queued nodes, waits for a busy driver, and leaves when idle") {
  hotplug_idle_time = 1;
  Leaf keeps_driver_loaded;
  Node queued{test_bus(), "testleaf", "queued"}, withdrawn{test_bus(), "testleaf", "withdrawn"};
  {
    // While this thread has the driver's list the daemon cannot finish with the node, so the queue
    // is still non-empty when it is looked at below.
    DriverListGuard busy{LEAF_MAJOR};
    CHECK_EQ(ndi_devi_online(queued, ConfigFlags::none), DEV_OK);
    CHECK(!i_ndi_devi_hotplug_queue_empty(false, 1));
  }
  {
    // Destruction runs in reverse order, so removed is off line and freed before the daemon may go
    // on. Neither its two requests nor the one for withdrawn may then lead to an attach.
    TreeChangeGuard holds_daemon_back;
    Node removed{test_bus(), "testleaf", "removed"};
    for (int twice = 0; twice < 2; twice++) ndi_devi_online(removed, ConfigFlags::none);
    ndi_devi_online(withdrawn, ConfigFlags::none);
    withdrawn.offline();
  }
  await_daemon();
  CHECK_EQ(i_ddi_node_state(queued), DS_READY);
  CHECK_EQ(i_ddi_node_state(withdrawn), DS_BOUND);

  while (read_once(hotplug_thread) != nullptr) delay(10);
  // The daemon's thread has gone by now, so this request must start a new one.
  ndi_devi_online(withdrawn, ConfigFlags::none);
  await_daemon();
  CHECK_EQ(i_ddi_node_state(withdrawn), DS_READY);
}

TEST("a bus goes off line with all below it, or not at all, and brings them back") {
  Node bus{test_bus(), "testbus", "sub"};
  Node leaf{bus, "testleaf", "a"}, stubborn{bus, "testleaf", "b", "stubborn"};
  // Binding alone leaves both children short of DS_READY, so it is the on-lining of the bus that
  // has to attach them.
  ndi_devi_online(leaf, ConfigFlags::bind_only);
  ndi_devi_online(stubborn, ConfigFlags::bind_only);
  REQUIRE_EQ(bus.online(), DEV_OK);
  CHECK(i_ddi_node_state(leaf) == DS_READY && i_ddi_node_state(stubborn) == DS_READY);

  CHECK_EQ(bus.offline(), DEV_BUSY);
  CHECK(i_ddi_node_state(bus) == DS_READY && i_ddi_node_state(stubborn) == DS_READY);
  stubborn.clear("stubborn");
  CHECK_EQ(bus.offline(), DEV_OK);
  CHECK(i_ddi_node_state(bus) == DS_INITIALIZED && i_ddi_node_state(leaf) == DS_BOUND);
  // The leaf has dropped to DS_BOUND, yet its path must still end in its address and a search by
  // that address must find it.
  CHECK_TEXT(NodePath{leaf}.text(), "/testbus@e,1000/testbus@sub/testleaf@a");
  CHECK_EQ(ndi_devi_find(bus, "testleaf", "a"), static_cast<dev_info_t*>(leaf));

  CHECK_EQ(bus.online(), DEV_OK);
  CHECK(i_ddi_node_state(leaf) == DS_READY && !has(leaf->devi_state, DeviceState::offline));
}

TEST("a nexus driver's bare buses are configured, and a bus is emptied") {
  Node bus{test_bus(), "testbus", "sub"};
  REQUIRE_EQ(bus.online(), DEV_OK);
  const size_t nodes = nodes_in_use();
  const auto add_leaf = [&](const char* unit) {
    dev_info_t* dip = ddi_add_child(bus, "testleaf", SELF_IDENTIFYING_NODEID, NO_INSTANCE);
    ndi_prop_update_string(NODEV, dip, "unit", unit);
    return dip;
  };
  dev_info_t* wanted = add_leaf("a");
  dev_info_t* unwanted = add_leaf("b");
  // Off-lining a node that was not attached yet still marks it, and the pass by major must then
  // leave it alone.
  ndi_devi_offline(unwanted, ConfigFlags::none);
  i_ndi_devi_config_by_major(BUS_MAJOR);
  CHECK(i_ddi_node_state(wanted) == DS_READY && i_ddi_node_state(unwanted) == DS_BOUND);
  // The bus has an attached child by now and is no longer bare, so the second pass skips it and c
  // stays bound.
  dev_info_t* late = add_leaf("c");
  i_ndi_devi_config_by_major(BUS_MAJOR);
  CHECK_EQ(i_ddi_node_state(late), DS_BOUND);

  CHECK_EQ(ndi_devi_unconfig(bus, ConfigFlags::none), DEV_FAILED);  // persistent nodes stay, off line
  CHECK_EQ(i_ddi_node_state(wanted), DS_INITIALIZED);
  CHECK_EQ(ndi_devi_unconfig(bus, ConfigFlags::remove), DEV_OK);
  CHECK(nodes_in_use() == nodes && bus->devi_ref == 0);
}

TEST("an open device stays on line, and does not keep its siblings there") {
  Leaf leaf;
  Node sibling{test_bus(), "testleaf", "sibling"};
  REQUIRE_EQ(sibling.online(), DEV_OK);
  ddi_lyr_handle_t handle;
  REQUIRE_EQ(open_layered(leaf.device(), &handle), 0);
  CHECK_EQ(leaf.offline(ConfigFlags::force), DEV_FAILED);
  // Both nodes share one driver, so the open must count against its own node and not against the
  // driver as a whole.
  CHECK_EQ(sibling.offline(), DEV_OK);
  ddi_lyr_close(handle, kcred);
  CHECK_EQ(leaf.offline(), DEV_OK);
}

TEST("the most specific rule runs after an attach, and a rule can veto the detach") {
  Node ruled{test_bus(), "testleaf", "ruled"}, favoured{test_bus(), "testleaf", "favoured"};
  ruled.set("node-type", "ruled");
  favoured.set("node-type", "ruled");
  ndi_devi_online(ruled, ConfigFlags::none);
  await_daemon();
  CHECK_EQ(lab.configured, 1);
  favoured.online();
  // The first node matched by type, which added 1. This one has the same type but also matches by
  // path, which adds 100 for each minor node: 1 + 3 * 100 = 301. Had the rule for the type run
  // too, the sum would be higher.
  CHECK_EQ(lab.configured, 301);  // a path matches each of the three minor nodes

  lab.veto = true;
  CHECK_EQ(ruled.offline(), DEV_FAILED);
  // The rule for the detach ran once and refused, after which the rule for the attach ran again:
  // 301 + 1 = 302.
  CHECK(lab.unconfigured == 1 && lab.configured == 302 && i_ddi_node_state(ruled) == DS_READY);

  // The rules of a minor node go with it.
  ddi_remove_minor_node(ruled, "raw");
  // The veto is still set. The detach succeeds because the rule that would have refused it left
  // with the minor node.
  CHECK_EQ(ruled.offline(), DEV_OK);
  lab.veto = false;
  CHECK_EQ(favoured.offline(), DEV_OK);
  CHECK(lab.unconfigured == 2 && favoured->devi_dacf_tasks == nullptr);
}

TEST("a rule whose module or operation does not exist fails, and holds nothing") {
  for (const char* type : {"unserved", "misnamed"}) {
    Node node{test_bus(), "testleaf", type};
    node.set("node-type", type);
    REQUIRE_EQ(node.online(), DEV_OK, type);
    // A rule that cannot run does not fail the attach, but it blocks the detach. The minor node
    // has to go before the scope ends, or the check in ~Node would fail.
    CHECK_EQ(node.offline(), DEV_FAILED, type);
    ddi_remove_minor_node(node, "raw");
  }
  const modctl* rules = mod_find_by_filename("dacf", "testrules");
  CHECK_EQ(modunload(rules->mod_id), 0);
}

TEST("device control makes a node with its properties, or nothing") {
  static char long_name[DEVICE_NAME_MAX + 1];
  memset(long_name, 'n', DEVICE_NAME_MAX);
  // One mistake gives two errors, depending on the mode: a missing unit is ENXIO when attaching
  // and EINVAL with create_offline, and a name without a driver is ENODEV, then ENXIO. The failing
  // rows omit the state, which is not read for them.
  const struct {
    const char* name;
    const char* unit;
    DevctlFlags flags;
    int error;
    ddi_node_state_t state;
  } rows[] = {
      {"testleaf", "made", DevctlFlags::none, 0, DS_READY},
      {"testleaf", "made", DevctlFlags::create_offline, 0, DS_INITIALIZED},
      {"testleaf", nullptr, DevctlFlags::none, ENXIO},
      {"testleaf", nullptr, DevctlFlags::create_offline, EINVAL},
      {"driverless", "made", DevctlFlags::none, ENODEV},
      {"driverless", "made", DevctlFlags::create_offline, ENXIO},
      {long_name, "made", DevctlFlags::none, EINVAL},
  };
  const size_t nodes = nodes_in_use();
  for (const auto& row : rows) {
    devctl_iocdata request{.flags = row.flags};
    const int32_t numbers[] = {4, 5};
    nvlist_alloc(&request.nvl_user, NvFlags::unique_name, AllocFlags::sleep);
    nvlist_add_string(request.nvl_user, DEVCTL_NODE_NAME, row.name);
    nvlist_add_int32_array(request.nvl_user, "numbers", numbers, 2);
    if (row.unit != nullptr) nvlist_add_string(request.nvl_user, "unit", row.unit);

    dev_info_t* dip = nullptr;
    // The result of the check guards the block, so a create that fails unexpectedly does not lead
    // to the use of a null dip.
    if (CHECK_EQ(ndi_dc_devi_create(&request, test_bus(), DevctlCreate::attach, &dip), row.error) && row.error == 0) {
      CHECK_EQ(i_ddi_node_state(dip), row.state);
      CHECK_EQ(ddi_prop_get_int(ANY_DEVICE, dip, PropFlags::own, "numbers", 0), 4);
      ndi_devi_offline(dip, ConfigFlags::remove);
    }
    nvlist_free(request.nvl_user);
    CHECK_EQ(nodes_in_use(), nodes);
  }
}

TEST("nodes come and go under opens and unloads on every processor, and leave nothing held") {
  const size_t nodes = nodes_in_use();
  const int bus_holds = test_bus()->devi_ref;
  {
    Node shared{test_bus(), "testleaf", "shared"};
    REQUIRE_EQ(shared.online(), DEV_OK);
    const dev_t dev = shared.device();
    // Worker 0 takes shared off and on line, 1 unloads and installs the driver, 2 and 3 open and
    // close the device, and 4 and 5 make and remove nodes of their own, stress4 and stress5, whose
    // addresses cannot clash.
    in_parallel(6, [&](int index) {
      char unit[16];
      snprintf(unit, sizeof unit, "stress%d", index);
      for (int round = 0; round < 150; round++) {
        ddi_lyr_handle_t handle;
        if (index == 0) {
          // The last round, 149, is odd and so asks for shared to be attached later. That is why
          // the daemon is awaited before shared is destroyed.
          round % 2 == 0 ? shared.offline() : ndi_devi_online(shared, ConfigFlags::none);
        } else if (index == 1) {
          if (round % 10 == 0) unload("testleaf");
          ddi_install_driver("testleaf");
        } else if (index <= 3) {
          if (open_layered(dev, &handle) == 0) ddi_lyr_close(handle, kcred);
        } else {
          dev_info_t* own;
          ndi_devi_alloc_sleep(test_bus(), "testleaf", SELF_IDENTIFYING_NODEID, &own);
          ndi_prop_update_string(NODEV, own, "unit", unit);
          CHECK_EQ(ndi_devi_online(own, ConfigFlags::attach_now), DEV_OK);
          while (ndi_devi_offline(own, ConfigFlags::remove) != DEV_OK) continue;  // an open is looking for its node
        }
      }
    });
    await_daemon();
  }
  CHECK_EQ(lab.attached, 0);
  CHECK_EQ(nodes_in_use(), nodes);
  CHECK_EQ(test_bus()->devi_ref, bus_holds);
  // Who ran last decides whether the driver is still loaded. If it is, a hold that was left behind
  // would make the unload fail.
  CHECK(!driver_is_loaded(devopsp[LEAF_MAJOR]) || unload("testleaf"));
  CHECK_EQ(mod_nodev_ops.devo_refcnt + nodev_ops.devo_refcnt, 0);
}

TEST("nodes are made and removed while their bus is configured and paths to them are followed") {
  Leaf keeps_driver_installable;
  dev_info_t* bus = test_bus(1);
  const size_t nodes = nodes_in_use();
  bool finished = false;
  in_parallel(4, [&](int index) {
    // Worker 0 alone has rounds to do. For the others the condition fails at once, and they go on
    // to the loop that lasts until finished is set.
    for (int round = 0; index == 0 && round < 100; round++) {
      dev_info_t* dip;
      ndi_devi_alloc_sleep(bus, "testleaf", SELF_IDENTIFYING_NODEID, &dip);
      ndi_prop_update_string(NODEV, dip, "unit", "brief");
      CHECK_EQ(ndi_devi_online(dip, ConfigFlags::attach_now), DEV_OK);
      while (ndi_devi_offline(dip, ConfigFlags::remove) != DEV_OK) continue;
    }
    if (index == 0) write_once(finished, true);
    for (int turn = 1; !read_once(finished); turn++) {
      if (turn % 8 == 0) delay(1);  // or the node would hardly ever be free to go
      if (index == 1) ndi_devi_config(bus, ConfigFlags::attach_now);
      if (index == 2) i_ddi_bind_devs();
      // Nothing can lie below a leaf, so the answer is NODEV whether or not brief exists at that
      // moment.
      if (index == 3) CHECK_EQ(ddi_pathname_to_dev_t("/testbus@e,2000/testleaf@brief/testbus@beyond"), NODEV);
    }
  });
  CHECK(nodes_in_use() == nodes && bus->devi_ref == 0 && devopsp[LEAF_MAJOR]->devo_refcnt == 0);
}

TEST("a nexus is configured while its children's driver is installed and unloaded") {
  REQUIRE_EQ(ddi_install_driver("pseudo"), DEV_OK);
  dev_info_t* pseudo = ddi_find_devinfo("pseudo", NO_INSTANCE, true);
  bool finished = false;
  in_parallel(3, [&](int index) {
    if (index == 0) {
      for (int round = 0; round < 300; round++) ndi_devi_config(pseudo, ConfigFlags::attach_now);
      write_once(finished, true);
    }
    while (!read_once(finished)) {
      // Worker 1 detaches the driver while worker 2 installs it, so a configuration pass may meet
      // it in either state.
      index == 1 ? i_ddi_detach_installed_driver(PSEUDO_MAJOR, false) : ddi_install_driver("testpseudo");
    }
  });
  CHECK(unload("testpseudo"));
  CHECK(ddi_find_devinfo("testpseudo", NO_INSTANCE, false) == nullptr);
}

TEST("a bus that was never attached is removed while its children's driver is installed") {
  Leaf keeps_driver_installable;
  bool finished = false;
  in_parallel(2, [&](int index) {
    for (int round = 0; index == 0 && round < 80; round++) {
      dev_info_t* bus;
      ndi_devi_alloc_sleep(test_bus(), "testbus", SELF_IDENTIFYING_NODEID, &bus);
      ndi_prop_update_string(NODEV, bus, "unit", "fleeting");
      // Bound and no more: an install of the leaf driver by the other worker may meet children
      // whose parent is not initialised and is about to go.
      ndi_devi_bind_driver(bus, ConfigFlags::none);
      for (int child = 0; child < 3; child++) ddi_add_child(bus, "testleaf", SELF_IDENTIFYING_NODEID, NO_INSTANCE);
      while (ndi_devi_offline(bus, ConfigFlags::remove) != DEV_OK) continue;
    }
    if (index == 0) write_once(finished, true);
    while (!read_once(finished)) {
      i_ddi_detach_installed_driver(LEAF_MAJOR, false);
      ddi_install_driver("testleaf");
    }
  });
}
