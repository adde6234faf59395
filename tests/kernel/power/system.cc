// Power management and the rest of the system: names, checkpoints, and a console that is a frame buffer.
#include <kplt/power.h>
#include <os/defer/callb.h>
#include <os/log/cmn_err.h>

#include "support.h"

namespace {

void checkpoint(int code) {
  for (const CallbClass group : {CallbClass::power_tasks, CallbClass::power})
    CHECK_EQ(callb_execute_class(group, code), nullptr);
}

}  // namespace

TEST("a node is found by its path, the end of that, or its special file") {
  // The bus is declared first and so destroyed last, after its child has given back its hold.
  const Device bus{top_bus(), "bus", ON_OFF};
  const Device device{bus, "device", ON_OFF};
  CHECK_EQ(pm_name_to_dip("/powered@e,3000/powered@bus/powered@device", true, false), static_cast<dev_info_t*>(device));
  CHECK_EQ(pm_name_to_dip("powered@bus/powered@device", true, false), static_cast<dev_info_t*>(device));
  // A leading slash asks for the whole path, and the last component must match in full, so neither
  // "/powered@bus" nor "powered@dev" finds a node.
  for (const char* name : {"/powered@bus", "powered@dev", "/dev/null"})
    CHECK_EQ(pm_name_to_dip(name, true, false), nullptr, name);
  CHECK_EQ(pm_name_to_dip("/etc/system", false, false), nullptr);

  const dev_info_t* null = pm_name_to_dip("/dev/null", false, true);
  REQUIRE(null != nullptr);
  CHECK_TEXT(ddi_node_name(null), "null");
  // This lookup left a hold on the driver, which is given back here.
  ddi_rele_driver(ddi_driver_major(null));
}

TEST("nothing is lowered during a checkpoint, and the scan resumes after it") {
  const Device device{top_bus(), "device", ON_OFF};
  // While the component is busy the scan has no reason to lower it, so level 1 lasts until the
  // checkpoint has begun.
  pm_busy_component(device, 0);
  pm_raise_power(device, 0, 1);
  const Scanning scanning;
  checkpoint(CALLB_CHECKPOINT);
  pm_idle_component(device, 0);
  pm_rescan();
  delay(2 * pm_min_scan * hz);
  CHECK_EQ(device.level(), 1);
  checkpoint(CALLB_RESUME);
  CHECK(eventually([&] { return device.level() == 0; }));
}

TEST("a checkpoint is refused while a device that must not lose power cannot be attached") {
  Device careful{top_bus(), "careful", ON_OFF, {"no-involuntary-power-cycles"}};
  careful.detach();
  CHECK(!pm_reattach_noinvol(), "it is off line");
  careful.attach();
  CHECK(pm_reattach_noinvol());
  pm_reattach_noinvol_fini();
  careful.detach();
  pm_driver_removed(ddi_driver_major(top_bus()));
}

TEST("the way to the console stays up until its driver comes, and output raises the console") {
  prom_framebuffer_path = "/powered@e,3000/powered@bus/powered@screen:wide";
  pm_cfb_setup();
  // No node of this path exists yet. The claim is kept by name and takes effect as the nodes
  // attach.
  CHECK(pm_noinvol_detached("/powered@e,3000/powered@bus"));
  {
    const Device bus{top_bus(), "bus", ON_OFF};
    CHECK(pm_noinvol(bus) && pm_noinvol(top_bus()));
    Device screen{bus, "screen", FOUR_SPEEDS};
    CHECK(pm_is_cfb(screen) && pm_noinvol(screen));
    // Once the screen itself is attached, it carries the claim and its ancestors are let go.
    CHECK(!pm_noinvol(bus) && !pm_noinvol(top_bus()));

    pm_power_has_changed(screen, 0, 1);
    // The level was noted as 1, and printing raises it to 3, the highest of FOUR_SPEEDS.
    cmn_err(Severity::plain, "^a word for the console\n");
    CHECK_EQ(screen.level(), 3);

    pm_power_has_changed(screen, 0, 0);
    // Throws away the notes made so far, so that the next look shows only what the detach asked
    // for.
    journal();
    REQUIRE_EQ(screen.detach(), DEV_OK);
    CHECK_TEXT(journal(), "screen=3 ", "the firmware takes over");
    CHECK(!pm_is_cfb(screen) && pm_noinvol(bus));
  }
  // The screen's detach put the claim back on its ancestors, and top_bus() stays attached after
  // this test. Removing the driver drops the claim.
  pm_driver_removed(ddi_driver_major(top_bus()));
  CHECK(!pm_noinvol(top_bus()));
  prom_framebuffer_path = nullptr;
  prom_before_output = prom_after_output = nullptr;
}
