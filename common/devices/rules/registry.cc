// The modules that supply the rules' operations, the calling of an operation, and what an operation may ask.
//
// A module's record is never freed. Its dm_lock is held as reader across each operation, and as writer to register and
// unregister. Modules are loaded under dacf_lock, so registering does not take that.
#include <modules/modctl.h>
#include <os/lib/modhash.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>

#include "internal.h"

// Finds the module that a rule names, loading it when needed, and runs the operation the rule asks
// for. dacf_module_register copies a module's operation sets into a record found by name;
// dacf_op_invoke enters that record, picks the operation by set name and kind, and calls it with
// dacf_lock dropped. Unregistering empties the record and marks it as not loaded, so a later rule
// triggers another load. A second table keeps a pointer for each minor node on behalf of the
// operations. dacf_registry_init creates both tables and must run before the rest.
int dacf_modload_laps;

namespace {

constexpr size_t MODULE_CHAINS = 8;
constexpr size_t INFO_CHAINS = 16;

// The kernel's copy of a module's operation set.
struct OperationSet {
  char* name;
  DacfOperation* post_attach;
  DacfOperation* pre_detach;
};

struct dacf_module {
  char* dm_name;
  krwlock_t dm_lock;
  bool dm_loaded;
  KmemBuffer<OperationSet> dm_opsets;
};
using dacf_module_t = dacf_module;

constexpr dacf_opset_t kmod_opsets[] = {{nullptr, nullptr}};
constexpr dacfsw kmod_dacfsw = {DACF_REVISION, kmod_opsets};

mod_hash_t* dacf_module_hash;
mod_hash_t* dacf_info_hash;  // what operations have stored for minor nodes

dacf_module_t* find_module(const char* name) { return mod_hash_lookup<dacf_module_t>(dacf_module_hash, name); }

dacf_module_t* find_or_make_module(const char* name) {
  if (dacf_module_t* module = find_module(name)) return module;
  auto* module = kmem_new<dacf_module_t>();
  module->dm_name = string_dup(name);
  // Two threads may both miss the name and build a record, as no lock spans the lookup and the
  // insert. The slower one then fails to insert, frees its own record and uses the other's.
  if (mod_hash_insert(dacf_module_hash, module->dm_name, module) == 0) return module;
  string_free(module->dm_name);
  kmem_delete(module);
  return find_module(name);
}

OperationSet dacf_opset_copy(const dacf_opset_t& original) {
  OperationSet copy{string_dup(original.opset_name), nullptr, nullptr};
  // Copying stops at the end marker or at the first entry without a function. If an operation is
  // listed twice, the first entry counts.
  for (const dacf_op_t* op = original.opset_ops; op->op_id != DACF_OPID_END && op->op_func != nullptr; op++) {
    if (op->op_id == DACF_OPID_POSTATTACH && copy.post_attach == nullptr) copy.post_attach = op->op_func;
    if (op->op_id == DACF_OPID_PREDETACH && copy.pre_detach == nullptr) copy.pre_detach = op->op_func;
  }
  return copy;
}

void dacf_destroy_opsets(dacf_module_t* module) {
  for (const OperationSet& set : module->dm_opsets) string_free(set.name);
  module->dm_opsets.reset();
}

// The module, if it is registered, with dm_lock held as reader.
dacf_module_t* enter_module(const char* name) {
  dacf_module_t* module = find_module(name);
  if (module == nullptr) return nullptr;
  // dm_loaded is tested under the lock because an unregister may clear it. If it is false the
  // guard releases the lock; otherwise the lock stays held and the caller must release it.
  ReadGuard guard{module->dm_lock};
  if (!module->dm_loaded) return nullptr;
  guard.hand_over();  // to the caller
  return module;
}

dacf_module_t* load_and_enter_module(const char* name) {
  if (dacf_module_t* module = enter_module(name)) return module;
  dacf_modload_laps++;
  // A load can succeed without the module registering itself, so it is looked up again and the
  // result may still be null.
  return modload("dacf", name) != -1 ? enter_module(name) : nullptr;
}

int find_operation(const dacf_module_t& module, const dacf_rule_t& rule, DacfOperation** operation) {
  for (const OperationSet& set : module.dm_opsets) {
    // The first set with the right name decides: if it lacks the operation the search ends, even
    // if a later set has the same name.
    if (!strings_equal(set.name, rule.r_opset)) continue;
    *operation = rule.r_opid == DACF_OPID_POSTATTACH ? set.post_attach : set.pre_detach;
    if (*operation != nullptr) return 0;
    cmn_err(Severity::warning, "!dacf: couldn't invoke op, op '%s' not found in opset '%s' in module '%s'",
            dacf_opid_to_str(rule.r_opid), rule.r_opset, rule.r_module);
    return DACF_NO_OPERATION;
  }
  cmn_err(Severity::warning, "!dacf: couldn't invoke op, opset '%s' not found in module '%s'", rule.r_opset,
          rule.r_module);
  return DACF_NO_OPSET;
}

}  // namespace

void dacf_registry_init() {
  dacf_module_hash = mod_hash_create_strhash("dacf module hash", MODULE_CHAINS, mod_hash_null_valdtor);
  dacf_info_hash =
      mod_hash_create_ptrhash("dacf info hash", INFO_CHAINS, mod_hash_null_valdtor, sizeof(ddi_minor_data));
  // Registered without operation sets, so that a rule naming the kernel finds a loaded module and
  // ends with DACF_NO_OPSET, not with an attempt to load a module of that name.
  dacf_module_register(KERNEL_RULE_MODULE, &kmod_dacfsw);
}

int dacf_module_register(const char* name, const dacfsw* sw) {
  if (sw == nullptr) return EINVAL;
  if (sw->dacf_rev != DACF_REVISION) {
    cmn_err(Severity::warning, "dacf: module '%s' exports unsupported version %d interface, not registered\n", name,
            sw->dacf_rev);
    return EINVAL;
  }
  size_t sets = 0;
  while (sw->dacf_opsets != nullptr && sw->dacf_opsets[sets].opset_name != nullptr) sets++;
  if (sets == 0 && sw != &kmod_dacfsw) {
    cmn_err(Severity::warning, "dacf module %s exports no opsets, not registered.\n", name);
    return EINVAL;
  }

  dacf_module_t* module = find_or_make_module(name);
  WriteGuard guard{module->dm_lock};
  if (module->dm_loaded) {
    cmn_err(Severity::warning, "dacf module '%s' is already registered.", name);
    return EBUSY;
  }
  module->dm_opsets = KmemBuffer<OperationSet>{sets};
  for (size_t i = 0; i < sets; i++) module->dm_opsets[i] = dacf_opset_copy(sw->dacf_opsets[i]);
  module->dm_loaded = true;
  return 0;
}

int dacf_module_unregister(const char* name) {
  dacf_module_t* module = find_module(name);
  if (module == nullptr) return EINVAL;
  // Does not wait for the lock: while an operation runs as reader, the caller gets EBUSY and the
  // module stays registered.
  if (has(moddebug, ModDebug::keep_rules) || !rw_tryenter(&module->dm_lock, RwMode::writer)) return EBUSY;
  RwGuard guard{module->dm_lock, already_held};
  dacf_destroy_opsets(module);
  module->dm_loaded = false;
  return 0;
}

int dacf_op_invoke(dacf_rule_t* rule, ddi_minor_data* minor, int flags) {
  ASSERT(mutex_owned(&dacf_lock));
  dacf_module_t* module = load_and_enter_module(rule->r_module);
  if (module == nullptr) return DACF_NO_MODULE;
  RwGuard guard{module->dm_lock, already_held};
  DacfOperation* operation;
  if (const int error = find_operation(*module, *rule, &operation)) return error;

  dev_info_t* dip = (minor->type == DDM_ALIAS ? minor->mu.d_alias.dmp : minor)->dip;
  set_device_state(dip, DeviceState::running_rule);
  // Destructors run in reverse order, so `unlocked` takes dacf_lock back before `finished` clears
  // the state. With these two lines swapped, the state would change while another thread holds
  // dacf_lock and tests it.
  ScopeExit finished{[=] { clear_device_state(dip, DeviceState::running_rule); }};
  Unlocked unlocked{dacf_lock};
  const int result = operation(minor, rule->r_args, flags);
  guard.unlock();  // before dacf_lock is taken again: its holder may be waiting for a writer of this lock
  return result == 0 ? 0 : DACF_OPERATION_FAILED;
}

const char* dacf_minor_name(const ddi_minor_data* minor) { return minor_of(*minor).name; }
minor_t dacf_minor_number(const ddi_minor_data* minor) { return getminor(minor_of(*minor).dev); }
const char* dacf_driver_name(const ddi_minor_data* minor) { return ddi_driver_name(minor->dip); }
dev_info_t* dacf_devinfo_node(const ddi_minor_data* minor) { return minor->dip; }

void dacf_store_info(ddi_minor_data* minor, void* data) {
  // The table does not own `data`: its value destructor does nothing, so replacing or removing an
  // entry leaves the old object to whoever stored it.
  data != nullptr ? mod_hash_replace(dacf_info_hash, minor, data) : mod_hash_destroy(dacf_info_hash, minor);
}

void* dacf_retrieve_info(ddi_minor_data* minor) { return mod_hash_lookup<void>(dacf_info_hash, minor); }
