// Resource controls: named limits on a process, a task or a project.
//
// A dictionary describes every control. Each entity has a set with one instance of each control of its kind: an
// ascending list of values, each with the actions that crossing it fires, and a cursor on the value now enforced. The
// last value is always the control's system value.
//
// Lock order: rctl_dict_lock, rctl_lists_lock, rcs_lock; p_lock before the rcs_lock of any of the process's sets; a
// copy's source before its destination. Nothing allocates under these locks: whoever builds or copies a set brings an
// rctl_alloc_gp_t, made beforehand and destroyed afterwards.
#pragma once

#include <abi/resource.h>
#include <kplt/mutex.h>
#include <os/log/cmn_err.h>

struct proc;

using rctl_hndl_t = int;

enum class RctlEntity : int { unset = -1, process = 0, task = 1, project = 2 };
using rctl_entity_t = RctlEntity;

// What a test or an action came to.
enum class RctlResult : uint32_t { none = 0, deny = 0x1, signalled = 0x2 };
KIVRA_FLAG_SET(RctlResult);

// How a value that asks for a signal may send it.
enum class RctlMode : uint32_t {
  may_sleep = 0,  // with information; the process lock may be dropped meanwhile
  no_sleep = 1,   // without information
  no_signal = 2,
};

enum class RctlDup : uint32_t {
  none = 0,
  copy = 0x1,    // copy the old set's controls into the new one
  notify = 0x2,  // tell each control of the new set its enforced value
};
KIVRA_FLAG_SET(RctlDup);

extern "C" {

struct rctl;

struct rctl_val {
  rctl_val* rcv_prev;
  rctl_val* rcv_next;
  rctl_priv_t rcv_privilege;
  rctl_qty_t rcv_value;
  RctlLocalFlags rcv_flagaction;
  int rcv_action_signal;
  proc* rcv_action_recipient;  // the owner of a basic value; compare it, never follow it
  id_t rcv_action_recip_pid;   // -1 without an owner
  hrtime_t rcv_firing_time;    // 0 until it fires
};
using rctl_val_t = rctl_val;

// All are called with the process's lock and the set's lock held.
struct rctl_ops {
  void (*rco_action)(rctl* control, proc* p);
  rctl_qty_t (*rco_get_usage)(rctl* control, proc* p);
  int (*rco_set)(rctl* control, proc* p, rctl_qty_t enforced);
  // Would `increment` more exceed the value?
  bool (*rco_test)(rctl* control, proc* p, rctl_val_t* value, rctl_qty_t increment, RctlMode mode);
};
using rctl_ops_t = rctl_ops;

// Never freed once registered.
struct rctl_dict_entry {
  rctl_dict_entry* rcd_next;  // of the same entity
  const char* rcd_name;
  rctl_val_t* rcd_default_value;
  const rctl_ops_t* rcd_ops;
  rctl_hndl_t rcd_id;
  rctl_entity_t rcd_entity;
  RctlGlobalFlags rcd_flagaction;
  int rcd_syslog_level;
  LogFlags rcd_strlog_flags;
  rctl_qty_t rcd_max_native;
  rctl_qty_t rcd_max_ilp32;  // for a process of any other data model
};
using rctl_dict_entry_t = rctl_dict_entry;

struct rctl {
  rctl* rc_next;  // in its bucket, by ascending id
  rctl_val_t* rc_values;
  rctl_val_t* rc_cursor;
  rctl_dict_entry_t* rc_dict_entry;
  rctl_hndl_t rc_id;
};
using rctl_t = rctl;

struct rctl_set {
  kmutex_t rcs_lock;
  rctl_entity_t rcs_entity;
  rctl_t** rcs_ctls;  // rctl_set_size buckets
};
using rctl_set_t = rctl_set;

struct rctl_alloc_gp {
  uint32_t rcag_nctls;
  uint32_t rcag_nvals;
  rctl_t* rcag_ctls;
  rctl_val_t* rcag_vals;
};
using rctl_alloc_gp_t = rctl_alloc_gp;

// From thread_init, before project_init and task_init.
void rctl_init();

// The dictionary.
rctl_hndl_t rctl_register(const char* name, rctl_entity_t entity, RctlGlobalFlags flags, rctl_qty_t max_native,
                          rctl_qty_t max_ilp32, const rctl_ops_t* ops);
// Gives sets made from now on a privileged value besides the system one. At registration only.
void rctl_add_default_limit(rctl_hndl_t handle, rctl_qty_t value, RctlLocalFlags actions);
rctl_dict_entry_t* rctl_dict_lookup(const char* name);
rctl_dict_entry_t* rctl_dict_lookup_hndl(rctl_hndl_t handle);
rctl_hndl_t rctl_hndl_lookup(const char* name);
int rctl_global_get(const char* name, rctl_dict_entry_t* copy);
int rctl_global_set(const char* name, const rctl_dict_entry_t* settings);
size_t rctl_build_name_buf(char** buffer);

extern const rctl_ops_t rctl_default_ops;
void rcop_no_action(rctl_t* control, proc* p);
rctl_qty_t rcop_no_usage(rctl_t* control, proc* p);
int rcop_no_set(rctl_t* control, proc* p, rctl_qty_t enforced);
bool rcop_no_test(rctl_t* control, proc* p, rctl_val_t* value, rctl_qty_t increment, RctlMode mode);

// Sets.
rctl_set_t* rctl_set_create();
void rctl_set_free(rctl_set_t* set);
rctl_alloc_gp_t* rctl_set_init_prealloc(rctl_entity_t entity);
rctl_set_t* rctl_set_init(rctl_entity_t entity, proc* p, rctl_set_t* set, rctl_alloc_gp_t* spare);
rctl_alloc_gp_t* rctl_set_dup_prealloc(rctl_set_t* set);
bool rctl_set_dup_ready(rctl_set_t* set, const rctl_alloc_gp_t* spare);  // the set's lock held
// The old set's lock held. With old_owner, basic values of other processes are left behind.
rctl_set_t* rctl_set_dup(rctl_set_t* old_set, proc* old_owner, proc* new_owner, rctl_set_t* new_set,
                         rctl_alloc_gp_t* spare, RctlDup how);
// A new set with a copy of `set`: the whole protocol of the four calls above. May sleep; no lock held.
rctl_set_t* rctl_set_clone(rctl_set_t* set, proc* old_owner, proc* new_owner, RctlDup how);
void rctl_prealloc_destroy(rctl_alloc_gp_t* spare);
void rctl_set_reset(rctl_set_t* set, proc* p);
void rctl_set_tearoff(rctl_set_t* set, proc* p);
rctl_set_t* rctl_entity_obtain_rset(const rctl_dict_entry_t* entry, proc* p);

// Enforcement, with p's lock held. rctl_action is for a limit that the caller found exceeded by itself.
RctlResult rctl_test(rctl_hndl_t handle, rctl_set_t* set, proc* p, rctl_qty_t increment, RctlMode mode);
RctlResult rctl_action(rctl_hndl_t handle, rctl_set_t* set, proc* p, RctlMode mode);
rctl_qty_t rctl_enforced_value(rctl_hndl_t handle, rctl_set_t* set, proc* p);
rctl_qty_t rctl_model_maximum(const rctl_dict_entry_t* entry, const proc* p);
rctl_qty_t rctl_model_value(const rctl_dict_entry_t* entry, const proc* p, rctl_qty_t value);

// The calling process's values: 0 or an error number. An inserted value comes from rctl_val_cache and becomes the
// control's on success.
int rctl_local_get(rctl_hndl_t handle, const rctl_val_t* previous, rctl_val_t* next);
int rctl_local_insert(rctl_hndl_t handle, rctl_val_t* value);
int rctl_local_delete(rctl_hndl_t handle, const rctl_val_t* value);
int rctl_local_replace(rctl_hndl_t handle, const rctl_val_t* old_value, rctl_val_t* new_value);
int rctl_local_delete_own(rctl_hndl_t handle);  // the basic values that the caller owns

// A process control seen as a soft and a hard limit, with p's lock held. One limit set takes a spare group of 1.
int rctl_rlimit_get(rctl_hndl_t handle, proc* p, rlimit64* limits);
int rctl_rlimit_set(rctl_hndl_t handle, proc* p, const rlimit64* limits, rctl_alloc_gp_t* spare, RctlLocalFlags actions,
                    int signal, bool may_raise);
rctl_alloc_gp_t* rctl_rlimit_set_prealloc(uint32_t limits);

}  // extern "C"
