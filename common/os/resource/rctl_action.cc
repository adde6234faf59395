// Enforcing resource controls: testing the value at the cursor, and firing its actions when it is exceeded.
//
// The cursor rests on the lowest value that has not yet been passed. One that does not deny fires once and is passed.
//
// Sending a signal may need the locks dropped, and values and controls can be deleted meanwhile. So all that a signal
// needs is copied first, and the control is looked up again afterwards.
#include <kplt/time.h>
#include <os/log/log.h>
#include <os/resource/task.h>
#include <os/signal/siginfo.h>
#include <os/signal/signal.h>

#include "rctl_private.h"

namespace {

struct PendingSignal {
  int number;
  const rctl_dict_entry_t* entry;
  const proc_t* recipient;
  pid_t recipient_pid;
};

const char* privilege_name(rctl_priv_t privilege) {
  switch (privilege) {
    case RctlPrivilege::basic: return "basic";
    case RctlPrivilege::privileged: return "privileged";
    case RctlPrivilege::system: return "system";
  }
  return "unknown";
}

void log_excess(const rctl_t* control, const proc_t* p, const rctl_val_t* value) {
  const rctl_dict_entry_t* entry = control->rc_dict_entry;
  const auto [kind, id] = [&]() -> std::pair<const char*, id_t> {
    switch (entry->rcd_entity) {
      case RctlEntity::process: return {"process", pid_of(p)};
      case RctlEntity::task: return {"task", p->p_task->tk_tkid};
      case RctlEntity::project: return {"project", p->p_task->tk_proj->kpj_id};
      default: return {"unknown entity associated with pid", pid_of(p)};
    }
  }();
  strlog(0, 0, 0, entry->rcd_strlog_flags | log_active, "%s rctl %s (value %llu) exceeded by %s %d\n",
         privilege_name(value->rcv_privilege), entry->rcd_name, value->rcv_value, kind, id);
}

RctlResult rctl_global_action(const rctl_t* control, const proc_t* p) {
  control->rc_cursor->rcv_firing_time = gethrtime();
  if (has(global_flags(control), RctlGlobalFlags::log)) log_excess(control, p, control->rc_cursor);
  return has(global_flags(control), RctlGlobalFlags::deny_always) ? RctlResult::deny : RctlResult::none;
}

sigqueue_t* new_signal_record(const PendingSignal& signal) {
  sigqueue_t* record = new_sigqueue();
  record->sq_info.si_signo = signal.number;
  record->sq_info.si_code = SI_RCTL;
  record->sq_info.control.entity = raw(signal.entry->rcd_entity);
  return record;
}

// With the target's lock held. Consumes the record, if there is one.
void post(proc_t* target, const PendingSignal& signal, sigqueue_t* record) {
  if (record == nullptr) return sigtoproc(target, nullptr, signal.number);
  sigaddqa(target, target == curproc() ? curthread : nullptr, record);
}

// With no lock held. The value's owner may have exited, or moved to another task.
bool post_to_owner(const rctl_set_t* set, const PendingSignal& signal, sigqueue_t* record) {
  MutexGuard processes{pidlock};
  proc_t* owner = prfind(signal.recipient_pid);
  if (owner != nullptr && owner == signal.recipient) {
    MutexGuard guard{p_lock(owner)};
    processes.unlock();
    if (rctl_entity_obtain_rset(signal.entry, owner) == set) {
      post(owner, signal, record);
      return true;
    }
  }
  if (record != nullptr) kmem_delete(record);
  return false;
}

// Called with p's lock and the set's; may drop both, and says so in *relocked.
bool send_signal(const rctl_t* control, rctl_set_t* set, proc_t* p, RctlMode mode, bool* relocked) {
  const rctl_val_t* value = control->rc_cursor;
  const PendingSignal signal{value->rcv_action_signal, control->rc_dict_entry, value->rcv_action_recipient,
                             value->rcv_action_recip_pid};
  const bool to_self = signal.recipient == nullptr || signal.recipient == p;
  if (to_self && mode == RctlMode::no_sleep) {
    post(p, signal, nullptr);
    return true;
  }
  // Only p's lock keeps p alive for the clock, which must therefore not let go of it to reach another process.
  const bool p_may_vanish = mode == RctlMode::no_sleep && p != curproc();
  if (!to_self && (p_may_vanish || has(global_flags(control), RctlGlobalFlags::signal_self_only))) return false;

  *relocked = true;
  Unlocked set_unlocked{set->rcs_lock};
  sigqueue_t* record;
  {
    Unlocked process_unlocked{p_lock(p)};
    record = mode == RctlMode::may_sleep ? new_signal_record(signal) : nullptr;
    if (!to_self) return post_to_owner(set, signal, record);
  }
  post(p, signal, record);
  return true;
}

// The actions of the value at the cursor.
RctlResult rctl_local_action(rctl_t* control, rctl_set_t* set, proc_t* p, RctlMode mode, bool* relocked) {
  control->rc_dict_entry->rcd_ops->rco_action(control, p);
  const rctl_val_t* value = control->rc_cursor;
  const proc_t* owner = value->rcv_action_recipient;
  // Another process's basic value does not hold this one back.
  const bool binding = mode == RctlMode::no_signal || owner == nullptr || owner == curproc();
  const RctlResult result =
      binding && has(value->rcv_flagaction, RctlLocalFlags::deny) ? RctlResult::deny : RctlResult::none;

  if (mode == RctlMode::no_signal || !has(value->rcv_flagaction, RctlLocalFlags::signal)) return result;
  return send_signal(control, set, p, mode, relocked) ? result | RctlResult::signalled : result;
}

bool is_exceeded(rctl_t* control, proc_t* p, rctl_qty_t increment, RctlMode mode) {
  rctl_val_t* value = control->rc_cursor;
  if (has(global_flags(control), RctlGlobalFlags::infinite) && has(value->rcv_flagaction, RctlLocalFlags::maximal)) {
    return false;
  }
  return control->rc_dict_entry->rcd_ops->rco_test(control, p, value, increment, mode);
}

// False at the last value.
bool advance_cursor(rctl_t* control, proc_t* p) {
  if (control->rc_cursor->rcv_next == nullptr) return false;
  control->rc_cursor = control->rc_cursor->rcv_next;
  notify_cursor(control, p);
  return true;
}

// After the locks were dropped, another thread may have passed the value that fired, or changed the list.
bool cursor_has_fired(const rctl_t* control) { return control->rc_cursor->rcv_firing_time != 0; }

}  // namespace

RctlResult rctl_test(rctl_hndl_t handle, rctl_set_t* set, proc_t* p, rctl_qty_t increment, RctlMode mode) {
  ASSERT(mutex_owned(&p_lock(p)));
  RctlResult result = RctlResult::none;
  if (p == &p0) return result;

  MutexGuard guard{set->rcs_lock};
  bool relocked = false;
  for (;;) {
    rctl_t* control = find_control(set, handle);
    if (control == nullptr || !is_exceeded(control, p, increment, mode)) return result;

    if (!std::exchange(relocked, false) || !cursor_has_fired(control)) {
      result |= rctl_global_action(control, p);
      result |= rctl_local_action(control, set, p, mode, &relocked);
      if (relocked) continue;
    }
    if (has(result, RctlResult::deny) || !advance_cursor(control, p)) return result | RctlResult::deny;
  }
}

RctlResult rctl_action(rctl_hndl_t handle, rctl_set_t* set, proc_t* p, RctlMode mode) {
  ASSERT(mutex_owned(&p_lock(p)));
  MutexGuard guard{set->rcs_lock};
  rctl_t* control = find_control(set, handle);
  if (control == nullptr) return RctlResult::none;

  RctlResult result = rctl_global_action(control, p);
  bool relocked = false;
  if (!has(global_flags(control), RctlGlobalFlags::no_local_action)) {
    result |= rctl_local_action(control, set, p, mode, &relocked);
  }
  if (relocked) control = find_control(set, handle);
  if (control != nullptr && !has(result, RctlResult::deny) && cursor_has_fired(control)) advance_cursor(control, p);
  return result;
}
