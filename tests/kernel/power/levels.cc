// Raising and lowering: who is changed, in what order, and who keeps whom up.
#include <kplt/atomic.h>
#include <os/lib/format.h>
#include <os/lib/string.h>
#include <os/time/arith.h>
#include <tests/kernel/threads.h>

#include "support.h"

namespace {

// Builds small trees of made-up devices below top_bus(), changes their power and checks the
// outcome in three places: the journal of what the drivers were told, the levels, and the counts
// of holds on a bus and of components above their lowest level. Reading the journal also empties
// it, so each check sees only what came after the last one. Most tests raise through
// pm_raise_power and leave the lowering to the scan, which runs while a Scanning object lives;
// set_level asks for one exact level instead. Devices give up their holds when they go out of
// scope, so the final counts are checked after that.
int set_level(dev_info_t* dip, int component, int level) {
  // The scan list is held before the node's power lock, and both are kept until the change is
  // done.
  const ScanListGuard list;
  const PowerLockGuard power{dip};
  pm_ppm_devlist_t* others;
  // The old level is read here, under the power lock, so it is still true when the change begins.
  return pm_set_power(dip, component, level, pm_cur_power(&dip->devi_pm_components[component]), PM_CANBLOCK_FAIL,
                      &others);
}

// Tells whether at least these requests have come since the last call; others may have come too.
// The record is cleared whether or not it matches, so each call covers only the steps just before
// it.
bool bus_was_asked(std::initializer_list<pm_request_type> types) {
  uint32_t wanted = 0;
  for (const pm_request_type type : types) wanted |= 1u << raw(type);
  return (std::exchange(power_lab.requests, 0) & wanted) == wanted;
}

}  // namespace

TEST("components are read from their property, unless anything in it is wrong") {
  // One fault discards the whole property, even the good components before it. The row that is too
  // large holds 2^32 + 1, which would pass for a valid 1 if it were cut to 32 bits.
  const struct {
    const char* name;
    Strings property;
    int components;
  } rows[] = {
      {"two", {"NAME=a", "0=off", "0x1F=on", "NAME=b", "2=low", "7=high"}, 2},
      {"one level", {"NAME=a", "1=on"}, 0},
      {"no header", {"0=off", "1=on", "2=more"}, 0},
      {"no name", {"NAME=", "0=off", "1=on"}, 0},
      {"a name twice", {"NAME=a", "0=off", "1=on", "NAME=a", "0=off", "1=on"}, 0},
      {"descending", {"NAME=a", "1=on", "0=off"}, 0},
      {"a nameless level", {"NAME=a", "0=off", "1="}, 0},
      {"too large", {"NAME=a", "0=off", "4294967297=on"}, 0},
      {"an empty last component", {"NAME=a", "0=off", "1=on", "NAME=b"}, 0},
  };
  for (const auto& row : rows) {
    const Device device{top_bus(), "device", row.property};
    CHECK_EQ(device->devi_pm_num_components, row.components, row.name);
    // Each component holds the bus once, and a device without any still holds it once: two give 2,
    // none gives 1.
    CHECK_EQ(top_bus()->devi_pm_kidsupcnt, max(row.components, 1), row.name);
    // The top level of the first component, 0x1F, is 31, so hexadecimal is read too.
    CHECK_EQ(pm_get_normal_power(device, 0), row.components != 0 ? 31 : -1, row.name);
  }
  CHECK_EQ(top_bus()->devi_pm_kidsupcnt, 0);
  CHECK_EQ(pm_comps_notlowest, 0);
}

TEST("an idle device steps down and its bus follows; a busy one stays up") {
  const Device bus{top_bus(), "bus", ON_OFF};
  const Device idle{bus, "idle", FOUR_SPEEDS};
  const Device busy{top_bus(), "busy", ON_OFF};
  // Marked busy before the scan starts, or it could be lowered along with the idle one.
  pm_busy_component(busy, 0);
  pm_raise_power(busy, 0, 1);
  CHECK_EQ(pm_raise_power(idle, 0, 3), DEV_OK);
  // Asking for less than the present level succeeds and changes nothing, so the journal has no
  // idle=1 from it. Level 4 does not exist and fails.
  CHECK_EQ(pm_raise_power(idle, 0, 1), DEV_OK);
  CHECK_EQ(pm_raise_power(idle, 0, 4), DEV_FAILED);
  // The bus comes before busy although idle is raised last: it came up as soon as idle was created
  // below it.
  CHECK_TEXT(journal(), "bus=1 busy=1 idle=3 ");

  const Scanning scanning;
  CHECK(eventually([&] { return bus.level() == 0; }));
  // The bus can go only after its child has reached 0, and busy does not appear at all.
  CHECK_TEXT(journal(), "idle=2 idle=1 idle=0 bus=0 ");
  pm_idle_component(busy, 0);
  CHECK(eventually([&] { return busy.level() == 0; }));
  CHECK_EQ(pm_comps_notlowest, 0);
}

TEST("a device's threshold is shared among its steps, and a recorded one waits for it") {
  // The header, its entry and the seconds share one block, whose full size the header carries.
  struct Record {
    pm_thresh_rec_t head;
    pm_pte_t entry;
    int seconds;
  };
  static char path[] = "/powered@e,3000/powered@slow";
  auto* record = kmem_new<Record>();
  *record = {{path, nullptr, 0, sizeof(Record), &record->entry}, {1, &record->seconds}, 1800};
  // From here on the record is no longer the test's to free. It is filed before the device exists
  // and takes effect when a device with that path appears.
  pm_record_thresh(&record->head);

  const Device slow{top_bus(), "slow", FOUR_SPEEDS};
  const Device quick{top_bus(), "quick", ON_OFF};
  // Dropping the records leaves a threshold already given to a device as it is, as the next check
  // shows.
  pm_discard_thresholds();
  pm_raise_power(slow, 0, 3);
  int threshold;
  pm_current_threshold(slow, 0, &threshold);
  // 95 percent of 1800 is 1710, and the three steps from level 3 down to 0 get 570 each.
  CHECK_EQ(threshold, 570);
  {
    MutexGuard guard{slow->devi_pm_lock};
    pm_set_device_threshold(slow, INT32_MAX, DevicePmFlags::device_threshold);
  }
  pm_current_threshold(slow, 0, &threshold);
  // The same sum for the largest value: 95 percent of it is 2'040'109'464, a third of which is
  // 680'036'488. The product with 95 does not fit in 32 bits.
  CHECK_EQ(threshold, 680'036'488);

  const Scanning scanning;
  // The quick device serves as the clock: once it is off, the scan has been at work and has left
  // the slow one alone.
  CHECK(eventually([&] { return quick.level() == 0; }));
  CHECK_EQ(slow.level(), 3);
}

TEST("a raise brings up the bus and the kept devices first, and a failure holds nothing") {
  const major_t major = ddi_driver_major(top_bus());
  ddi_hold_installed_driver(major);  // the record's
  // Kept device first, keeper second. Neither exists yet; the records are resolved as the devices
  // appear, which leaves no dependency unresolved.
  pm_record_keeper("/powered@e,3000/powered@kept", "/powered@e,3000/powered@bus/powered@keeper", major, false);
  // Names the kept devices by a property instead of a path, which is how the disk comes to depend
  // on the keeper. It belongs to no driver, so it needs no hold.
  pm_record_keeper("removable", "/powered@e,3000/powered@bus/powered@keeper", NO_MAJOR, true);
  const Device bus{top_bus(), "bus", ON_OFF};
  const Device keeper{bus, "keeper", ON_OFF, {"removable"}};
  const Device kept{top_bus(), "kept", ON_OFF};
  const Device disk{top_bus(), "disk", ON_OFF, {"removable"}};
  CHECK_EQ(pm_unresolved_deps, 0);
  {
    const ManagementGuard guard;
    // The other way round from the record: the keeper already keeps this device, so a return of 0
    // means the pair was turned down.
    CHECK_EQ(pm_set_keeping(kept, keeper, false), 0, "a cycle");
  }
  const auto all_off = [&] {
    for (dev_info_t* dip : std::initializer_list<dev_info_t*>{keeper, bus, kept, disk}) pm_power_has_changed(dip, 0, 0);
    journal();
  };

  all_off();
  CHECK_EQ(pm_raise_power(keeper, 0, 1), DEV_OK);
  CHECK(eventually([&] { return disk.level() == 1; }));  // in its own time
  const char* order = journal();
  // The pointers lie in the same text, so the smaller one is the earlier event.
  CHECK(strstr(order, "bus=1") < strstr(order, "kept=1") && strstr(order, "kept=1") < strstr(order, "keeper=1"), order);

  pm_busy_component(keeper, 0);
  {
    // Nothing holds the witness up, so by the time it is off, the kept device would have gone too
    // if the busy keeper did not hold it.
    const Device witness{top_bus(), "witness", ON_OFF};
    pm_raise_power(witness, 0, 1);
    const Scanning scanning;
    CHECK(eventually([&] { return witness.level() == 0; }));
    CHECK_EQ(kept.level(), 1);
  }
  pm_discard_dependencies();

  all_off();
  ndi_prop_create_boolean(NODEV, keeper, "stuck");
  CHECK_EQ(pm_raise_power(keeper, 0, 1), DEV_FAILED);
  // The bus was raised before the keeper's driver failed. It stays on, but the hold taken for the
  // keeper is given back.
  CHECK_TEXT(journal(), "bus=1 ");
  CHECK_EQ(bus->devi_pm_kidsupcnt, 0);
  CHECK(eventually([&] { return disk->devi_ref == 0; }));
}

TEST("a device that must not lose power keeps its bus up while it is detached") {
  const Device bus{top_bus(), "bus", ON_OFF};
  Device careful{bus, "careful", ON_OFF, {"no-involuntary-power-cycles"}};
  const Device witness{top_bus(), "witness", ON_OFF};
  pm_raise_power(careful, 0, 1);
  pm_raise_power(witness, 0, 1);
  REQUIRE_EQ(careful.detach(), DEV_OK);
  // The detached device no longer counts as a child that is up; what keeps the bus on is the
  // separate mark that pm_noinvol reads.
  CHECK_EQ(bus->devi_pm_kidsupcnt, 0);

  {
    const Scanning scanning;
    CHECK(eventually([&] { return witness.level() == 0; }));
    CHECK_EQ(bus.level(), 1);
    careful.attach();
    // Attaching again lifts the mark, so the bus is once more free to follow its child down.
    CHECK(!pm_noinvol(bus));
    pm_raise_power(careful, 0, 1);
    CHECK(eventually([&] { return bus.level() == 0; }));
  }

  // Off when it left, it needs nothing, until the bus gives it power that nobody can take away.
  careful.detach();
  CHECK(!pm_noinvol(bus));
  pm_raise_power(bus, 0, 1);
  CHECK(pm_noinvol(bus));
  // Once the driver is gone its detached devices are forgotten, and the mark disappears from the
  // bus and from the one above it.
  pm_driver_removed(ddi_driver_major(bus));
  CHECK(!pm_noinvol(bus) && !pm_noinvol(top_bus()));
}

TEST("a driver may give its node new components, and turn it off only while detaching") {
  Device device{top_bus(), "device", ON_OFF, {"tidy"}};
  ndi_prop_update_string_array(NODEV, device, "pm-components", FOUR_SPEEDS.begin(), FOUR_SPEEDS.size());
  CHECK_EQ(e_new_pm_props(device), DEV_OK);
  // The new component replaces the hold of the old one instead of adding a second.
  CHECK_EQ(top_bus()->devi_pm_kidsupcnt, 1);
  // Keeps the scan away from the device, so the device=0 at the end can come only from the
  // driver's own lowering.
  pm_busy_component(device, 0);
  journal();
  CHECK_EQ(pm_raise_power(device, 0, 3), DEV_OK);

  const Scanning scanning;
  CHECK_EQ(pm_lower_power(device, 0, 0), DEV_FAILED);
  device.detach();
  CHECK_TEXT(journal(), "device=3 device=0 ");
}

TEST("a driver's lowering as it detaches changes nothing if the level has moved since it was read") {
  Device device{top_bus(), "device", FOUR_SPEEDS, {"tidy"}};
  CHECK_EQ(pm_raise_power(device, 0, 3), DEV_OK);
  journal();
  const Scanning scanning;
  bool locked = false;
  kthread_t* detacher = nullptr;
  in_parallel(2, [&](int role) {
    if (role == 0) {
      eventually([&] { return read_once(locked); });
      // Published before the detach, so that the other thread can watch what this one is waiting
      // for.
      write_once(detacher, curthread);
      device.detach();
      return;
    }
    // The detacher reads the level, then waits for the lock; meanwhile the driver reports another.
    const PowerLockGuard power{device};
    write_once(locked, true);
    // The wait channel of a blocked thread is the address of the lock it wants, so this is true
    // only once the detacher is really stuck on the power lock.
    const auto waits_for_lock = [&] {
      kthread_t* t = read_once(detacher);
      return t != nullptr && read_once(t->t_lwpchan.lc_wchan) == reinterpret_cast<caddr_t>(&device->devi_pm_power_lock);
    };
    CHECK(eventually(waits_for_lock));
    CHECK_EQ(pm_power_has_changed(device, 0, 1), DEV_OK);
  });
  // The detacher had read 3 and finds 1 when it gets the lock, so it drops its request and the
  // driver is never told to go to 0.
  CHECK_TEXT(journal(), "");
}

TEST("a driver can report a level while a change is waiting for the driver's own lock") {
  const Device device{top_bus(), "device", FOUR_SPEEDS};
  pm_power_has_changed(device, 0, 0);
  bool driver_locked = false;
  in_parallel(2, [&](int role) {
    if (role == 0) {
      eventually([&] { return read_once(driver_locked); });
      CHECK_EQ(pm_raise_power(device, 0, 3), DEV_OK);
      return;
    }
    MutexGuard guard{power_lab.lock};
    write_once(driver_locked, true);
    // By now the raise owns the power lock and needs the driver's lock, which this thread holds.
    // If the report waited for the power lock, neither could go on.
    eventually([&] { return mutex_owner(&device->devi_pm_power_lock) != nullptr; });
    CHECK_EQ(pm_power_has_changed(device, 0, 1), DEV_OK);
    CHECK_EQ(device.level(), 1);
  });
  CHECK_EQ(device.level(), 3);
  // The level went from 0 to 1 by the report and on to 3 by the raise, yet the component is
  // counted once.
  CHECK_EQ(top_bus()->devi_pm_kidsupcnt, 1);
  CHECK_EQ(pm_comps_notlowest, 1);
}

TEST("an old-style driver is suspended for as long as its device is off") {
  Device old{top_bus(), "old", {}, {"old-style"}};
  journal();
  CHECK_EQ(set_level(old, 1, 0), DEV_OK);
  CHECK_EQ(set_level(old, 0, 0), DEV_OK);
  CHECK_EQ(top_bus()->devi_pm_kidsupcnt, 0);
  CHECK_EQ(ddi_dev_is_needed(old, 1, 5), DEV_OK);
  // Component 1 goes off without a suspend; component 0 needs one first. On the way up component 0
  // returns before the driver resumes, and only then does the requested component 1 follow.
  CHECK_TEXT(journal(), "old/1=0 suspend old=0 old=5 resume old/1=5 ");

  set_level(old, 0, 0);
  journal();
  CHECK_EQ(old.detach(), DEV_OK);
  // A suspended driver cannot be detached as it is: it gets its power back and is resumed first.
  CHECK_TEXT(journal(), "old=5 resume ");
  CHECK_EQ(top_bus()->devi_pm_kidsupcnt, 0);
}

TEST("an old-style device that is handed to the scan goes off last, and stays with the scan if it will not detach") {
  Device old{top_bus(), "old", {}, {"old-style", "stubborn"}};
  pm_all_to_default_thresholds();
  {
    const ScanListGuard list{RwMode::writer};
    old->devi_pm_info->pmi_dev_pm_state = PmState::automatic;
  }
  pm_busy_component(old, 1);
  {
    MutexGuard guard{pm_scan_lock};
    // The state was set by hand above, so the count that goes with it is raised by hand too. The
    // detach that succeeds at the end takes it back to 0.
    bcpm_enabled++;
  }
  CHECK_NE(old.detach(), DEV_OK);
  CHECK_EQ(bcpm_enabled, 1);

  ndi_prop_remove(NODEV, old, "stubborn");
  journal();
  pm_idle_component(old, 1);
  CHECK(eventually([&] { return old.level() == 0; }));
  CHECK_TEXT(journal(), "old/1=0 suspend old=0 ");
  CHECK_EQ(old.detach(), DEV_OK);
  CHECK_EQ(bcpm_enabled, 0);
}

TEST("failures leave no hold on the bus, and no driver suspended") {
  const Device bus{top_bus(), "bus", ON_OFF, {"pm-want-child-notification?"}};
  {
    const Device old{bus, "old", {}, {"old-style", "vetoed"}};
    journal();
    CHECK_EQ(set_level(old, 0, 0), DEV_FAILED);
    // The driver was suspended before the change was refused, so it has to be resumed again, and
    // its power entry reports no new level.
    CHECK_TEXT(journal(), "suspend resume ");
  }

  Device old{top_bus(), "old", {}, {"old-style"}};
  old.detach();
  // Taken while the device is detached, so the failed attach must bring both counts back to
  // exactly these.
  const uint32_t holds = top_bus()->devi_pm_kidsupcnt;
  const int not_lowest = pm_comps_notlowest;
  ndi_prop_create_boolean(NODEV, old, "broken");
  CHECK_NE(old.attach(), DEV_OK);
  CHECK_EQ(top_bus()->devi_pm_kidsupcnt, holds);
  CHECK_EQ(pm_comps_notlowest, not_lowest);
  CHECK_EQ(pm_power(ddi_root_node(), 0, 1), DEV_FAILED, "no power entry");
}

TEST("a bus that asks is told of its children's changes instead of following them") {
  const Device bus{top_bus(), "bus", ON_OFF, {"pm-want-child-notification?"}};
  const Device child{bus, "child", ON_OFF};
  pm_raise_power(child, 0, 1);
  // The child is up, yet it holds nothing: this bus hears of changes by request instead.
  CHECK_EQ(bus->devi_pm_kidsupcnt, 0);
  pm_power_has_changed(child, 0, 0);
  CHECK(bus_was_asked({PMR_PRE_SET_POWER, PMR_POST_SET_POWER, PMR_CHANGED_POWER}));
}

TEST("a platform manager makes the changes of the nodes it claims") {
  const auto claims = [](dev_info_t* dip) { return ddi_prop_exists(ANY_DEVICE, dip, PropFlags::own, "claimed"); };
  REQUIRE_EQ(pm_register_ppm(claims, top_bus()), DEV_OK);
  {
    const Device device{top_bus(), "device", ON_OFF, {"claimed"}};
    CHECK(bus_was_asked({PMR_PPM_PRE_PROBE, PMR_PPM_POST_PROBE, PMR_PPM_PRE_ATTACH, PMR_PPM_POST_ATTACH}));
    CHECK_EQ(pm_raise_power(device, 0, 1), DEV_OK);
    CHECK(bus_was_asked({PMR_PPM_LOCK_POWER, PMR_PPM_SET_POWER, PMR_PPM_UNLOCK_POWER}));
    pm_power_has_changed(device, 0, 0);
    CHECK(bus_was_asked({PMR_PPM_TRY_LOCK_POWER, PMR_PPM_POWER_CHANGE_NOTIFY, PMR_PPM_ALL_LOWEST}));
  }
  // Asked only after the block, because the device detaches as it goes out of scope.
  CHECK(bus_was_asked({PMR_PPM_PRE_DETACH, PMR_PPM_POST_DETACH, PMR_PPM_UNMANAGE}));
}

TEST("devices come, go and are raised on every processor while the scan lowers them") {
  {
    const Device outer{top_bus(), "outer", ON_OFF};
    const Device bus{outer, "bus", FOUR_SPEEDS};
    const Scanning scanning;
    pm_idle_down = IdleDown::all;
    const clock_t end = ticks_from_now(4 * hz);
    on_every_processor([&](int id) {
      const char unit[] = {static_cast<char>('a' + id), '\0'};
      // Starting from the processor's number puts the threads out of step: the pauses run from 0
      // to 14 ticks, and processor 1 begins with 2 where processor 0 begins with none.
      for (int round = id; ticks_until(end) > 0; round++) {
        Device device{bus, unit, ON_OFF, {"stubborn"}};
        // Busy before it is raised, or the scan could lower it, and then the bus, before the
        // levels are checked.
        pm_busy_component(device, 0);
        CHECK_EQ(pm_raise_power(device, 0, 1), DEV_OK);
        CHECK_EQ(bus.level(), 3);
        pm_idle_component(device, 0);
        CHECK_NE(device.detach(), DEV_OK);
        // Lets the device detach when it goes out of scope at the end of the round.
        ndi_prop_remove(NODEV, device, "stubborn");
        delay(round % 8 * 2);
      }
    });
    pm_idle_down = IdleDown::none;
    CHECK(eventually([&] { return outer.level() == 0; }));
  }
  CHECK_EQ(top_bus()->devi_pm_kidsupcnt, 0);
  CHECK_EQ(pm_comps_notlowest, 0);
  CHECK_EQ(pm_scan_list, nullptr);
}

TEST("a disk's power cycles are spread over its life") {
  pm_trans_data disk{PM_CYCLES_FORMAT, {.lifemax = 1000}};
  const auto advice = [&](int years_old, int cycles) {
    MutexGuard guard{tod_lock};
    // Four digits of the year, two zeros and the terminator fill it exactly.
    char date[7];
    sprintf(date, "%04d00", 1900 + utc_to_tod(gethrestime_sec()).tod_year - years_old);
    memcpy(disk.cycles.svc_date, date, sizeof disk.cycles.svc_date);
    disk.cycles.ncycles = cycles;
    time_t interval = 0;
    const CycleAdvice given = pm_trans_check(&disk, &interval);
    // A time to wait is given when the advice is to wait, and in no other case.
    CHECK_EQ(interval > 0, given == CycleAdvice::wait);
    return given;
  };
  CHECK_EQ(advice(1, 290), CycleAdvice::allowed);
  CHECK_EQ(advice(1, 560), CycleAdvice::wait);
  // At six years the whole life of 1000 cycles may have been used, but not one more. At one year
  // 560 is already too many.
  CHECK_EQ(advice(6, 1000), CycleAdvice::allowed);
  CHECK_EQ(advice(6, 1001), CycleAdvice::wait);
  // A negative age puts the date two years ahead, which is rejected even with no cycles used.
  CHECK_EQ(advice(-2, 0), CycleAdvice::invalid);
}
