// Sets of resource controls: building, copying and freeing them. That happens under locks, so the records come from a
// group of spares which the caller allocated beforehand.
#include <os/resource/task.h>

#include "rctl_private.h"

// The number of chains in each set: the control with id 19 hangs on chain 3 of 8. Sets are
// allocated, searched and freed by this one number, so it must not change once a set exists.
int rctl_set_size = 8;

namespace {

// Counted under a lock, used to allocate after that lock is dropped, and counted again under it,
// since the set or the dictionary may have grown in between.
struct RecordCount {
  uint32_t controls;
  uint32_t values;

  void add(rctl_val_t* list) {
    controls++;
    for (; list != nullptr; list = list->rcv_next) values++;
  }
  bool fits(const rctl_alloc_gp_t* spare) const { return controls <= spare->rcag_nctls && values <= spare->rcag_nvals; }
};

// `visit` may free the control. Always inlined, so that what a visit adds up stays in registers.
template <typename Visit>
[[gnu::always_inline]] inline void for_each_control(const rctl_set_t* set, Visit visit) {
  for (int bucket = 0; bucket < rctl_set_size; bucket++) {
    for (rctl_t& control : chain_removable<&rctl_t::rc_next>(set->rcs_ctls[bucket])) visit(&control);
  }
}

RecordCount count_records(const rctl_set_t* set) {
  RecordCount count{};
  for_each_control(set, [&](const rctl_t* control) { count.add(control->rc_values); });
  return count;
}

RecordCount count_defaults(rctl_dict_entry_t* entries) {
  RecordCount count{};
  for (const rctl_dict_entry_t& entry : chain<&rctl_dict_entry_t::rcd_next>(entries)) {
    count.add(entry.rcd_default_value);
  }
  return count;
}

// Allocating may sleep, so callers drop their locks first. The group's own counters drive the
// loops and thus match the lengths of its chains, which the VERIFYs on taking a spare rely on.
rctl_alloc_gp_t* allocate_spares(RecordCount count) {
  auto* spare = kmem_new<rctl_alloc_gp_t>();
  for (; spare->rcag_nctls < count.controls; spare->rcag_nctls++) {
    auto* control = kmem_cache_new<rctl_t>(rctl_cache);
    control->rc_next = std::exchange(spare->rcag_ctls, control);
  }
  for (; spare->rcag_nvals < count.values; spare->rcag_nvals++) {
    auto* value = kmem_cache_new<rctl_val_t>(rctl_val_cache);
    value->rcv_next = std::exchange(spare->rcag_vals, value);
  }
  return spare;
}

// With an old owner, the values of other processes are left out. Every basic value passes to the new owner.
//
// Each copy goes at the end, which is where inserting it in order would put it: the list ascends, and a change of owner
// only makes basic values that already differed in nothing but their owners equal, and a new value goes behind its
// equals.
rctl_val_t* rctl_val_list_dup(rctl_val_t* list, rctl_alloc_gp_t* spare, proc_t* old_owner, proc_t* new_owner) {
  rctl_val_t* copies = nullptr;
  rctl_val_t* last = nullptr;
  for (const rctl_val_t& value : values_of(list)) {
    const proc_t* owner = value.rcv_action_recipient;
    // Values without a recipient pass this test. From 10 of process A, 10 of B and an ownerless
    // 50, copying for A takes its 10 and the 50. With a null old owner all three are copied, and
    // the basic ones both pass to the new owner.
    if (old_owner != nullptr && owner != nullptr && owner != old_owner) continue;
    rctl_val_t* copy = take_spare_value(spare);
    *copy = value;
    set_owner(*copy, new_owner);
    ASSERT(last == nullptr || rctl_val_cmp(last, copy, false) <= 0);
    // The links that came along with the contents still point into the old list, so both are
    // overwritten.
    copy->rcv_prev = last;
    copy->rcv_next = nullptr;
    (last != nullptr ? last->rcv_next : copies) = copy;
    last = copy;
  }
  return copies;
}

// The caller holds the set's lock, and `values` passes to the control. The chain stays in
// ascending order of ids. The cursor starts at the lowest value, wherever it stood in a control
// that is being copied.
rctl_t* add_control(rctl_set_t* set, rctl_dict_entry_t* entry, rctl_val_t* values, rctl_alloc_gp_t* spare) {
  VERIFY(spare->rcag_nctls-- != 0);
  rctl_t* control = std::exchange(spare->rcag_ctls, spare->rcag_ctls->rc_next);

  rctl_t** link = &set->rcs_ctls[entry->rcd_id % rctl_set_size];
  while (*link != nullptr && (*link)->rc_id <= entry->rcd_id) link = &(*link)->rc_next;
  *control = {
      .rc_next = *link, .rc_values = values, .rc_cursor = values, .rc_dict_entry = entry, .rc_id = entry->rcd_id};
  return *link = control;
}

rctl_t* rctl_dup(const rctl_t* control, rctl_set_t* new_set, rctl_alloc_gp_t* spare, proc_t* old_owner,
                 proc_t* new_owner) {
  return add_control(new_set, control->rc_dict_entry,
                     rctl_val_list_dup(control->rc_values, spare, old_owner, new_owner), spare);
}

}  // namespace

rctl_val_t* take_spare_value(rctl_alloc_gp_t* spare) {
  VERIFY(spare->rcag_nvals-- != 0);
  return std::exchange(spare->rcag_vals, spare->rcag_vals->rcv_next);
}

rctl_t* find_control(const rctl_set_t* set, rctl_hndl_t handle) {
  ASSERT(mutex_owned(&set->rcs_lock));
  // A negative handle would leave a negative remainder and index in front of the array.
  if (handle < 0) return nullptr;
  for (rctl_t& control : chain<&rctl_t::rc_next>(set->rcs_ctls[handle % rctl_set_size])) {
    if (control.rc_id == handle) return &control;
  }
  return nullptr;
}

rctl_set_t* rctl_set_create() {
  auto* set = kmem_new<rctl_set_t>();
  set->rcs_entity = RctlEntity::unset;
  set->rcs_ctls = kmem_new_array<rctl_t*>(rctl_set_size);
  return set;
}

void rctl_set_free(rctl_set_t* set) {
  {
    // The inner block releases the lock before the mutex is destroyed and its memory freed. By now
    // nobody else may be able to reach the set.
    MutexGuard guard{set->rcs_lock};
    for_each_control(set, [](rctl_t* control) {
      free_values(control->rc_values);
      kmem_cache_free(rctl_cache, control);
    });
  }
  mutex_destroy(&set->rcs_lock);
  kmem_delete_array(set->rcs_ctls, rctl_set_size);
  kmem_delete(set);
}

rctl_alloc_gp_t* rctl_set_init_prealloc(rctl_entity_t entity) {
  MutexGuard guard{rctl_lists_lock};
  const RecordCount count = count_defaults(rctl_lists[raw(entity)]);
  // A control registered once the lock is gone is dealt with in rctl_set_init.
  guard.unlock();
  return allocate_spares(count);
}

rctl_alloc_gp_t* rctl_set_dup_prealloc(rctl_set_t* set) {
  MutexGuard guard{set->rcs_lock};
  const RecordCount count = count_records(set);
  guard.unlock();
  return allocate_spares(count);
}

// A limit needs two values at most, one hard and one soft, and no control, because limits change
// controls that exist already.
rctl_alloc_gp_t* rctl_rlimit_set_prealloc(uint32_t limits) { return allocate_spares({0, 2 * limits}); }

void rctl_prealloc_destroy(rctl_alloc_gp_t* spare) {
  free_values(spare->rcag_vals);
  for (rctl_t& control : chain_removable<&rctl_t::rc_next>(spare->rcag_ctls)) kmem_cache_free(rctl_cache, &control);
  kmem_delete(spare);
}

rctl_set_t* rctl_set_init(rctl_entity_t entity, proc_t* p, rctl_set_t* set, rctl_alloc_gp_t* spare) {
  // The dictionary's lock comes before the set's, and is kept throughout because the default
  // values are copied straight out of the entries.
  MutexGuard lists{rctl_lists_lock};
  MutexGuard guard{set->rcs_lock};
  set->rcs_entity = entity;

  // Controls registered since the spares were counted are left out, as they are from every older set.
  rctl_dict_entry_t* entries = rctl_lists[raw(entity)];
  while (!count_defaults(entries).fits(spare)) entries = entries->rcd_next;

  // The newest entries are at the head, so skipping from there drops the latest ones. With spares
  // for five controls and six registered, the walk starts at the second entry, provided that the
  // values fit too.
  for (rctl_dict_entry_t& entry : chain<&rctl_dict_entry_t::rcd_next>(entries)) {
    notify_cursor(add_control(set, &entry, rctl_val_list_dup(entry.rcd_default_value, spare, nullptr, p), spare), p);
  }
  return set;
}

// The answer holds only as long as the set stays locked, so the caller keeps the lock until
// rctl_set_dup is done.
bool rctl_set_dup_ready(rctl_set_t* set, const rctl_alloc_gp_t* spare) {
  ASSERT(mutex_owned(&set->rcs_lock));
  return count_records(set).fits(spare);
}

rctl_set_t* rctl_set_dup(rctl_set_t* old_set, proc_t* old_owner, proc_t* new_owner, rctl_set_t* new_set,
                         rctl_alloc_gp_t* spare, RctlDup how) {
  // Without `copy` only the new set is used, and the old set, old owner and spares may be null, as
  // in task_attach. With it, the caller holds the old set's lock and has checked the spares, or
  // taking one could fail its VERIFY.
  MutexGuard guard{new_set->rcs_lock};
  const bool notify = has(how, RctlDup::notify);
  if (has(how, RctlDup::copy)) {
    new_set->rcs_entity = old_set->rcs_entity;
    for_each_control(old_set, [&](const rctl_t* control) {
      rctl_t* copy = rctl_dup(control, new_set, spare, old_owner, new_owner);
      if (notify) notify_cursor(copy, new_owner);
    });
  } else if (notify) {
    for_each_control(new_set, [=](rctl_t* control) { notify_cursor(control, new_owner); });
  }
  return new_set;
}

rctl_set_t* rctl_set_clone(rctl_set_t* set, proc_t* old_owner, proc_t* new_owner, RctlDup how) {
  rctl_set_t* copy = rctl_set_create();
  for (;;) {
    // If the set grew while the spares were being allocated, they are freed and the round starts
    // again. The guard is destroyed before `free_spares`, so leftovers are freed with the lock
    // released.
    rctl_alloc_gp_t* spare = rctl_set_dup_prealloc(set);
    const ScopeExit free_spares{[=] { rctl_prealloc_destroy(spare); }};
    MutexGuard guard{set->rcs_lock};
    if (rctl_set_dup_ready(set, spare))
      return rctl_set_dup(set, old_owner, new_owner, copy, spare, how | RctlDup::copy);
  }
}

void rctl_set_reset(rctl_set_t* set, proc_t* p) {
  MutexGuard guard{set->rcs_lock};
  for_each_control(set, [=](rctl_t* control) { rearm_at(control, control->rc_values, p); });
}

// A task's or project's set outlives its members, so values that name a leaving process must go
// with it. Values without a recipient stay.
void rctl_set_tearoff(rctl_set_t* set, proc_t* p) {
  MutexGuard guard{set->rcs_lock};
  for_each_control(set, [=](rctl_t* control) {
    for (rctl_val_t& value : values_of(control->rc_values)) {
      if (value.rcv_action_recipient == p) delete_value(control, &value, p);
    }
  });
}

// Null stands for an unknown control, or for a process outside the task or project that is asked
// for. The set is returned without a hold on it.
rctl_set_t* rctl_entity_obtain_rset(const rctl_dict_entry_t* entry, proc_t* p) {
  if (entry == nullptr) return nullptr;
  const task_t* tk = p->p_task;
  switch (entry->rcd_entity) {
    case RctlEntity::process: return p->p_rctls;
    case RctlEntity::task: return tk != nullptr ? tk->tk_rctls : nullptr;
    case RctlEntity::project: return tk != nullptr && tk->tk_proj != nullptr ? tk->tk_proj->kpj_rctls : nullptr;
    default: panic("unknown rctl entity type %d seen", entry->rcd_entity);
  }
}
