// Actions: making, configuring and destroying them, and the references between them.
//
// An action joins and leaves its module under its configuration lock. So whoever gets that lock and finds the action
// still set up may call into the module.
#include <kplt/time.h>

#include "records.h"

int ipp_max_action = 65536;

namespace {

constexpr int DRAIN_STEP_MICROSECONDS = 1000;
constexpr int DRAIN_LIMIT_MICROSECONDS = 10'000'000;

constexpr struct {
  ipp_action_id_t aid;
  const char* name;
} RESERVED[] = {{IPP_CONTINUE, "ipp.continue"}, {IPP_DEFER, "ipp.defer"}, {IPP_DROP, "ipp.drop"}};

Registry<ipp_action_t> ipp_actions;

int alloc_action(const char* name, Held<ipp_action_t>* action) { return ipp_actions.add(name, action); }
void free_action(ipp_action_t* action) { ipp_actions.retire(action); }

class [[nodiscard]] ConfigGuard : Immovable {
 public:
  ConfigGuard(ipp_action_t* action, RwMode mode) : lock_{action->ippa_config_lock} {
    MutexGuard guard{lock_.cl_mutex};
    const bool writer = mode == RwMode::writer;
    while (lock_.cl_reader || (lock_.cl_writers != 0 && !(writer && lock_.cl_owner == curthread))) {
      cv_wait(&lock_.cl_cv, &lock_.cl_mutex);
    }
    lock_.cl_reader = !writer;
    lock_.cl_writers += writer;
    lock_.cl_owner = curthread;
  }

  ~ConfigGuard() {
    MutexGuard guard{lock_.cl_mutex};
    if (!std::exchange(lock_.cl_reader, false) && --lock_.cl_writers != 0) return;
    lock_.cl_owner = nullptr;
    cv_broadcast(&lock_.cl_cv);
  }

 private:
  cfglock_t& lock_;
};

class [[nodiscard]] PairGuard {
 public:
  PairGuard(ipp_action_t* a, ipp_action_t* b)
      : first_{(a->id < b->id ? a : b)->ippa_lock}, second_{(a->id < b->id ? b : a)->ippa_lock} {}

 private:
  WriteGuard first_;
  WriteGuard second_;
};

const ipp_ops_t& ops_of(const ipp_action_t* action) { return *action->ippa_mod->ippm_ops; }

void set_state(ipp_action_t* action, ipp_astate_t state) {
  WriteGuard guard{action->ippa_lock};
  action->ippa_state = state;
}

// ---- References. Both actions are locked.

ipp_ref_t* find_ref(const ipp_action_t* action, const ipp_action_t* referenced) {
  for (ipp_ref_t& ref : chain<&ipp_ref::ippr_nextp>(action->ippa_ref)) {
    if (ref.ippr_action == referenced) return &ref;
  }
  return nullptr;
}

int ref_action(ipp_action_t* action, ipp_action_t* referenced) {
  ipp_ref_t* ref = find_ref(action, referenced);
  if (ref == nullptr) {
    if ((ref = kmem_new<ipp_ref_t>(AllocFlags::no_sleep)) == nullptr) return ENOMEM;
    *ref = {std::exchange(action->ippa_ref, ref), referenced, 0};
    referenced->ippa_refby++;
  }
  ref->ippr_count++;
  return 0;
}

void remove_ref(ipp_action_t* action, ipp_ref_t* ref) {
  unlink_from_chain<&ipp_ref::ippr_nextp>(action->ippa_ref, ref);
  ref->ippr_action->ippa_refby--;
  kmem_delete(ref);
}

int unref_action(ipp_action_t* action, const ipp_action_t* referenced) {
  ipp_ref_t* ref = find_ref(action, referenced);
  if (ref == nullptr) return ENOENT;
  if (--ref->ippr_count == 0) remove_ref(action, ref);
  return 0;
}

bool is_action_refd(const ipp_action_t* action) { return action->ippa_refby != 0; }

// Passes the hold on to the list of the destruction that the caller is carrying out, if there is one.
void condemn(const ipp_action_t* destroyed, Held<ipp_action_t>& orphan) {
  CondemnedList* list = destroyed->ippa_config_lock.cl_owner == curthread ? destroyed->ippa_condemned : nullptr;
  if (list == nullptr || std::exchange(orphan->ippa_is_condemned, true)) return;
  orphan->ippa_next_condemned = nullptr;
  (list->first != nullptr ? list->last->ippa_next_condemned : list->first) = orphan.get();
  list->last = orphan.hand_over();
}

// ---- Joining and leaving a module. The caller has the configuration lock.

int ref_mod(ipp_action_t* action, ipp_mod_t* mod) {
  WriteGuard action_guard{action->ippa_lock};
  WriteGuard mod_guard{mod->ippm_lock};
  if (!mod->is_set_up()) return ENOENT;
  ipp_action_t** end = &mod->ippm_action;
  while (*end != nullptr) end = &(*end)->ippa_sibling;
  *end = action;
  action->ippa_sibling = nullptr;
  action->ippa_ptr = nullptr;
  action->ippa_mod = mod;
  action->ippa_state = IPP_ASTATE_CONFIG_PENDING;
  return 0;
}

void unref_mod(ipp_action_t* action) {
  {
    WriteGuard action_guard{action->ippa_lock};
    ipp_mod_t* mod = std::exchange(action->ippa_mod, nullptr);
    action->reset();
    const Held<ipp_mod_t> held = hold_mod(mod->id);  // it may be unregistered the moment it is unlocked
    WriteGuard mod_guard{mod->ippm_lock};
    unlink_from_chain<&ipp_action::ippa_sibling>(mod->ippm_action, action);
  }
  // References that the module forgot would keep other actions for ever. None can be added or dropped any more.
  while (ipp_ref_t* ref = action->ippa_ref) {
    const Held<ipp_action_t> referenced = hold_action(ref->ippr_action->id);
    PairGuard guard{action, referenced.get()};
    remove_ref(action, ref);
  }
}

// ---- Destruction

// With the lock held throughout, no new packet enters.
bool drain_packets(const ipp_action_t* action) {
  for (int waited = 0; read_once(action->ippa_packets) != 0; waited += DRAIN_STEP_MICROSECONDS) {
    if (waited >= DRAIN_LIMIT_MICROSECONDS) return false;
    drv_usecwait(DRAIN_STEP_MICROSECONDS);
  }
  return true;
}

// Of several who would destroy an action, only one gets 0.
int take_out_of_service(ipp_action_t* action) {
  WriteGuard guard{action->ippa_lock};
  if (action->ippa_state != IPP_ASTATE_AVAILABLE) return EPROTO;
  if (!drain_packets(action)) return EAGAIN;
  if (is_action_refd(action)) return EBUSY;
  action->ippa_state = IPP_ASTATE_CONFIG_PENDING;
  return 0;
}

int destroy_action(ipp_action_t* action, IppFlags flags, CondemnedList* condemned) {
  if (const int error = take_out_of_service(action)) return error;
  ConfigGuard config{action, RwMode::writer};
  action->ippa_condemned = condemned;
  const int error = ops_of(action).ippo_action_destroy(action->id, flags);
  action->ippa_condemned = nullptr;
  if (error != 0) {
    set_state(action, IPP_ASTATE_AVAILABLE);
    return error;
  }
  unref_mod(action);
  free_action(action);
  return 0;
}

Held<ipp_action_t> next_condemned(CondemnedList* list) {
  ipp_action_t* action = list->first;
  if (action != nullptr) {
    WriteGuard guard{action->ippa_lock};
    list->first = action->ippa_next_condemned;
    action->ippa_is_condemned = false;
  }
  return Held<ipp_action_t>::adopt(action);
}

// Calls change(action, referenced) with both held and locked.
template <typename Change>
int with_pair(ipp_action_id_t aid, ipp_action_id_t referenced_id, Change change) {
  if (aid == referenced_id) return EINVAL;
  if (is_reserved(referenced_id)) return 0;
  const Held<ipp_action_t> action = hold_action(aid);
  Held<ipp_action_t> referenced = hold_action(referenced_id);
  if (!action || !referenced) return ENOENT;
  PairGuard guard{action.get(), referenced.get()};
  return action->is_set_up() ? change(action.get(), referenced) : ENOENT;
}

}  // namespace

void init_actions() { ipp_actions.init("ipp_action", ipp_max_action); }
Held<ipp_action_t> hold_action(ipp_action_id_t aid) { return ipp_actions.hold(aid); }
void rele_action(ipp_action_t* action) { ipp_actions.release(action); }

ipp_action_id_t ipp_action_lookup(const char* name) {
  if (name == nullptr) return IPP_NO_ACTION;
  for (const auto& reserved : RESERVED) {
    if (strings_equal(name, reserved.name)) return reserved.aid;
  }
  return ipp_actions.id_of(name);
}

int ipp_action_name(ipp_action_id_t aid, char** name) {
  for (const auto& reserved : RESERVED) {
    if (aid == reserved.aid) return copy_name(reserved.name, name);
  }
  const Held<ipp_action_t> action = hold_action(aid);
  return action ? copy_name(action->name, name) : ENOENT;
}

int ipp_action_mod(ipp_action_id_t aid, ipp_mod_id_t* mid) {
  if (is_reserved(aid)) return EINVAL;
  const Held<ipp_action_t> action = hold_action(aid);
  if (!action) return ENOENT;
  ReadGuard guard{action->ippa_lock};
  if (!action->is_set_up()) return ENOENT;
  *mid = action->ippa_mod->id;
  return 0;
}

int ipp_action_create(ipp_mod_id_t mid, const char* name, nvlist** configuration, IppFlags flags,
                      ipp_action_id_t* aid) {
  if (name != nullptr && !is_valid_name(name)) return EINVAL;
  const Held<ipp_mod_t> mod = hold_mod(mid);
  if (!mod) return ENOENT;
  Held<ipp_action_t> action;
  if (const int error = alloc_action(name, &action)) return error;

  ConfigGuard config{action.get(), RwMode::writer};
  int error = ref_mod(action.get(), mod.get());
  if (error == 0 && (error = mod->ippm_ops->ippo_action_create(action->id, configuration, flags)) != 0) {
    unref_mod(action.get());
  }
  if (error != 0) {
    free_action(action.get());
    return error;
  }
  set_state(action.get(), IPP_ASTATE_AVAILABLE);
  if (aid != nullptr) *aid = action->id;
  return 0;
}

int ipp_action_destroy(ipp_action_id_t aid, IppFlags flags) {
  const Held<ipp_action_t> action = hold_action(aid);
  if (!action) return ENOENT;
  CondemnedList condemned{};
  const int error = destroy_action(action.get(), flags, &condemned);
  while (const Held<ipp_action_t> orphan = next_condemned(&condemned)) {
    if (error == 0) destroy_action(orphan.get(), flags, &condemned);
  }
  return error;
}

int ipp_action_modify(ipp_action_id_t aid, nvlist** configuration, IppFlags flags) {
  const Held<ipp_action_t> action = hold_action(aid);
  if (!action) return ENOENT;
  ConfigGuard config{action.get(), RwMode::writer};
  return action->is_set_up() ? ops_of(action.get()).ippo_action_modify(aid, configuration, flags) : EPROTO;
}

int ipp_action_info(ipp_action_id_t aid, ipp_report_t report, void* arg, IppFlags flags) {
  const Held<ipp_action_t> action = hold_action(aid);
  if (!action) return ENOENT;
  const auto is_available = [&] { return read_once(action->ippa_state) == IPP_ASTATE_AVAILABLE; };
  if (!is_available()) return EPROTO;  // rather than wait for a creation or destruction that may be the caller's own
  ConfigGuard config{action.get(), RwMode::reader};
  return is_available() ? ops_of(action.get()).ippo_action_info(aid, report, arg, flags) : EPROTO;
}

void ipp_action_set_ptr(ipp_action_id_t aid, void* data) {
  if (const Held<ipp_action_t> action = hold_action(aid)) write_once(action->ippa_ptr, data);
}

void* ipp_action_get_ptr(ipp_action_id_t aid) {
  const Held<ipp_action_t> action = hold_action(aid);
  return action ? read_once(action->ippa_ptr) : nullptr;
}

int ipp_action_ref(ipp_action_id_t aid, ipp_action_id_t referenced_id, IppFlags) {
  return with_pair(aid, referenced_id, [](ipp_action_t* action, Held<ipp_action_t>& referenced) {
    return referenced->ippa_state == IPP_ASTATE_AVAILABLE ? ref_action(action, referenced.get()) : EPROTO;
  });
}

int ipp_action_unref(ipp_action_id_t aid, ipp_action_id_t referenced_id, IppFlags flags) {
  return with_pair(aid, referenced_id, [=](ipp_action_t* action, Held<ipp_action_t>& referenced) {
    if (const int error = unref_action(action, referenced.get())) return error;
    if (has(flags, IPP_DESTROY_REF) && !is_action_refd(referenced.get())) condemn(action, referenced);
    return 0;
  });
}
