// Dependencies: a keeper keeps other devices up. They are not lowered until it is off, and are raised when it is.
//
// The pseudo-driver records them by name; they take effect while both devices are managed. Devices kept by property are
// raised on a task queue, so that the keeper does not wait for them. Such a queue cannot be destroyed under the list's
// lock, which its tasks take, so a thread of its own does that.
#include <kplt/dispatch.h>
#include <os/defer/callb.h>
#include <os/lib/format.h>

#include "private.h"

// Keeps the dependency records and turns them into links between managed devices, held as arrays
// in the pm_info of both ends. pm_keeper and pm_kept match a device against the records and link
// it through pm_set_keeping, which refuses cycles; pm_free_keeps takes its links away again. When
// a keeper is raised, bring_wekeeps_up walks its links, queueing the raise where the link has a
// task queue and otherwise doing it in place. Links change under the scan list's write lock, and
// pm_discard_dependencies takes pm_dep_rwlock before that one.
krwlock_t pm_dep_rwlock;
pm_pdr_t* pm_dep_head;
int pm_unresolved_deps;
int pm_prop_deps;

namespace {

// One queue waiting to be destroyed. pm_reaper frees the entry after destroying the queue.
struct pm_reaper_wk_t {
  taskq_t* prw_tq;
  pm_reaper_wk_t* prw_next;
};

kmutex_t pm_reaper_lock;
kcondvar_t pm_reaper_cv;
pm_reaper_wk_t* pm_reaper_workq;

// A checkpoint waits for the queued raises, and has later ones made at once.
kmutex_t pm_tqcprsync_lock;
// Signalled when the count of queued raises falls to zero.
kcondvar_t pm_tqcprsync_cv;
bool pm_tqcprsync_flag;
int pm_tqcprsync_count;

// Both nodes are held.
struct QueuedRaise {
  dev_info_t* keeper;
  dev_info_t* kept;
};

// The walk allows the current record to be freed, which pm_discard_dependencies relies on for a
// list it has detached.
auto dependency_records() { return chain_removable<&pm_pdr_t::pdr_next>(pm_dep_head); }

pm_pdr_t* newpdr(const char* kept, const char* keeper, major_t major, bool by_property) {
  const size_t kept_size = strlen(kept) + 1;
  // The record and its two strings are one allocation, the kept name first. For "/a" and "/b" the
  // strings take 3 + 3 bytes, and the keeper's starts at offset 3. Freeing the record with
  // pdr_size frees them too.
  const size_t size = sizeof(pm_pdr_t) + kept_size + strlen(keeper) + 1;
  auto* record = static_cast<pm_pdr_t*>(kmem_alloc(size, AllocFlags::sleep));
  char* strings = reinterpret_cast<char*>(record + 1);
  *record = {
      .pdr_keeper = strcpy(strings + kept_size, keeper),
      .pdr_kept = strcpy(strings, kept),
      .pdr_size = size,
      .pdr_major = major,
      .pdr_isprop = by_property,
  };
  return record;
}

// ---- The arrays of a pm_info

template <typename T>
void append(T**& array, int count, T* element) {
  // There is no spare capacity: the array is exactly `count` long before and one longer after, so
  // the stored count is also the size to free.
  T** larger = kmem_new_array<T*>(count + 1);
  if (count != 0) {
    memcpy(larger, array, count * sizeof(T*));
    kmem_delete_array(array, count);
  }
  larger[count] = element;
  array = larger;
}

constexpr int ABSENT = -1;

int index_in(std::span<dev_info_t*> nodes, const dev_info_t* dip) {
  for (size_t i = 0; i < nodes.size(); i++) {
    if (nodes[i] == dip) return i;
  }
  return ABSENT;
}

// Undone links leave null holes instead of being closed up, so an array can be freed only once it
// holds nothing else.
bool is_all_null(std::span<dev_info_t*> nodes) {
  for (const dev_info_t* dip : nodes) {
    if (dip != nullptr) return false;
  }
  return true;
}

bool keeps(const dev_info_t* keeper, const dev_info_t* kept) {
  // Both nodes are tested first because the arrays belong to managed devices. bring_propdep_up
  // depends on this, as either may have stopped being managed while its task was queued.
  return is_managed(keeper) && is_managed(kept) && index_in(keepers_of(kept), keeper) != ABSENT;
}

// ---- Setting and undoing

// Whether raising `dip` leads to raising `target`, by way of parents and kept devices.
bool raises(const dev_info_t* dip, const dev_info_t* target) {
  // Starting at `dip` itself means that a device leads to itself, so pm_set_keeping also refuses a
  // device as its own keeper. A null hole ends the loop at once and gives false. The recursion
  // ends because links that would close a cycle are not made.
  for (; dip != nullptr; dip = dip->devi_parent) {
    if (dip == target) return true;
    if (!is_managed(dip)) continue;
    for (const dev_info_t* kept : kept_by(dip)) {
      if (raises(kept, target)) return true;
    }
  }
  return false;
}

taskq_t* create_raise_queue(const dev_info_t* keeper, int index) {
  char driver[10];
  char name[23];
  copy_string(driver, ddi_binding_name(keeper), sizeof(driver));
  // Driver "sd", instance 3 and index 0 give "sd03 DepQ 00". Long driver names are cut to fit.
  snprintf(name, sizeof(name), "%s%02d DepQ %02d", driver, ddi_get_instance(keeper), index);
  // A single thread with its entries allocated beforehand, so raises for one link run one after
  // another.
  return taskq_create(name, 1, minclsyspri, 2, 2, TaskqFlags::prepopulate);
}

// For callers that hold the scan list's lock: destroying the queue here would wait for tasks that
// need that lock.
void pm_dispatch_to_reaper(taskq_t* queue) {
  auto* work = kmem_new<pm_reaper_wk_t>();
  MutexGuard guard{pm_reaper_lock};
  *work = {queue, std::exchange(pm_reaper_workq, work)};
  cv_signal(&pm_reaper_cv);
}

void pm_unsatisfy(const dev_info_t* keeper, const dev_info_t* kept) {
  const NodePath keeper_path{keeper};
  const NodePath kept_path{kept};
  for (pm_pdr_t& record : dependency_records()) {
    // Property records are never marked satisfied, so they are passed over and the unresolved
    // count is left alone.
    if (!record.pdr_satisfied || !strings_equal(record.pdr_keeper, keeper_path.text())) continue;
    if (!strings_equal(record.pdr_kept, kept_path.text())) continue;
    record.pdr_satisfied = false;
    pm_unresolved_deps++;
  }
}

// The link must exist, as the indexes found below are used unchecked.
void unset_keeping(dev_info_t* keeper, dev_info_t* kept) {
  pm_unsatisfy(keeper, kept);

  pm_info_t* lower = kept->devi_pm_info;
  lower->pmi_kupbydips[index_in(keepers_of(kept), keeper)] = nullptr;
  // The count is reset with the array, so that keepers_of finds nothing afterwards and a later
  // append starts afresh.
  if (is_all_null(keepers_of(kept))) {
    kmem_delete_array(std::exchange(lower->pmi_kupbydips, nullptr), std::exchange(lower->pmi_nkeptupby, 0));
  }

  pm_info_t* upper = keeper->devi_pm_info;
  const int index = index_in(kept_by(keeper), kept);
  upper->pmi_wekeepdips[index] = nullptr;
  // Queue and kept device share an index, so they are cleared together. A link that did not come
  // from a property has no queue.
  if (taskq_t* queue = std::exchange(upper->pmi_wekeeptqs[index], nullptr)) pm_dispatch_to_reaper(queue);
  if (is_all_null(kept_by(keeper))) {
    // Both arrays have the length pmi_nwekeepup, so the count is cleared only as the second one is
    // freed.
    kmem_delete_array(std::exchange(upper->pmi_wekeeptqs, nullptr), upper->pmi_nwekeepup);
    kmem_delete_array(std::exchange(upper->pmi_wekeepdips, nullptr), std::exchange(upper->pmi_nwekeepup, 0));
  }
}

// In these two, undoing the last entry of the array frees it, which ends the loop.
void pm_unkeeps(dev_info_t* keeper) {
  for (size_t i = 0; i < kept_by(keeper).size(); i++) {
    if (dev_info_t* kept = kept_by(keeper)[i]) unset_keeping(keeper, kept);
  }
}

void pm_unkepts(dev_info_t* kept) {
  for (size_t i = 0; i < keepers_of(kept).size(); i++) {
    if (dev_info_t* keeper = keepers_of(kept)[i]) unset_keeping(keeper, kept);
  }
}

dev_info_t* managed_node_at(const char* path) {
  for (const pm_scan_t& entry : managed_nodes()) {
    if (strings_equal(entry.ps_path, path)) return entry.ps_dip;
  }
  return nullptr;
}

int keep_if_it_has_property(dev_info_t* keeper, dev_info_t* candidate, const pm_pdr_t& record) {
  // In a property record pdr_kept is the name of a property, not a path: every other managed
  // device that has it is kept.
  if (candidate == keeper || !ddi_prop_exists(ANY_DEVICE, candidate, PropFlags::this_node, record.pdr_kept)) return 0;
  return pm_set_keeping(keeper, candidate, true);
}

// ---- Raising

void end_queued_raise(QueuedRaise* work) {
  ndi_rele_devi(work->keeper);
  ndi_rele_devi(work->kept);
  kmem_delete(work);
  MutexGuard guard{pm_tqcprsync_lock};
  // The count drops last, so a checkpoint that sees zero knows that the holds are released and the
  // work is freed.
  if (--pm_tqcprsync_count == 0) cv_broadcast(&pm_tqcprsync_cv);
}

BlockAnswer ask_for_normal_power(dev_info_t* dip, const Shortfall& first) {
  return pm_block(dip, first.component, first.normal, first.current, true);
}

void bring_propdep_up(void* arg) {
  auto* work = static_cast<QueuedRaise*>(arg);
  const ScopeExit end{[=] { end_queued_raise(work); }};
  const ScanListGuard list;
  Shortfall first;
  // Tested anew on each round, since the link or the levels may have changed while a process was
  // being asked.
  while (keeps(work->keeper, work->kept) && !all_at_normal(work->kept, &first)) {
    if (!must_ask_process(work->kept)) {
      pm_all_to_normal(work->kept, PM_CANBLOCK_BLOCK, false);
      return;
    }
    if (ask_for_normal_power(work->kept, first) == BlockAnswer::refused) return;
  }
}

// False if the caller has to raise it itself.
bool queue_raise(taskq_t* queue, dev_info_t* keeper, dev_info_t* kept, pm_canblock_t canblock) {
  // A link without a queue is raised by the caller, and so is one whose keeper is attaching or
  // detaching.
  if (queue == nullptr || has(keeper->devi_state, DeviceState::attaching | DeviceState::detaching)) return false;
  // A caller that may not block must not sleep for memory either; if there is none, it raises the
  // device itself.
  auto* work = kmem_new<QueuedRaise>(canblock == PM_CANBLOCK_BLOCK ? AllocFlags::sleep : AllocFlags::no_sleep);
  if (work == nullptr) return false;
  *work = {keeper, kept};
  // The holds keep both nodes in existence until the task has run; end_queued_raise drops them.
  ndi_hold_devi(keeper);
  ndi_hold_devi(kept);

  MutexGuard guard{pm_tqcprsync_lock};
  // Counting and reading the flag under one lock leaves no gap: either the checkpoint sees this
  // raise and waits for it, or this raise sees the checkpoint and is not queued.
  pm_tqcprsync_count++;
  const bool checkpointing = pm_tqcprsync_flag;
  guard.unlock();
  const TaskFlags flags = canblock == PM_CANBLOCK_BLOCK ? TaskFlags::sleep : TaskFlags::no_sleep;
  if (!checkpointing && taskq_dispatch(queue, bring_propdep_up, work, flags) != 0) return true;
  // Nothing was queued, so this undoes the count and the holds. It takes the lock itself, which is
  // why the guard was released above.
  end_queued_raise(work);
  return false;
}

}  // namespace

int bring_wekeeps_up(dev_info_t* keeper, pm_canblock_t canblock) {
  // During a panic no raise is attempted, and success is reported.
  if (panicstr != nullptr) return DEV_OK;
  // The arrays are looked up afresh each time: waiting for a process lets go of the lock that guards them.
  for (int i = 0; is_managed(keeper) && i < keeper->devi_pm_info->pmi_nwekeepup; i++) {
    dev_info_t* kept = kept_by(keeper)[i];
    if (kept == nullptr || in_state(kept, PmState::detaching)) continue;
    if (queue_raise(keeper->devi_pm_info->pmi_wekeeptqs[i], keeper, kept, canblock)) continue;

    if (canblock == PM_CANBLOCK_BLOCK && must_ask_process(kept)) {
      Shortfall first;
      if (all_at_normal(kept, &first)) continue;
      if (ask_for_normal_power(kept, first) == BlockAnswer::refused) return DEV_FAILED;
      // Asking may have let the arrays change, so the walk starts over. Devices already at normal
      // power are passed quickly the second time, which lets it come to an end.
      i = -1;
    } else if (canblock != PM_CANBLOCK_FAIL || !in_state(kept, PmState::by_process) || pm_processes_stopped) {
      pm_all_to_normal(kept, canblock, false);
    }
  }
  return DEV_OK;
}

bool pm_tqcprsync_callb(void*, int code) {
  MutexGuard guard{pm_tqcprsync_lock};
  // Any code but a checkpoint clears the flag, and raises are queued again.
  pm_tqcprsync_flag = code == CALLB_CHECKPOINT;
  while (pm_tqcprsync_flag && pm_tqcprsync_count != 0) cv_wait(&pm_tqcprsync_cv, &pm_tqcprsync_lock);
  return true;
}

void pm_reaper() {
  callb_cpr_t checkpoint;
  callb_cpr_init(&checkpoint, &pm_reaper_lock, "pm_reaper");
  MutexGuard guard{pm_reaper_lock};
  for (;;) {
    while (pm_reaper_workq == nullptr) callb_cpr_wait(&checkpoint, &pm_reaper_cv);
    pm_reaper_wk_t* work = std::exchange(pm_reaper_workq, pm_reaper_workq->prw_next);
    // Destroying a queue waits for its tasks and can take long. Without the lock held, others can
    // go on adding work meanwhile.
    Unlocked unlocked{pm_reaper_lock};
    taskq_destroy(work->prw_tq);
    kmem_delete(work);
  }
}

// Returns true if the pair was already recorded, in which case nothing is stored, `major`
// included. A new record goes to the end and takes no effect by itself; pm_keeper and pm_kept
// apply it.
bool pm_record_keeper(const char* kept, const char* keeper, major_t major, bool by_property) {
  WriteGuard guard{pm_dep_rwlock};
  pm_pdr_t** end = &pm_dep_head;
  for (; *end != nullptr; end = &(*end)->pdr_next) {
    if (strings_equal((*end)->pdr_kept, kept) && strings_equal((*end)->pdr_keeper, keeper)) return true;
  }

  *end = newpdr(kept, keeper, major, by_property);
  (by_property ? pm_prop_deps : pm_unresolved_deps)++;
  return false;
}

// Returns the number of links made, 0 or 1, which callers add up. A pair that is already linked
// gives 0.
int pm_set_keeping(dev_info_t* keeper, dev_info_t* kept, bool by_property) {
  ASSERT(rw_write_held(&pm_scan_list_rwlock));
  if (!is_managed(keeper) || !is_managed(kept)) {
    cmn_err(Severity::plain, "!device %s@%s keeps up device %s@%s, but the latter is not power managed",
            ddi_binding_name(keeper), address_of(keeper), ddi_binding_name(kept), address_of(kept));
    return 0;
  }
  // In a cycle, raising or scanning any member would never end.
  if (keeps(keeper, kept) || raises(kept, keeper)) return 0;

  pm_info_t* upper = keeper->devi_pm_info;
  pm_info_t* lower = kept->devi_pm_info;
  // The old count is both the new entry's index and the length append expects. The two arrays of
  // the keeper must grow together, even when there is no queue to store.
  const int index = upper->pmi_nwekeepup++;
  append(upper->pmi_wekeepdips, index, kept);
  append(upper->pmi_wekeeptqs, index, by_property ? create_raise_queue(keeper, index) : nullptr);
  append(lower->pmi_kupbydips, lower->pmi_nkeptupby++, keeper);
  return 1;
}

int pm_apply_recorded_dep(dev_info_t* keeper, pm_pdr_t* record) {
  // A satisfied record is skipped like one whose kept device is not managed, so applying twice
  // does not lower the count twice.
  dev_info_t* kept = record->pdr_satisfied ? nullptr : managed_node_at(record->pdr_kept);
  if (kept == nullptr || pm_set_keeping(keeper, kept, false) == 0) return 0;
  record->pdr_satisfied = true;
  pm_unresolved_deps--;
  return 1;
}

// Handles `dip` as the keeper, while pm_kept handles it as the kept device. Both are needed
// because either end may become managed first.
int pm_keeper(dev_info_t* dip) {
  if (pm_dep_head == nullptr) return 0;
  const NodePath path{dip};
  int applied = 0;
  for (pm_pdr_t& record : dependency_records()) {
    if (!strings_equal(record.pdr_keeper, path.text())) continue;
    if (!record.pdr_isprop) {
      applied += pm_apply_recorded_dep(dip, &record);
      continue;
    }
    for (const pm_scan_t& entry : managed_nodes()) applied += keep_if_it_has_property(dip, entry.ps_dip, record);
  }
  return applied;
}

int pm_kept(dev_info_t* dip) {
  int applied = 0;
  for (pm_pdr_t& record : dependency_records()) {
    dev_info_t* keeper = managed_node_at(record.pdr_keeper);
    if (keeper == nullptr) continue;
    if (record.pdr_isprop) {
      // Here the record names the keeper by path, and `dip` is the one tested for the property.
      applied += keep_if_it_has_property(keeper, dip, record);
    } else if (managed_node_at(record.pdr_kept) == dip) {
      applied += pm_apply_recorded_dep(keeper, &record);
    }
  }
  return applied;
}

void pm_free_keeps(dev_info_t* dip) {
  ASSERT(rw_write_held(&pm_scan_list_rwlock));
  pm_unkeeps(dip);
  pm_unkepts(dip);
}

void pm_discard_dependencies() {
  WriteGuard records{pm_dep_rwlock};
  {
    const ScanListGuard list{RwMode::writer};
    // The records must still be in place here: undoing a link searches them to mark its record
    // unsatisfied.
    pm_walk_devs(pm_scan_list, pm_free_keeps);
  }
  pm_pdr_t* discarded = std::exchange(pm_dep_head, nullptr);
  // Done after the walk, which raises pm_unresolved_deps for the links it undoes.
  pm_prop_deps = pm_unresolved_deps = 0;
  records.unlock();

  // The list is detached by now, so drivers are released and memory is freed without the lock.
  // Only records that did not come from a property give up a driver.
  for (pm_pdr_t& record : chain_removable<&pm_pdr_t::pdr_next>(discarded)) {
    if (!record.pdr_isprop) ddi_rele_driver(record.pdr_major);
    kmem_free(&record, record.pdr_size);
  }
}

bool pm_keeper_is_up(const dev_info_t* dip) {
  for (const dev_info_t* keeper : keepers_of(dip)) {
    for (int component = 1; keeper != nullptr && has_component(keeper, component); component++) {
      if (cur_power(keeper, component) != POWER_OFF) return true;
    }
  }
  return false;
}
