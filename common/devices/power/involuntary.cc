// Devices that must not lose power unless their own drivers turn them off.
//
// While such a device is attached, its levels keep its ancestors up. Once it is detached, a record of its path does:
// each ancestor counts the records below it (devi_pm_noinvolpm) and those among them whose devices were off anyway
// (devi_pm_volpmd), and is left on while the two differ. An ancestor that is detached in turn leaves its counts in a
// record of its own.
#include <modules/modctl.h>

#include "private.h"

namespace {

struct pm_noinvol_t {
  pm_noinvol_t* ni_next;
  char* ni_path;
  major_t ni_major;
  PmFlags ni_flags;
  uint32_t ni_noinvolpm;
  uint32_t ni_volpmd;
  bool ni_wasvolpmd;   // all its components were off
  bool ni_persistent;  // an attempt to attach it again has been made
};

constexpr PmFlags RECORDED_FLAGS = PmFlags::no_involuntary | PmFlags::console;

krwlock_t pm_noinvol_rwlock;
pm_noinvol_t* pm_noinvol_head;  // in the order of their paths

// A count may have been cleared since it was raised.
void adjust(uint32_t& count, int change) { count = static_cast<uint32_t>(max(static_cast<int>(count) + change, 0)); }

// With pm_noinvol_rwlock held.
template <typename Match>
pm_noinvol_t* find_record(Match match) {
  for (pm_noinvol_t& record : chain<&pm_noinvol_t::ni_next>(pm_noinvol_head)) {
    if (match(record)) return &record;
  }
  return nullptr;
}

auto with_path(const char* path) {
  return [=](const pm_noinvol_t& record) { return strings_equal(record.ni_path, path); };
}

template <typename Match>
pm_noinvol_t* take_record(Match match) {
  WriteGuard guard{pm_noinvol_rwlock};
  pm_noinvol_t* record = find_record(match);
  if (record != nullptr) unlink_from_chain<&pm_noinvol_t::ni_next>(pm_noinvol_head, record);
  return record;
}

void free_record(pm_noinvol_t* record) {
  string_free(record->ni_path);
  kmem_delete(record);
}

void pm_clear_volpm_dip(dev_info_t* dip) {
  {
    MutexGuard guard{dip->devi_pm_lock};
    dip->devi_pm_volpmd = 0;
  }
  for (dev_info_t& child : children_of(dip)) pm_clear_volpm_dip(&child);
}

void pm_clear_volpm_list(const dev_info_t* dip) {
  const NodePath path{dip};
  const size_t length = strlen(path.text());
  WriteGuard guard{pm_noinvol_rwlock};
  for (pm_noinvol_t& record : chain<&pm_noinvol_t::ni_next>(pm_noinvol_head)) {
    if (strncmp(record.ni_path, path.text(), length) != 0 || record.ni_path[length] != '/') continue;
    record.ni_volpmd = 0;
    record.ni_wasvolpmd = false;
  }
}

// For a record that has been dropped. Its ancestors' counts are in their nodes, or in their own records.
void adjust_ancestors(const pm_noinvol_t& dropped) {
  const int was_off = dropped.ni_wasvolpmd;
  const NodePath path;
  copy_string(path.text(), dropped.ni_path, DEVICE_PATH_MAX);
  while (cut_last_component(path.text())) {
    if (path.text()[0] == '\0') return adjust_involuntary_counts(ddi_root_node(), -1, -was_off);
    if (dev_info_t* dip = pm_name_to_dip(path.text(), true, true)) {
      adjust_involuntary_counts(dip, -1, -was_off);
      return ddi_rele_driver(ddi_driver_major(dip));
    }

    WriteGuard guard{pm_noinvol_rwlock};
    pm_noinvol_t* record = find_record(with_path(path.text()));
    if (record == nullptr) continue;  // dropped before this one; those above still count both
    adjust(record->ni_noinvolpm, -1);
    adjust(record->ni_volpmd, -was_off);
  }
}

enum class Reattach { none_left, next, stuck };

// Marks the first record whose driver is known. One that is marked already has outlasted its driver's attach.
Reattach next_to_reattach(major_t* major) {
  WriteGuard guard{pm_noinvol_rwlock};
  pm_noinvol_t* record = find_record([](const pm_noinvol_t& it) { return it.ni_major != NO_MAJOR; });
  if (record == nullptr) return Reattach::none_left;
  *major = record->ni_major;
  if (!std::exchange(record->ni_persistent, true)) return Reattach::next;
  cmn_err(Severity::warning, "cpr: unable to reattach %s ", record->ni_path);
  return Reattach::stuck;
}

bool reattach_all() {
  {
    WriteGuard guard{pm_noinvol_rwlock};
    for (pm_noinvol_t& record : chain<&pm_noinvol_t::ni_next>(pm_noinvol_head)) record.ni_persistent = false;
  }
  major_t major;
  Reattach state;
  while ((state = next_to_reattach(&major)) == Reattach::next) {
    if (ddi_hold_installed_driver(major) == nullptr) {
      cmn_err(Severity::warning, "cpr: unable to hold %s driver", ddi_major_to_name(major));
      return false;
    }
    ddi_rele_driver(major);
  }
  return state == Reattach::none_left;
}

}  // namespace

bool pm_all_components_off(const dev_info_t* dip) {
  for (const pm_component_t& component : components_of(dip)) {
    if (pm_cur_power(&component) != POWER_OFF) return false;
  }
  return true;
}

bool pm_noinvol(const dev_info_t* dip) {
  return has_flag(dip, PmFlags::console) ||
         (dip->devi_pm_noinvolpm != 0 && dip->devi_pm_noinvolpm != dip->devi_pm_volpmd);
}

bool pm_noinvol_detached(const char* path) {
  ReadGuard guard{pm_noinvol_rwlock};
  const pm_noinvol_t* record = find_record(with_path(path));
  return record != nullptr && (has(record->ni_flags, PmFlags::console) || record->ni_noinvolpm != record->ni_volpmd);
}

void adjust_involuntary_counts(dev_info_t* lowest, int noinvolpm, int volpmd) {
  for (dev_info_t& dip : chain<&dev_info_t::devi_parent>(lowest)) {
    MutexGuard guard{dip.devi_pm_lock};
    adjust(dip.devi_pm_noinvolpm, noinvolpm);
    adjust(dip.devi_pm_volpmd, volpmd);
  }
}

void pm_record_invol_path(const char* path, PmFlags flags, uint32_t noinvolpm, uint32_t volpmd, bool wasvolpmd,
                          major_t major) {
  auto* record = kmem_new<pm_noinvol_t>();
  *record = {
      .ni_path = string_dup(path),
      .ni_major = major != NO_MAJOR ? major : pm_path_to_major(path),
      .ni_flags = flags,
      .ni_noinvolpm = noinvolpm,
      .ni_volpmd = volpmd,
      .ni_wasvolpmd = wasvolpmd,
  };

  WriteGuard guard{pm_noinvol_rwlock};
  pm_noinvol_t** link = &pm_noinvol_head;
  while (*link != nullptr && strcmp((*link)->ni_path, path) < 0) link = &(*link)->ni_next;
  if (*link != nullptr && strings_equal((*link)->ni_path, path)) panic("%s already in pm_noinvol list\n", path);
  record->ni_next = std::exchange(*link, record);
}

void pm_record_invol(dev_info_t* dip) {
  const bool was_off = has_component(dip, 0) && pm_all_components_off(dip);
  const NodePath path{dip};
  pm_record_invol_path(path.text(), dip->devi_pm_flags & RECORDED_FLAGS, dip->devi_pm_noinvolpm, dip->devi_pm_volpmd,
                       was_off, ddi_driver_major(dip));
  adjust_involuntary_counts(dip->devi_parent, 1, was_off);
}

void pm_noinvol_specd(dev_info_t* dip) {
  MutexGuard guard{dip->devi_pm_lock};
  if (has_flag(dip, PmFlags::record_consulted)) return;
  dip->devi_pm_flags |= PmFlags::record_consulted;
  dip->devi_pm_noinvolpm = dip->devi_pm_volpmd = 0;
  if (read_once(pm_noinvol_head) == nullptr) return;

  const NodePath path{dip};
  pm_noinvol_t* record = take_record(with_path(path.text()));
  if (record == nullptr) return;
  dip->devi_pm_flags |= record->ni_flags;
  dip->devi_pm_noinvolpm = record->ni_noinvolpm;
  dip->devi_pm_volpmd = record->ni_volpmd;
  if (has(record->ni_flags, PmFlags::console)) set_console_node(dip);
  adjust_involuntary_counts(dip->devi_parent, -1, -int{record->ni_wasvolpmd});
  free_record(record);
}

// Power that comes back to a node comes back to the detached devices below it too, which nobody can now turn off.
void end_voluntary_off(dev_info_t* dip) {
  const int were_off = read_once(dip->devi_pm_volpmd);
  if (were_off == 0) return;
  {
    ReadGuard tree{devinfo_tree_lock};
    pm_clear_volpm_dip(dip);
  }
  pm_clear_volpm_list(dip);
  adjust_involuntary_counts(dip->devi_parent, 0, -were_off);
}

void pm_driver_removed(major_t major) {
  while (pm_noinvol_t* record = take_record([=](const pm_noinvol_t& it) { return it.ni_major == major; })) {
    adjust_ancestors(*record);
    free_record(record);
  }
}

bool pm_reattach_noinvol() {
  modunload_disable();
  if (reattach_all()) return true;
  modunload_enable();
  return false;
}

void pm_reattach_noinvol_fini() { modunload_enable(); }
