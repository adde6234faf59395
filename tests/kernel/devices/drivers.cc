// Installing and unloading a driver; minor nodes, paths, soft state and the small helpers.
#include <devices/helpers.h>
#include <devices/instance.h>
#include <devices/soft_state.h>
#include <os/log/cmn_err.h>
#include <os/proc/proc.h>
#include <os/proc/session.h>
#include <os/time/clock.h>
#include <tests/kernel/threads.h>

#include <initializer_list>

#include "support.h"

// Drives a driver's life from installing to unloading, then the services that drivers call: minor
// nodes, paths, soft state, callbacks and conversions. Test drivers record in lab what reaches
// them, and the cases compare that with node counts, driver holds and minor node lists taken
// beforehand. An unload is refused while a hold is left, so a successful one at the end of a case
// also shows that the holds were given back. Settings such as kmem_mtbf and the thread's
// mod_autounload_key are shared with the code under test and must be reset before normal work goes
// on.
extern unsigned mod_autounload_key;
extern uint32_t kmem_mtbf;

namespace {

int count_minors(const dev_info_t* dip) {
  int count = 0;
  for (const ddi_minor_data* entry = dip->devi_minor; entry != nullptr; entry = entry->next) count++;
  return count;
}

}  // namespace

TEST("a driver's nodes are made from its file, detach all or none, and leave nothing behind") {
  REQUIRE_EQ(ddi_install_driver("pseudo"), DEV_OK);
  const size_t nodes = nodes_in_use();
  // The second round starts from what the first unload left, so a leftover node or hold would show
  // up here.
  for (int round = 0; round < 2; round++) {
    REQUIRE(ddi_hold_installed_driver(PSEUDO_MAJOR) != nullptr);
    CHECK_EQ(lab.attached, 3);
    CHECK(!unload("testpseudo"));
    ddi_rele_driver(PSEUDO_MAJOR);

    dev_info_t* second = ddi_find_devinfo("testpseudo", 1, true);
    // With this property the node refuses to detach. One refusal must undo the whole unload, so
    // all three nodes are still attached below and instance 0 still has its minor nodes.
    ndi_prop_create_boolean(NODEV, second, "stubborn");
    CHECK(!unload("testpseudo"));
    CHECK_EQ(lab.attached, 3);
    CHECK_EQ(count_minors(ddi_find_devinfo_bymajor(PSEUDO_MAJOR, 0)), 3);
    if (round == 1) {
      // With true, the detach does not stop at the refusal: the other two nodes go, and the count
      // falls from 3 to 1. The stubborn node stays attached, so second can still be used below.
      CHECK_EQ(i_ddi_detach_installed_driver(PSEUDO_MAJOR, true), 0);
      CHECK_EQ(lab.attached, 1);
    }

    ndi_prop_remove(NODEV, second, "stubborn");
    CHECK(unload("testpseudo"));
    CHECK_EQ(lab.attached, 0);
    CHECK_EQ(nodes_in_use(), nodes);
  }
}

TEST("a driver is attached by force, and its nodes may refuse only the automatic unload") {
  change_driver_flags(PSEUDO_MAJOR, DevnameFlags::force_attach, DevnameFlags::none);
  // The attaching may go on after this call returns. The loop waits for the three nodes and also
  // for the reference count to reach zero, since a hold still in place would make the unloads
  // below fail for the wrong reason.
  i_ddi_forceattach_drivers();
  while (read_once(lab.attached) != 3 || read_once(devopsp[PSEUDO_MAJOR]->devo_refcnt) != 0) delay(1);

  dev_info_t* last = ddi_find_devinfo("testpseudo", 2, true);
  for (const char* veto : {"ddi-forceattach", "ddi-no-autodetach"}) {
    ndi_prop_update_int(NODEV, last, veto, 1);
    // A value under this key makes the unload count as an automatic one, which either property can
    // veto. It is cleared again because the last unload must count as an ordinary one.
    tsd_set(mod_autounload_key, curthread);
    CHECK(!unload("testpseudo") && lab.attached == 3, veto);
    tsd_set(mod_autounload_key, nullptr);
    ndi_prop_remove(NODEV, last, veto);
  }
  // The same property is set again, but without the key it has no say and the unload succeeds.
  ndi_prop_update_int(NODEV, last, "ddi-no-autodetach", 1);
  CHECK(unload("testpseudo"));
}

TEST("a suspend reaches the driver unless its parent does that for it, and a reset reaches every attached leaf") {
  Leaf own;
  Node ward{test_bus(), "testleaf", "ward"}, idle{test_bus(), "testleaf", "idle"};
  ward.set("pm-hardware-state", "parental-suspend-resume");
  REQUIRE(ward.online() == DEV_OK && idle.initialize() == DEV_OK);
  const struct {
    dev_info_t* dip;
    // Totals over one suspend and the resume after it: own is called by the framework and sees
    // four notices, while ward's driver is never suspended and its parent gets two power requests
    // instead.
    int suspended, notices, power_requests;
  } rows[] = {{own, 1, 4, 0}, {ward, 0, 0, 2}};
  for (const auto& row : rows) {
    lab.notices = lab.power_requests = 0;
    CHECK(devi_detach(row.dip, DDI_SUSPEND) == DEV_OK && lab.suspended == row.suspended);
    CHECK(devi_attach(row.dip, DDI_RESUME) == DEV_OK && lab.suspended == 0);
    CHECK(lab.notices == row.notices && lab.power_requests == row.power_requests);
  }
  reset_leaves();
  // Two, for own and ward: idle was initialized but never attached, so the reset passes it by.
  CHECK_EQ(lab.resets, 2);
}

TEST("calls that may not sleep leave nothing half made when memory is short") {
  Leaf leaf;
  REQUIRE_EQ(ddi_install_driver("clone"), DEV_OK);
  const size_t nodes = nodes_in_use();
  // Holds are counted as well because a clone minor node takes one on the clone driver, and a
  // failure halfway must give it back.
  const int holds = devopsp[CLONE_MAJOR]->devo_refcnt;
  dev_info_t* unborn;
  // From here on, allocations that may not sleep fail. The setting is global, so it is cleared
  // before anything that needs memory again.
  kmem_mtbf = 1;
  CHECK_EQ(ndi_devi_alloc(leaf, "unborn", PSEUDO_NODEID, &unborn), DEV_NO_MEMORY);
  CHECK_EQ(ndi_prop_update_int(NODEV, leaf, "unborn", 1), PropResult::no_memory);
  CHECK_EQ(ddi_create_minor_node(leaf, "unborn", SpecType::character, 0, nullptr, MinorFlags::clone), DEV_FAILED);
  kmem_mtbf = 0;
  printf("\n");  // the property's complaint does not end its line
  CHECK(nodes_in_use() == nodes && count_minors(leaf) == 3 && devopsp[CLONE_MAJOR]->devo_refcnt == holds);
}

TEST("configuring a nexus brings back the children that its configuration files name") {
  dev_info_t* pseudo = ddi_find_devinfo("pseudo", NO_INSTANCE, true);
  ndi_devi_config(pseudo, ConfigFlags::attach_now);  // loads the driver
  CHECK_EQ(lab.attached, 3);
  const size_t nodes = nodes_in_use();
  CHECK_EQ(ndi_devi_offline(ddi_find_devinfo("testpseudo", 1, true), ConfigFlags::none), DEV_OK);
  // Taking the node offline removes it from the tree rather than just detaching it, so the next
  // configuring has to make it anew from the configuration file.
  CHECK_EQ(nodes_in_use(), nodes - 1);
  ndi_devi_config(pseudo, ConfigFlags::attach_now);  // finds it loaded, and two of its nodes there
  CHECK(ddi_find_devinfo("testpseudo", 1, true) != nullptr && nodes_in_use() == nodes);
  CHECK(unload("testpseudo"));
}

TEST("a driver that is removed and added again finds its nodes under their old numbers") {
  Leaf leaf;
  const int instance = ddi_get_instance(leaf);
  i_ddi_unbind_devs(LEAF_MAJOR);
  CHECK_EQ(i_ddi_node_state(leaf), DS_READY);  // refused while it is loaded
  REQUIRE(unload("testleaf"));
  i_ddi_unbind_devs(LEAF_MAJOR);
  CHECK_EQ(i_ddi_node_state(leaf), DS_LINKED);
  // Takes the list of numbers off the driver and hands it over as orphans, as if the driver had
  // been removed. The entry must be empty before the driver is added again.
  e_ddi_orphan_instance_nos(std::exchange(devnamesp[LEAF_MAJOR].dn_inlist, nullptr));

  CHECK_EQ(i_ddi_load_drvconf(LEAF_MAJOR), 0);
  i_ddi_bind_devs();
  // The newcomer comes up before the driver is installed again, when the old number might look
  // free. It must get a higher one, because the old number still belongs to leaf's path.
  Node newcomer{test_bus(), "testleaf", "newcomer"};
  CHECK_EQ(newcomer.initialize(), DEV_OK);
  CHECK_EQ(ddi_install_driver("testleaf"), DEV_OK);
  CHECK(i_ddi_node_state(leaf) == DS_READY && ddi_get_instance(leaf) == instance);
  CHECK_GT(ddi_get_instance(newcomer), instance);
}

TEST("a driver without a node to attach is not installed") {
  // The result is ignored, since the driver may not be loaded at this point.
  unload("testleaf");
  CHECK(ddi_hold_installed_driver(LEAF_MAJOR) == nullptr);
  CHECK(!driver_is_loaded(devopsp[LEAF_MAJOR]));
  // Major numbers run from 0 to devcnt - 1, so this is the first one out of range.
  CHECK(ddi_hold_installed_driver(devcnt) == nullptr);
}

TEST("paths and device numbers lead to each other") {
  // Every instance has a block of LEAF_MINORS minor numbers, so instance 2 starts at 2 *
  // LEAF_MINORS. Repeated and trailing slashes are skipped, and a path without a minor name leads
  // to the default one. The NODEV rows fail for an unknown minor name, a missing node, a node
  // without a driver and a missing first slash.
  const struct {
    const char* path;
    dev_t dev;
  } rows[] = {
      {"/pseudo/testpseudo@2:new", device(PSEUDO_MAJOR, 2 * LEAF_MINORS + CLONING_MINOR)},
      {"//pseudo//testpseudo@1/", device(PSEUDO_MAJOR, LEAF_MINORS)},
      {"/pseudo/testclone@0:testclone", device(CLONE_MAJOR, STREAM_MAJOR)},
      {"/pseudo/testpseudo@1:nameless", NODEV},
      {"/pseudo/testpseudo@7", NODEV},
      {"/pseudo/driverless@0", NODEV},
      {"pseudo/testpseudo@1", NODEV},
  };
  for (const auto& row : rows) CHECK_EQ(ddi_pathname_to_dev_t(row.path), row.dev, row.path);

  NodePath path;
  // The first row is used for the way back because its path is already in the form that the kernel
  // writes; the second row's extra slashes would not come back.
  CHECK_EQ(ddi_dev_pathname(rows[0].dev, path.text()), DEV_OK);
  CHECK_TEXT(path.text(), rows[0].path);
  CHECK_EQ(ddi_dev_pathname(rows[0].dev + 1, path.text()), DEV_FAILED);
  CHECK_EQ(dev_to_instance(rows[0].dev), 2);
  // The size is counted in blocks of 512 bytes.
  CHECK_EQ(bdev_Size(rows[1].dev), DISK_SIZE / 512);
  CHECK(unload("testpseudo"));  // so every hold was given back
}

TEST("a clone minor node lives on the clone driver's node, and holds that driver") {
  Leaf leaf;
  REQUIRE_EQ(ddi_install_driver("clone"), DEV_OK);
  const dev_info_t* clone = ddi_find_devinfo("clone", NO_INSTANCE, true);
  const int entries = count_minors(clone), holds = devopsp[CLONE_MAJOR]->devo_refcnt;

  REQUIRE_EQ(
      ddi_create_minor_node(leaf, "c", SpecType::character, 0, nullptr, MinorFlags::clone | MinorFlags::each_host),
      DEV_OK);
  // The two flags together make two minor nodes, each entered on both lists: the clone driver's
  // node gains 2 and leaf goes from 3 to 5. Each also takes its own hold, and one removal by name
  // undoes both.
  CHECK(count_minors(clone) == entries + 2 && count_minors(leaf) == 5);
  CHECK_EQ(devopsp[CLONE_MAJOR]->devo_refcnt, holds + 2);
  ddi_remove_minor_node(leaf, "c");
  CHECK(count_minors(clone) == entries && count_minors(leaf) == 3);
  CHECK_EQ(devopsp[CLONE_MAJOR]->devo_refcnt, holds);

  // A driver that goes takes its clone minor nodes with it, and their holds.
  REQUIRE_EQ(ddi_install_driver("testclone"), DEV_OK);
  // Counted after the install, so the unload must lower both numbers by exactly one.
  const int attached = devopsp[CLONE_MAJOR]->devo_refcnt, entries_attached = count_minors(clone);
  CHECK(unload("testclone"));
  CHECK(devopsp[CLONE_MAJOR]->devo_refcnt == attached - 1 && count_minors(clone) == entries_attached - 1);
  CHECK_EQ(ddi_install_driver("testclone"), DEV_OK);  // as the cases after this one expect
}

TEST("minor nodes with impossible numbers, kinds or interface names are refused") {
  Leaf leaf;
  // A network minor node must be named after its driver with a number behind it, so "testleaf10"
  // passes and "testlea0" does not. "llc1" is let through although the driver has another name.
  const struct {
    const char* name;
    SpecType kind;
    minor_t minor;
    const char* type;
    int result;
  } rows[] = {
      {"largest", SpecType::block, MAX_MINOR, nullptr, DEV_OK},
      {"larger", SpecType::block, MAX_MINOR + 1, nullptr, DEV_FAILED},
      {"kindless", SpecType::any, 0, nullptr, DEV_FAILED},
      {"testleaf10", SpecType::character, 0, NETWORK_NODE_TYPE, DEV_OK},
      {"testlea0", SpecType::character, 0, NETWORK_NODE_TYPE, DEV_FAILED},
      {"llc1", SpecType::character, 0, NETWORK_NODE_TYPE, DEV_OK},
  };
  for (const auto& row : rows) {
    CHECK_EQ(ddi_create_minor_node(leaf, row.name, row.kind, row.minor, row.type, MinorFlags::none), row.result,
             row.name);
  }
  // An explicit default wins over the minor nodes that leaf already has, so the path without a
  // minor name now leads to 77.
  ddi_create_default_minor_node(leaf, "usual", SpecType::character, 77, nullptr, MinorFlags::none);
  CHECK_EQ(ddi_pathname_to_dev_t("/testbus@e,1000/testleaf@leaf"), device(LEAF_MAJOR, 77));
}

TEST("soft state grows while other processors read it") {
  constexpr int ITEMS = 3000;
  i_ddi_soft_state* state = nullptr;
  // Room for one item at first, so making 3000 forces the table to grow under the readers.
  REQUIRE_EQ(ddi_soft_state_init(&state, sizeof(int), 1), 0);
  // A state pointer that is already set is refused; otherwise the first table would be lost.
  CHECK_EQ(ddi_soft_state_init(&state, sizeof(int), 1), EINVAL);
  int made = 0;
  in_parallel(4, [&](int index) {
    if (index == 0) {
      for (int item = 0; item < ITEMS; item++) {
        ddi_soft_state_zalloc(state, item);
        *static_cast<int*>(ddi_get_soft_state(state, item)) = item;
        // Published after the item is made and filled in: a reader that sees made == n may rely on
        // items 0 to n - 1.
        write_once(made, item + 1);
      }
    }
    for (int known; (known = read_once(made)) < ITEMS;) {
      // This item may not exist yet, so the answer is not looked at. With known at 5, reader 2
      // asks for item 7, perhaps beyond the present table, and the lookup must survive that.
      ddi_get_soft_state(state, known + index);
      if (known > 0) REQUIRE_EQ(*static_cast<int*>(ddi_get_soft_state(state, known - 1)), known - 1);
    }
  });
  // A negative number, an item that already exists, and two numbers beyond what a table can hold.
  for (const int item : {-1, 3, 1 << 30, INT32_MAX}) CHECK_EQ(ddi_soft_state_zalloc(state, item), DEV_FAILED);
  ddi_soft_state_free(state, 3);
  CHECK(ddi_get_soft_state(state, 3) == nullptr && ddi_get_soft_state(state, -1) == nullptr);
  ddi_soft_state_fini(&state);
  CHECK(state == nullptr);
}

TEST("a resource callback is owed once for each request, even without memory, and kept while it fails") {
  static ddi_callback* list;
  static int calls, stock;
  // Zero tells the caller that the resource is still short; any other answer settles one request.
  const auto take = [](void*) { return write_once(calls, calls + 1), stock > 0 ? stock-- : 0; };
  const auto run_until = [](int expected) {
    ddi_run_callback(&list);
    while (read_once(calls) < expected) delay(1);
    // Gives surplus calls time to happen, so that the comparison also catches one call too many.
    delay(2);
    CHECK_EQ(calls, expected);
  };
  kmem_mtbf = 1;
  for (int i = 0; i < 3; i++) ddi_set_callback(take, nullptr, &list);
  kmem_mtbf = 0;
  // One unit for three requests: the first call takes it, the second gets 0 and ends the run. That
  // makes two calls, with two requests still owed.
  stock = 1;
  run_until(2);
  while (read_once(list) == nullptr) delay(1);
  // The wait above lets the failed request get back on the list first. The two that are left then
  // succeed, which brings the calls from 2 to 4.
  stock = 10;
  run_until(4);
  CHECK(list == nullptr);
}

TEST("conversions round and saturate") {
  // Part of a tick counts as a whole one, so a wait is never shorter than asked: one microsecond
  // more than a tick gives 2.
  CHECK(drv_usectohz(1) == 1 && drv_usectohz(usec_per_tick) == 1 && drv_usectohz(usec_per_tick + 1) == 2);
  CHECK(drv_usectohz(-5) == 0 && drv_hztousec(INT32_MAX / 2) == INT32_MAX);
  CHECK_EQ(expdev(cmpdev(device(0x7f, 0xff))), device(0x7f, 0xff));
  // The compressed form has 7 bits of major and 8 bits of minor number, so 0x80 and 0x100 are the
  // first values that do not fit.
  CHECK(cmpdev(device(0x80, 0)) == -1 && cmpdev(device(1, 0x100)) == -1);
  CHECK(etoimajor(devcnt) == NO_MAJOR && itoemajor(1, -2) == NO_MAJOR && itoemajor(1, -1) == 1);
  // Bits are counted from 1, and 0 means that none is set. In 0x50 bits 4 and 6 are set, which
  // gives 5 from below and 7 from above.
  CHECK(ddi_ffs(0) == 0 && ddi_ffs(0x50) == 5 && ddi_fls(0x50) == 7 && ddi_fls(0x80000000) == 32);
}

TEST("a driver's parameters are its caller's and the clock's, and bytes are swapped in pairs") {
  proc_t* process = nullptr;
  pid_t id = 0, group = 0, session = 0;
  cred* credential = nullptr;
  const clock_t ticks_before = lbolt;
  const time_t seconds_before = gethrestime_sec();
  clock_t ticks = 0;
  time_t seconds = 0;
  CHECK(drv_getparm(DriverParameter::process, &process) == 0 && process == curproc());
  CHECK(drv_getparm(DriverParameter::process_id, &id) == 0 && id == curproc()->p_pidp->pid_id);
  CHECK(drv_getparm(DriverParameter::process_group, &group) == 0 && group == curproc()->p_pgidp->pid_id);
  CHECK(drv_getparm(DriverParameter::session_id, &session) == 0 && session == curproc()->p_sessp->s_sidp->pid_id);
  CHECK(drv_getparm(DriverParameter::credential, &credential) == 0 && credential == curthread->t_cred);
  CHECK(drv_getparm(DriverParameter::ticks, &ticks) == 0 && ticks >= ticks_before && ticks <= lbolt);
  CHECK(drv_getparm(DriverParameter::time_of_day, &seconds) == 0 && seconds >= seconds_before);
  CHECK_LE(seconds, gethrestime_sec());
  CHECK_EQ(drv_getparm(DriverParameter::raw_characters, &seconds), -1, "a counter is only added to");
  CHECK(ddi_get_kt_did() == curthread->t_did && !ddi_in_panic());

  static clock_t rung;
  ddi_ring_console_bell(5);
  ddi_set_console_bell([](clock_t duration) { rung = duration; });
  ddi_ring_console_bell(7);
  ddi_set_console_bell(nullptr);
  ddi_ring_console_bell(9);
  // The ring of 5 came before there was a handler and the ring of 9 after it was taken away, so 7
  // is what remains.
  CHECK_EQ(rung, 7);

  char text[] = "abcdefg";
  // Source and target are the same buffer, so both bytes of a pair must be read before either is
  // written. The seventh byte has no partner and keeps its place.
  swab(text, text, 7);
  CHECK_TEXT(text, "badcfeg");
  char copy[4] = {};
  swab("wxyz", copy, 3);
  CHECK(copy[0] == 'x' && copy[1] == 'w' && copy[2] == 0, "an odd last byte is left alone");
}
