// What the files of the resource-control framework share.
#pragma once

#include <os/guards.h>
#include <os/lib/modhash.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <os/ranges.h>
#include <os/resource/rctl.h>

constexpr int ENTITY_KINDS = raw(RctlEntity::project) + 1;
constexpr id_t NO_RECIPIENT = -1;

extern "C" {

extern kmem_cache_t* rctl_cache;
extern kmem_cache_t* rctl_val_cache;

// The dictionary's entries for each kind of entity, newest first.
extern rctl_dict_entry_t* rctl_lists[ENTITY_KINDS];
extern kmutex_t rctl_lists_lock;

// Negative, zero or positive as `a` sorts before, with or after `b`.
int rctl_val_cmp(const rctl_val_t* a, const rctl_val_t* b, bool ignore_recipient);

}  // extern "C"

// Lists of values. They ascend, and a new value goes behind its equals.
inline auto values_of(rctl_val_t* list) { return chain_removable<&rctl_val_t::rcv_next>(list); }
void insert_value(rctl_val_t*& list, rctl_val_t* value);
void free_values(rctl_val_t* list);

// A value that has not fired, without links. A basic one belongs to `owner`.
rctl_val_t make_value(rctl_priv_t privilege, rctl_qty_t quantity, RctlLocalFlags actions, int signal, proc_t* owner);
inline void set_owner(rctl_val_t& value, proc_t* owner) {
  const bool owned = value.rcv_privilege == RctlPrivilege::basic;
  value.rcv_action_recipient = owned ? owner : nullptr;
  value.rcv_action_recip_pid = owned ? pid_of(owner) : NO_RECIPIENT;
}

// For the caller's own use; it sleeps.
inline rctl_val_t* new_value(const rctl_val_t& contents) {
  auto* value = kmem_cache_new<rctl_val_t>(rctl_val_cache);
  *value = contents;
  return value;
}

rctl_val_t* take_spare_value(rctl_alloc_gp_t* spare);

// The rest with the set's lock held.
rctl_t* find_control(const rctl_set_t* set, rctl_hndl_t handle);
inline RctlGlobalFlags global_flags(const rctl_t* control) { return control->rc_dict_entry->rcd_flagaction; }

// Tells the control's owner the value that is now enforced.
void notify_cursor(rctl_t* control, proc_t* p);
// Moves the cursor, so that the value and all above it can fire afresh.
void rearm_at(rctl_t* control, rctl_val_t* cursor, proc_t* p);
// Any but the system value.
void delete_value(rctl_t* control, rctl_val_t* value, proc_t* p);

// Tables of the core's own whose keys are small numbers. They own their values if given a destructor.
mod_hash_t* create_id_hash(const char* name, size_t chains, mod_hash_valdtor_t destructor);
inline mod_hash_key_t id_key(id_t id) { return reinterpret_cast<mod_hash_key_t>(id); }
