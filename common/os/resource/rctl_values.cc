// The values of one control: their order, the cursor, and the calling process's reading and changing of them.
#include "rctl_private.h"

namespace {

// Values match by the fields that rctl_val_cmp orders by, so one that differs only in its signal
// counts as the same.
rctl_val_t* find_value(const rctl_t* control, const rctl_val_t* like, bool ignore_recipient) {
  for (rctl_val_t& value : values_of(control->rc_values)) {
    if (rctl_val_cmp(&value, like, ignore_recipient) == 0) return &value;
  }
  return nullptr;
}

// Runs `operation` on the calling process's instance of a control, with the locks that takes.
template <typename Operation>
int with_local_control(rctl_hndl_t handle, Operation operation) {
  const rctl_dict_entry_t* entry = rctl_dict_lookup_hndl(handle);
  // The process's lock comes before the set's, as it does for resource limits. Both are held while
  // `operation` runs, so new values are passed in already allocated.
  MutexGuard process{p_lock(curproc())};
  rctl_set_t* set = rctl_entity_obtain_rset(entry, curproc());
  if (set == nullptr) return ESRCH;
  MutexGuard guard{set->rcs_lock};
  rctl_t* control = find_control(set, handle);  // missing if it was registered after the set was made
  return control != nullptr ? operation(control) : ESRCH;
}

// Only a value below the cursor takes effect at once. With 10 and 50 in the list and the cursor at
// 50, adding 20 moves the cursor to 20, while adding 60 leaves it at 50.
void add_value(rctl_t* control, rctl_val_t* value) {
  insert_value(control->rc_values, value);
  if (rctl_val_cmp(value, control->rc_cursor, false) < 0) rearm_at(control, value, curproc());
}

// Equal values have equal privileges, so testing the pattern is enough to keep the system value in
// place.
rctl_val_t* find_deletable(const rctl_t* control, const rctl_val_t* like) {
  return like->rcv_privilege == RctlPrivilege::system ? nullptr : find_value(control, like, false);
}

}  // namespace

// The maximal flag outranks the quantity: a maximal value of 5 sorts after a plain 1000. Of two
// plain values of 100, the one that denies comes second. The recipient is the last key, so values
// that differ in nothing else are neighbours, as rctl_local_get needs.
int rctl_val_cmp(const rctl_val_t* a, const rctl_val_t* b, bool ignore_recipient) {
  const auto by_flag = [=](RctlLocalFlags flag) {
    return three_way(has(a->rcv_flagaction, flag), has(b->rcv_flagaction, flag));
  };
  if (const int order = by_flag(RctlLocalFlags::maximal)) return order;
  if (const int order = three_way(a->rcv_value, b->rcv_value)) return order;
  if (const int order = by_flag(RctlLocalFlags::deny)) return order;
  if (const int order = three_way(a->rcv_privilege, b->rcv_privilege)) return order;
  return ignore_recipient ? 0 : three_way(a->rcv_action_recipient, b->rcv_action_recipient);
}

rctl_val_t make_value(rctl_priv_t privilege, rctl_qty_t quantity, RctlLocalFlags actions, int signal, proc_t* owner) {
  rctl_val_t value{
      .rcv_privilege = privilege, .rcv_value = quantity, .rcv_flagaction = actions, .rcv_action_signal = signal};
  set_owner(value, owner);
  return value;
}

void insert_value(rctl_val_t*& list, rctl_val_t* value) {
  rctl_val_t* before = nullptr;
  rctl_val_t* after = list;
  while (after != nullptr && rctl_val_cmp(after, value, false) <= 0) before = std::exchange(after, after->rcv_next);
  value->rcv_prev = before;
  value->rcv_next = after;
  (before != nullptr ? before->rcv_next : list) = value;
  if (after != nullptr) after->rcv_prev = value;
}

void free_values(rctl_val_t* list) {
  for (rctl_val_t& value : values_of(list)) kmem_cache_free(rctl_val_cache, &value);
}

void notify_cursor(rctl_t* control, proc_t* p) {
  const rctl_dict_entry_t* entry = control->rc_dict_entry;
  entry->rcd_ops->rco_set(control, p, rctl_model_value(entry, p, control->rc_cursor->rcv_value));
}

// Values below the cursor keep their firing times. To clear them all, rctl_set_reset passes the
// head of the list.
void rearm_at(rctl_t* control, rctl_val_t* cursor, proc_t* p) {
  control->rc_cursor = cursor;
  for (rctl_val_t& value : values_of(cursor)) value.rcv_firing_time = 0;
  notify_cursor(control, p);
}

void delete_value(rctl_t* control, rctl_val_t* value, proc_t* p) {
  // There must be a value behind the deleted one, as `next` is written to without a test. That is
  // why the system value has to stay.
  rctl_val_t* next = value->rcv_next;
  next->rcv_prev = value->rcv_prev;
  (value->rcv_prev != nullptr ? value->rcv_prev->rcv_next : control->rc_values) = next;
  // The cursor must leave the value before it is freed. Deleting 10 from 10 and 50 with the cursor
  // on it makes 50 the enforced value.
  if (control->rc_cursor == value) rearm_at(control, next, p);
  kmem_cache_free(rctl_val_cache, value);
}

rctl_qty_t rctl_model_maximum(const rctl_dict_entry_t* entry, const proc_t* p) {
  return p->p_model == DATAMODEL_32 ? entry->rcd_max_native : entry->rcd_max_ilp32;
}

rctl_qty_t rctl_model_value(const rctl_dict_entry_t* entry, const proc_t* p, rctl_qty_t value) {
  return min(value, rctl_model_maximum(entry, p));
}

// It takes the set's lock itself, and treats a control that the set lacks as fatal, where the
// local calls return ESRCH.
rctl_qty_t rctl_enforced_value(rctl_hndl_t handle, rctl_set_t* set, proc_t* p) {
  MutexGuard guard{set->rcs_lock};
  const rctl_t* control = find_control(set, handle);
  if (control == nullptr) panic("unknown resource control handle %d requested", handle);
  return rctl_model_value(control->rc_dict_entry, p, control->rc_cursor->rcv_value);
}

// The walk goes by contents: the caller hands back the value it got last. In a list of 10, 10 of
// another owner and 20, passing 10 yields 20. ESRCH means that the previous value is gone, ENOENT
// that nothing follows it.
int rctl_local_get(rctl_hndl_t handle, const rctl_val_t* previous, rctl_val_t* next) {
  return with_local_control(handle, [=](const rctl_t* control) {
    const rctl_val_t* value = control->rc_values;
    if (previous != nullptr) {
      value = find_value(control, previous, true);
      if (value == nullptr) return ESRCH;
      // A caller cannot tell values apart that differ only in their owners: giving it the next of those would bring it
      // back here for ever.
      while (value != nullptr && rctl_val_cmp(value, previous, true) == 0) value = value->rcv_next;
      if (value == nullptr) return ENOENT;
    }
    *next = *value;
    return 0;
  });
}

int rctl_local_insert(rctl_hndl_t handle, rctl_val_t* value) {
  return with_local_control(handle, [=](rctl_t* control) {
    // Owners count here, so two processes can each have a basic 10 on the same task. Once added,
    // the record belongs to the list; after an error it is still the caller's.
    if (find_value(control, value, false) != nullptr) return EINVAL;
    add_value(control, value);
    return 0;
  });
}

int rctl_local_delete(rctl_hndl_t handle, const rctl_val_t* like) {
  return with_local_control(handle, [=](rctl_t* control) {
    rctl_val_t* value = find_deletable(control, like);
    if (value == nullptr) return ESRCH;
    delete_value(control, value, curproc());
    return 0;
  });
}

// Both are checked first, so that a failure changes nothing.
int rctl_local_replace(rctl_hndl_t handle, const rctl_val_t* like, rctl_val_t* replacement) {
  return with_local_control(handle, [=](rctl_t* control) {
    if (find_value(control, replacement, false) != nullptr) return EINVAL;
    rctl_val_t* value = find_deletable(control, like);
    if (value == nullptr) return ESRCH;
    // Adding comes first so that no looser limit is announced in between. When 10 becomes 20 below
    // a system value of 1000, deleting first would tell the control's owner 1000 and then 20.
    add_value(control, replacement);
    delete_value(control, value, curproc());
    return 0;
  });
}

int rctl_local_delete_own(rctl_hndl_t handle) {
  return with_local_control(handle, [](rctl_t* control) {
    for (rctl_val_t& value : values_of(control->rc_values)) {
      if (value.rcv_action_recipient == curproc()) delete_value(control, &value, curproc());
    }
    return 0;
  });
}
