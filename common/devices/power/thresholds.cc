// Thresholds: how long each level of a component may stay idle. They come from the system's default, or from a record
// that the pseudo-driver keeps here for the device's path. devi_pm_lock guards a node's.
#include "private.h"

int pm_default_idle_threshold = 1800;
int pm_system_idle_threshold = 1800;
int pm_default_nexus_threshold;

namespace {

// Of a device's threshold, so that it is off within that although scans come late.
constexpr int THRESHOLD_PERCENT = 95;

krwlock_t pm_thresh_rwlock;
pm_thresh_rec_t* pm_thresh_head;

// Those of all its levels but the lowest, which is never left downward.
std::span<int> thresholds_of(const pm_component_t& component) {
  return {component.pmc_comp.pmc_thresh + 1, static_cast<size_t>(component.pmc_comp.pmc_numlevels - 1)};
}

void set_kind(dev_info_t* dip, PmFlags kind) {
  dip->devi_pm_flags = (dip->devi_pm_flags & ~PmFlags::threshold_kind) | kind;
}

// The link to the record of a path, or to the null at the list's end.
pm_thresh_rec_t** link_to(const char* path) {
  pm_thresh_rec_t** link = &pm_thresh_head;
  while (*link != nullptr && !strings_equal((*link)->ptr_physpath, path)) link = &(*link)->ptr_next;
  return link;
}

void remove_at(pm_thresh_rec_t** link) {
  pm_thresh_rec_t* record = std::exchange(*link, (*link)->ptr_next);
  kmem_free(record, record->ptr_size);
}

}  // namespace

void pm_set_device_threshold(dev_info_t* dip, int threshold, PmFlags kind) {
  ASSERT(mutex_owned(&dip->devi_pm_lock));
  int steps = 0;
  for (const pm_component_t& component : components_of(dip)) steps += thresholds_of(component).size();
  if (steps == 0) return;

  int each = static_cast<int>(int64_t{threshold} * THRESHOLD_PERCENT / 100 / steps);
  if (kind == PmFlags::default_threshold && ddi_get_driver(dip) != nullptr && is_nexus(ddi_get_driver(dip))) {
    each = threshold = pm_default_nexus_threshold;  // a bus is idle as soon as its children are off
    kind = PmFlags::nexus_threshold;
  }
  for (const pm_component_t& component : components_of(dip)) {
    for (int& level_threshold : thresholds_of(component)) level_threshold = each;
  }
  dip->devi_pm_dev_thresh = threshold;
  set_kind(dip, kind);
}

void pm_all_to_default_thresholds() {
  const ScanListGuard list;
  pm_walk_devs(pm_scan_list, [](dev_info_t* dip) {
    MutexGuard guard{dip->devi_pm_lock};
    pm_set_device_threshold(dip, pm_system_idle_threshold, PmFlags::default_threshold);
  });
}

int pm_current_threshold(dev_info_t* dip, int component, int* threshold) {
  if (!has_component(dip, component)) return DEV_FAILED;
  *threshold = cur_threshold(dip, component);
  return DEV_OK;
}

bool pm_valid_thresh(dev_info_t* dip, const pm_thresh_rec_t* record) {
  if (!is_managed(dip) || is_old_style(dip)) return false;
  if (record->ptr_numcomps == 0) return true;
  if (record->ptr_numcomps != dip->devi_pm_num_components) return false;
  for (int i = 0; i < record->ptr_numcomps; i++) {
    if (record->ptr_entries[i].pte_numthresh != dip->devi_pm_components[i].pmc_comp.pmc_numlevels - 1) return false;
  }
  return true;
}

void pm_apply_recorded_thresh(dev_info_t* dip, const pm_thresh_rec_t* record) {
  MutexGuard guard{dip->devi_pm_lock};
  if (!pm_valid_thresh(dip, record)) return;
  if (record->ptr_numcomps == 0) {
    return pm_set_device_threshold(dip, record->ptr_entries[0].pte_thresh[0], PmFlags::device_threshold);
  }
  for (int i = 0; i < record->ptr_numcomps; i++) {
    const std::span<int> thresholds = thresholds_of(dip->devi_pm_components[i]);
    memcpy(thresholds.data(), record->ptr_entries[i].pte_thresh, thresholds.size_bytes());
  }
  set_kind(dip, PmFlags::component_thresholds);
  pm_rescan();
}

bool pm_thresh_specd(dev_info_t* dip) {
  const NodePath path{dip};
  ReadGuard guard{pm_thresh_rwlock};
  const pm_thresh_rec_t* record = *link_to(path.text());
  if (record != nullptr) pm_apply_recorded_thresh(dip, record);
  return record != nullptr;
}

void pm_record_thresh(pm_thresh_rec_t* record) {
  WriteGuard guard{pm_thresh_rwlock};
  pm_thresh_rec_t** link = link_to(record->ptr_physpath);
  if (*link != nullptr) {
    remove_at(link);
  } else {
    link = &pm_thresh_head;
  }
  record->ptr_next = std::exchange(*link, record);
}

void pm_unrecord_threshold(const char* path) {
  WriteGuard guard{pm_thresh_rwlock};
  if (pm_thresh_rec_t** link = link_to(path); *link != nullptr) remove_at(link);
}

void pm_discard_thresholds() {
  WriteGuard guard{pm_thresh_rwlock};
  while (pm_thresh_head != nullptr) remove_at(&pm_thresh_head);
}
