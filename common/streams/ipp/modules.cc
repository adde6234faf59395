// Policy modules: registering them, and finding them and their actions.
#include <modules/modctl.h>

#include "records.h"

int ipp_max_mod = 64;

namespace {

Registry<ipp_mod_t> ipp_mods;

void init_mods() { ipp_mods.init("ipp_mod", ipp_max_mod); }
int alloc_mod(const char* name, Held<ipp_mod_t>* mod) { return ipp_mods.add(name, mod); }
void free_mod(ipp_mod_t* mod) { ipp_mods.retire(mod); }

// These two with the module locked.
bool is_mod_busy(const ipp_mod_t* mod) { return mod->ippm_action != nullptr; }

int get_mod_ref(const ipp_mod_t* mod, ipp_action_id_t** actions, int* count) {
  const auto all = chain<&ipp_action::ippa_sibling>(mod->ippm_action);
  size_t total = 0;
  for ([[maybe_unused]] const ipp_action_t& action : all) total++;

  KmemBuffer<ipp_action_id_t> ids{total, AllocFlags::no_sleep};
  if (!ids && total != 0) return ENOMEM;
  *count = 0;
  for (const ipp_action_t& action : all) ids[(*count)++] = action.id;
  *actions = ids.release();
  return 0;
}

}  // namespace

Held<ipp_mod_t> hold_mod(ipp_mod_id_t mid) { return ipp_mods.hold(mid); }
void rele_mod(ipp_mod_t* mod) { ipp_mods.release(mod); }

int copy_name(const char* name, char** copy) {
  *copy = kmem_new_array<char>(strlen(name) + 1, AllocFlags::no_sleep);
  if (*copy == nullptr) return ENOMEM;
  strcpy(*copy, name);
  return 0;
}

void ipp_init() {
  init_mods();
  init_actions();
  init_packets();
}

int ipp_mod_register(const char* name, const ipp_ops_t* ops) {
  if (!is_valid_name(name)) return EINVAL;
  Held<ipp_mod_t> mod;
  if (const int error = alloc_mod(name, &mod)) return error;
  WriteGuard guard{mod->ippm_lock};
  mod->ippm_ops = ops;
  mod->ippm_state = IPP_MODSTATE_AVAILABLE;
  return 0;
}

int ipp_mod_unregister(ipp_mod_id_t mid) {
  const Held<ipp_mod_t> mod = hold_mod(mid);
  if (!mod) return ENOENT;
  {
    WriteGuard guard{mod->ippm_lock};
    if (!mod->is_set_up()) return ENOENT;
    if (is_mod_busy(mod.get())) return EBUSY;
    mod->ippm_ops = nullptr;
    mod->reset();
  }
  free_mod(mod.get());
  return 0;
}

ipp_mod_id_t ipp_mod_find(const char* name) { return is_valid_name(name) ? ipp_mods.id_of(name) : IPP_NO_MOD; }

ipp_mod_id_t ipp_mod_lookup(const char* name) {
  const ipp_mod_id_t mid = ipp_mod_find(name);
  if (mid != IPP_NO_MOD || !is_valid_name(name)) return mid;
  modload("ipp", name);
  return ipp_mod_find(name);
}

int ipp_mod_name(ipp_mod_id_t mid, char** name) {
  const Held<ipp_mod_t> mod = hold_mod(mid);
  return mod ? copy_name(mod->name, name) : ENOENT;
}

int ipp_mod_list_actions(ipp_mod_id_t mid, ipp_action_id_t** actions, int* count) {
  const Held<ipp_mod_t> mod = hold_mod(mid);
  if (!mod) return ENOENT;
  ReadGuard guard{mod->ippm_lock};
  return get_mod_ref(mod.get(), actions, count);
}

int ipp_list_mods(ipp_mod_id_t** mods, int* count) { return ipp_mods.list(mods, count); }
