// The records of policy modules and actions.
//
// Lock order: an action's configuration lock, its ippa_lock, its module's ippm_lock. Two actions are locked in the
// order of their ids.
#pragma once

#include <os/sync/condvar.h>

#include "registry.h"

struct ipp_action;

enum class ipp_modstate_t : int { IPP_MODSTATE_PROTO = 16, IPP_MODSTATE_AVAILABLE };
enum class ipp_astate_t : int { IPP_ASTATE_PROTO = 32, IPP_ASTATE_CONFIG_PENDING, IPP_ASTATE_AVAILABLE };
using enum ipp_modstate_t;
using enum ipp_astate_t;

struct ipp_mod : Registered {
  krwlock_t ippm_lock;
  const ipp_ops_t* ippm_ops;  // stays while the module has actions
  ipp_action* ippm_action;    // its actions, oldest first
  ipp_modstate_t ippm_state;

  void reset() { ippm_state = IPP_MODSTATE_PROTO; }
  bool is_set_up() const { return read_once(ippm_state) != IPP_MODSTATE_PROTO; }
};
using ipp_mod_t = ipp_mod;

// One action's references to another.
struct ipp_ref {
  ipp_ref* ippr_nextp;
  ipp_action* ippr_action;
  unsigned ippr_count;
};
using ipp_ref_t = ipp_ref;

// Serialises the calls into a module for one action. A writer may enter again; the reader is alone.
struct cfglock {
  kmutex_t cl_mutex;
  kcondvar_t cl_cv;
  unsigned cl_writers;
  bool cl_reader;
  kthread_t* cl_owner;
};
using cfglock_t = cfglock;

// The actions that lost their last reference during one destruction, each held.
struct CondemnedList {
  ipp_action* first;
  ipp_action* last;
};

struct ipp_action : Registered {
  krwlock_t ippa_lock;
  ipp_astate_t ippa_state;
  ipp_mod_t* ippa_mod;       // null exactly in IPP_ASTATE_PROTO
  ipp_action* ippa_sibling;  // the module's next; under ippm_lock
  ipp_ref_t* ippa_ref;
  unsigned ippa_refby;  // the actions that reference this one
  void* ippa_ptr;
  uint32_t ippa_packets;  // atomic
  cfglock_t ippa_config_lock;
  CondemnedList* ippa_condemned;  // while the module destroys it; the configuration lock's owner's
  bool ippa_is_condemned;
  ipp_action* ippa_next_condemned;

  void reset() { ippa_state = IPP_ASTATE_PROTO; }
  bool is_set_up() const { return read_once(ippa_state) != IPP_ASTATE_PROTO; }
};
using ipp_action_t = ipp_action;

// Null for an id that is not in use.
Held<ipp_mod_t> hold_mod(ipp_mod_id_t mid);
Held<ipp_action_t> hold_action(ipp_action_id_t aid);
void rele_mod(ipp_mod_t* mod);
void rele_action(ipp_action_t* action);

inline void drop_hold(ipp_mod_t* mod) { rele_mod(mod); }
inline void drop_hold(ipp_action_t* action) { rele_action(action); }

constexpr bool is_reserved(ipp_action_id_t aid) { return aid == IPP_CONTINUE || aid == IPP_DEFER || aid == IPP_DROP; }

// A copy for the caller: 0 or ENOMEM.
int copy_name(const char* name, char** copy);

void init_actions();
void init_packets();
