// Processes that watch power changes or manage a device. The tests stand in for the pseudo-driver.
#include <devices/power/watch.h>
#include <kplt/atomic.h>
#include <os/signal/signal.h>
#include <tests/kernel/threads.h>

#include "support.h"

namespace {

// The number under which the tests register, find their rings and index pm_poll_cnt.
constexpr int CLONE = 7;

// Takes the oldest record of a ring that was found locked. Without a ring, its size says that it is free.
pm_state_change_t read_record(psce_t* ring, const char* path) {
  if (ring == nullptr) return {};
  // The ring arrives locked, and the guard takes over that lock and releases it on return.
  MutexGuard guard{ring->psce_lock, already_held};
  const pm_state_change_t record = std::exchange(*ring->psce_out, {});
  ring->psce_out = ring->after(ring->psce_out);
  CHECK_TEXT(record.physpath, path);
  // Emptying the slot made this function the owner of the path. The returned record still points
  // at the freed text, so callers may use only its other fields.
  kmem_free(record.physpath, record.size);
  return record;
}

void set_state(dev_info_t* dip, PmState state) {
  const ScanListGuard list{RwMode::writer};
  dip->devi_pm_info->pmi_dev_pm_state = state;
}

}  // namespace

TEST("a watcher that falls behind loses the oldest records, and is told so") {
  const Device device{top_bus(), "watched", ON_OFF};
  const auto next = [] { return read_record(pm_psc_clone_to_interest(CLONE), "/powered@e,3000/powered@watched"); };
  pm_register_watcher(CLONE, nullptr);
  // This makes one record more than the ring holds. Record 0 is overwritten, so the first one read
  // is number 1, with level 1 and the lost flag. Levels alternate, and the even records are those
  // with the device at its lowest.
  for (int n = 0; n <= PM_RING_RECORDS; n++) pm_power_has_changed(device, 0, n % 2);

  for (int n = 1; n < PM_RING_RECORDS; n++) {
    const pm_state_change_t record = next();
    REQUIRE_EQ(record.new_level, n % 2);
    REQUIRE_EQ(has(record.flags, ChangeFlags::lost), n == 1);
    REQUIRE_EQ(has(record.flags, ChangeFlags::all_lowest), n % 2 == 0);
  }
  pm_deregister_watcher(CLONE, nullptr);  // with one unread
  CHECK(!pm_watchers());
}

TEST("a raise waits for the process that manages the device, or its bus") {
  const Device bus{top_bus(), "bus", ON_OFF};
  const Device device{bus, "device", ON_OFF};
  const struct {
    const char* name;
    dev_info_t* managed;
    ProceedCommand answer;
    int level_set;
    int result;
    const char* asked_of_driver;
  } rows[] = {
      {"granted", device, ProceedCommand::level_set, 1, DEV_OK, ""},
      {"refused", device, ProceedCommand::level_set, 0, DEV_FAILED, ""},
      {"released", device, ProceedCommand::release, 0, DEV_OK, "bus=1 device=1 "},
      {"the bus granted", bus, ProceedCommand::level_set, 1, DEV_OK, "device=1 "},
      {"the bus refused", bus, ProceedCommand::level_set, 0, DEV_FAILED, ""},
  };
  for (const auto& row : rows) {
    // Noting a level does not ask the driver for anything. It resets both devices and gives back
    // the hold that a successful row left on the bus, and journal() then clears the notes.
    pm_power_has_changed(device, 0, 0);
    pm_power_has_changed(bus, 0, 0);
    journal();
    pm_poll_cnt[CLONE] = 0;
    pm_register_watcher(CLONE, row.managed);
    set_state(row.managed, PmState::blocking);

    // Role 0 raises the device and blocks. Role 1 plays the managing process: it waits until the
    // request is announced, reads it and answers.
    in_parallel(2, [&](int role) {
      if (role == 0) return void(CHECK_EQ(pm_raise_power(device, 0, 1), row.result, row.name));
      const NodePath path{row.managed};
      CHECK(eventually([] { return read_once(pm_poll_cnt[CLONE]) != 0; }));
      const pm_state_change_t request = read_record(pm_psc_clone_to_direct(CLONE), path.text());
      CHECK(request.event == PSC_PENDING_CHANGE && request.old_level == 0 && request.new_level == 1, row.name);
      // The state changes before the answer is given, so a raise that goes on after a release
      // finds a device that nobody manages.
      if (row.answer == ProceedCommand::release) set_state(row.managed, PmState::automatic);
      // A managing process sets the level itself, and here that is only noted. So "granted" leaves
      // the journal empty, and "the bus granted" shows the device alone.
      pm_power_has_changed(row.managed, 0, row.level_set);
      pm_proceed(row.managed, row.answer, 0, row.level_set);
    });

    CHECK_TEXT(journal(), row.asked_of_driver, row.name);
    // A device that is up holds its bus once, and a refused raise must leave no hold.
    CHECK_EQ(bus->devi_pm_kidsupcnt, row.result == DEV_OK, row.name);
    set_state(row.managed, PmState::automatic);
    pm_deregister_watcher(CLONE, row.managed);
  }
}

TEST("a signal ends that wait") {
  const Device device{top_bus(), "device", ON_OFF};
  pm_register_watcher(CLONE, device);
  set_state(device, PmState::blocking);
  // The signal is pending before the raise begins, so the wait ends without an answer from the
  // process.
  psignal(curproc(), SIGTERM);
  CHECK_EQ(pm_raise_power(device, 0, 1), DEV_FAILED);
  {
    MutexGuard guard{p_lock(curproc())};
    // The interrupted wait left SIGTERM as this thread's current signal. It is taken away so that
    // the test thread does not act on it later.
    CHECK_EQ(std::exchange(curlwp()->lwp_cursig, 0), SIGTERM);
  }
  set_state(device, PmState::automatic);
  pm_deregister_watcher(CLONE, device);
}

TEST("a device that a process manages gets its levels back after a checkpoint") {
  const Device device{top_bus(), "device", FOUR_SPEEDS};
  pm_raise_power(device, 0, 1);
  set_state(device, PmState::blocking);
  journal();
  pm_save_direct_levels();
  // Between saving and restoring, the raise goes straight to the driver although the state is
  // still blocking. The restore then brings back the saved level 1, hence 3 and then 1 in the
  // journal.
  CHECK_EQ(pm_raise_power(device, 0, 3), DEV_OK, "without asking");
  pm_restore_direct_levels();
  CHECK_TEXT(journal(), "device=3 device=1 ");
  set_state(device, PmState::automatic);
}
