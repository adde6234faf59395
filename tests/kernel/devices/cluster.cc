// Paths and instance numbers on one host of a cluster.
#include <devices/instance.h>
#include <modules/modctl.h>
#include <os/boot.h>

#include "support.h"

// Checks how instance numbers, minor numbers and device paths behave once the host belongs to a
// cluster. The first case sets cluster_bootflags and feeds in lines of the instance file by hand;
// the others swap entries of the dcops table, which answers for numbering, minor numbers and
// paths. Flags and table are global, so they are put back before a case ends.
TEST("a host takes its own lines of the instance file, and remembers the numbers that it hands out") {
  REQUIRE(modload("misc", "clconf") != -1);
  CHECK_TEXT(i_ddi_get_dpath_prefix(), "");
  cluster_bootflags = ClusterFlags::configured | ClusterFlags::booted;
  ScopeExit leave{[] { cluster_bootflags = ClusterFlags::none; }};
  in_pathin("/node@1234567/testbus@e,1000/testleaf@ours", 400, "testleaf");
  // This host is 1234567, and the other's number starts with the same digits, so a comparison that
  // left out the closing slash would take 401 as well.
  in_pathin("/node@12345678/testbus@e,1000/testleaf@theirs", 401, "testleaf");

  Node ours{test_bus(), "testleaf", "ours"}, theirs{test_bus(), "testleaf", "theirs"};
  REQUIRE(ours.initialize() == DEV_OK && theirs.initialize() == DEV_OK);
  CHECK_EQ(ddi_get_instance(ours), 400);
  CHECK_EQ(ddi_get_dev_nodeid(LEAF_MAJOR, 400), 1234567);

  major_t major;
  const char* path;
  int instance;
  // One entry, not two: 400 came from the file, while the number of theirs was newly handed out.
  REQUIRE(dc_get_linstance_count() == 1 && dc_get_linstance(0, &major, &path, &instance) == DEV_OK);
  CHECK(major == LEAF_MAJOR && instance == ddi_get_instance(theirs) && instance != 401);
  CHECK_TEXT(path, "/node@1234567/testbus@e,1000/testleaf@theirs");
}

TEST("a cluster module takes over the numbering step by step") {
  ScopeExit restore{[local = dcops] { dcops = local; }};
  dc_ops module = dcops;
  module.dc_get_instance = [](major_t, const char*, int* instance) { return *instance = 500, DEV_OK; };
  module.dc_resolve_minor = [](major_t, minor_t, minor_t*, int*) { return DEV_FAILED; };
  const auto new_number = [] {
    Node node{test_bus(), "testleaf", "numbered"};
    node.initialize();
    return ddi_get_instance(node);
  };

  CHECK_EQ(dcops_install(&module, ClusterState{3}), DEV_FAILED);
  CHECK_EQ(ddi_getiminor(device(LEAF_MAJOR, 7)), 7);
  CHECK_EQ(dcops_install(&module, DC_READONLY), DEV_OK);
  // In the read-only state the module already resolves minor numbers, and its refusal shows as -1,
  // but new instance numbers stay local until DC_INSTALLING.
  CHECK(ddi_getiminor(device(LEAF_MAJOR, 7)) == minor_t(-1) && new_number() != 500);
  CHECK_EQ(dcops_install(&module, DC_INSTALLING), DEV_OK);
  CHECK_EQ(new_number(), 500);
  module.version++;
  CHECK_EQ(dcops_install(&module, DC_READY), DEV_FAILED);
}

TEST("a device's host is read only from a path that names one") {
  static const char* answer;
  const auto original = dcops.dc_instance_path;
  dcops.dc_instance_path = [](major_t, char* path, int) { return strcpy(path, answer) ? DEV_OK : DEV_FAILED; };
  // A host needs digits and a slash after them: "/node@/x" lacks the digits and "/node@3" the
  // slash, so both give 0.
  const struct {
    const char* path;
    int host;
  } rows[] = {{"/node@12/bus@1", 12}, {"/node@1234567/x", 1234567},
              {"/sbus@1/x", 0},       {"/node@/x", 0},
              {"/node@3", 0},         {"/", 0}};
  for (const auto& row : rows) {
    answer = row.path;
    CHECK_EQ(ddi_get_dev_nodeid(LEAF_MAJOR, 0), row.host, row.path);
  }
  dcops.dc_instance_path = original;
}
