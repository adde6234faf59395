// The dictionary of resource controls. Entries are never removed, so a pointer to one stays good without a lock.
#include <kplt/rctlproc.h>
#include <os/lib/string.h>
#include <os/mem/id_space.h>

#include "rctl_private.h"

// Registers resource controls and finds them again by name or handle. rctl_register enters each
// control in a table by name, a table by handle and a list for its kind of entity; the name lookup
// uses the first, while the handle lookup and the name listing walk the lists. rctl_dict_lock
// guards the tables and the global settings, rctl_lists_lock the lists and the insertion of
// default values, and the first is taken before the second. rctl_init must run before anything is
// registered.
size_t rctl_dict_size = 64;
id_t max_rctl_hndl = 32768;

kmem_cache_t* rctl_cache;
kmem_cache_t* rctl_val_cache;
// One chain for each kind of entity, indexed by its raw number, with the latest registration at
// the front.
rctl_dict_entry_t* rctl_lists[ENTITY_KINDS];
kmutex_t rctl_lists_lock;

namespace {

kmutex_t rctl_dict_lock;
mod_hash_t* rctl_dict;  // handle to a template control
mod_hash_t* rctl_dict_by_name;
id_space_t* rctl_ids;

// The table takes the remainder itself.
uint32_t rctl_dict_hash_by_id(void*, mod_hash_key_t key) { return reinterpret_cast<uintptr_t>(key); }

void rctl_dict_val_dtor(mod_hash_val_t control) { kmem_cache_free(rctl_cache, control); }

// With rctl_lists_lock held. Stops at, and returns, the first entry for which `visit` answers true.
template <typename Visit>
rctl_dict_entry_t* find_entry(Visit visit) {
  for (rctl_dict_entry_t* list : rctl_lists) {
    for (rctl_dict_entry_t& entry : chain<&rctl_dict_entry_t::rcd_next>(list)) {
      if (visit(entry)) return &entry;
    }
  }
  return nullptr;
}

// The room that all names need; those that fit are copied to the buffer.
size_t copy_names(char* buffer, size_t size) {
  size_t needed = 0;
  MutexGuard guard{rctl_lists_lock};
  find_entry([&](const rctl_dict_entry_t& entry) {
    const size_t length = strlen(entry.rcd_name) + 1;
    if (needed + length <= size) memcpy(buffer + needed, entry.rcd_name, length);
    needed += length;
    // Answering false keeps find_entry going to the end, so that every name is counted.
    return false;
  });
  return needed;
}

}  // namespace

mod_hash_t* create_id_hash(const char* name, size_t chains, mod_hash_valdtor_t destructor) {
  return mod_hash_create_extended(name, chains, mod_hash_null_keydtor, destructor, rctl_dict_hash_by_id, nullptr,
                                  mod_hash_ptrkey_cmp, AllocFlags::sleep);
}

void rcop_no_action(rctl_t*, proc_t*) {}
rctl_qty_t rcop_no_usage(rctl_t*, proc_t*) { return 0; }
int rcop_no_set(rctl_t*, proc_t*, rctl_qty_t) { return 0; }
// With this test a control is never found exceeded, so rctl_test neither fires its actions nor
// denies anything.
bool rcop_no_test(rctl_t*, proc_t*, rctl_val_t*, rctl_qty_t, RctlMode) { return false; }

const rctl_ops_t rctl_default_ops = {
    .rco_action = rcop_no_action,
    .rco_get_usage = rcop_no_usage,
    .rco_set = rcop_no_set,
    .rco_test = rcop_no_test,
};

void rctl_init() {
  rctl_cache = kmem_cache_create("rctl_cache", sizeof(rctl_t), 0);
  rctl_val_cache = kmem_cache_create("rctl_val_cache", sizeof(rctl_val_t), 0);
  rctl_dict = create_id_hash("rctl_dict", rctl_dict_size, rctl_dict_val_dtor);
  rctl_dict_by_name = mod_hash_create_strhash("rctl_handles_by_name", rctl_dict_size, mod_hash_null_valdtor);
  rctl_ids = id_space_create("rctl_ids", 1, max_rctl_hndl);
  // Last, so that the caches, both tables and the id space are ready for any registration made
  // from there.
  rctlproc_init();
}

// The name is kept as a pointer, not copied, so the string must last as long as the entry, which
// is for good. An unknown entity or a name used twice is a programming error and panics.
rctl_hndl_t rctl_register(const char* name, rctl_entity_t entity, RctlGlobalFlags flags, rctl_qty_t max_native,
                          rctl_qty_t max_ilp32, const rctl_ops_t* ops) {
  if (raw(entity) < 0 || raw(entity) >= ENTITY_KINDS) panic("registering unknown rctl entity %d (%s)", entity, name);
  const RctlLocalFlags ceiling = RctlLocalFlags::maximal | RctlLocalFlags::deny;
  auto* control = kmem_cache_new<rctl_t>(rctl_cache);
  auto* entry = kmem_new<rctl_dict_entry_t>();
  *entry = {
      .rcd_name = name,
      .rcd_default_value = new_value(make_value(RctlPrivilege::system, max_native, ceiling, 0, nullptr)),
      .rcd_ops = ops,
      .rcd_entity = entity,
      .rcd_flagaction = flags,
      .rcd_max_native = max_native,
      .rcd_max_ilp32 = max_ilp32,
  };

  MutexGuard guard{rctl_dict_lock};
  if (mod_hash_lookup<void>(rctl_dict_by_name, name) != nullptr) panic("duplicate registration of rctl %s", name);
  const rctl_hndl_t handle = entry->rcd_id = id_alloc(rctl_ids);
  *control = {.rc_dict_entry = entry, .rc_id = handle};
  if (mod_hash_insert(rctl_dict_by_name, name, entry) != 0) {
    panic("unable to insert rctl dict entry for %s (%u)", name, handle);
  }
  if (mod_hash_lookup<void>(rctl_dict, id_key(handle)) != nullptr) panic("duplicate rctl ID %u registered", handle);
  if (mod_hash_insert(rctl_dict, id_key(handle), control) != 0) {
    panic("unable to insert rctl %s/%u (%p)", name, handle, control);
  }

  // Walkers of the lists hold only this lock, not rctl_dict_lock, so the entry is linked last,
  // once its handle is set.
  MutexGuard lists{rctl_lists_lock};
  entry->rcd_next = std::exchange(rctl_lists[raw(entity)], entry);
  return handle;
}

void rctl_add_default_limit(rctl_hndl_t handle, rctl_qty_t quantity, RctlLocalFlags actions) {
  // The lookup takes rctl_lists_lock itself, so it must be finished before that lock is taken
  // below. The handle must be one that rctl_register returned.
  rctl_dict_entry_t* entry = rctl_dict_lookup_hndl(handle);
  rctl_val_t* value = new_value(make_value(RctlPrivilege::privileged, quantity, actions, 0, nullptr));
  MutexGuard guard{rctl_lists_lock};
  insert_value(entry->rcd_default_value, value);
}

rctl_dict_entry_t* rctl_dict_lookup(const char* name) {
  MutexGuard guard{rctl_dict_lock};
  return mod_hash_lookup<rctl_dict_entry_t>(rctl_dict_by_name, name);
}

rctl_dict_entry_t* rctl_dict_lookup_hndl(rctl_hndl_t handle) {
  MutexGuard guard{rctl_lists_lock};
  return find_entry([=](const rctl_dict_entry_t& entry) { return entry.rcd_id == handle; });
}

// An unknown name gives -1, which is no valid handle, as these start at 1.
rctl_hndl_t rctl_hndl_lookup(const char* name) {
  const rctl_dict_entry_t* entry = rctl_dict_lookup(name);
  return entry != nullptr ? entry->rcd_id : -1;
}

int rctl_global_get(const char* name, rctl_dict_entry_t* copy) {
  const rctl_dict_entry_t* entry = rctl_dict_lookup(name);
  if (entry == nullptr) return -1;
  MutexGuard guard{rctl_dict_lock};
  *copy = *entry;
  // The list link and the operations are cleared, so a copy cannot be used to walk the list or
  // call the control. The name and the default values are still shared with the entry.
  copy->rcd_next = nullptr;
  copy->rcd_ops = nullptr;
  return 0;
}

// Changes only the three settings below, under one hold of the lock, so rctl_global_get does not
// see half of a change.
int rctl_global_set(const char* name, const rctl_dict_entry_t* settings) {
  rctl_dict_entry_t* entry = rctl_dict_lookup(name);
  if (entry == nullptr) return -1;
  MutexGuard guard{rctl_dict_lock};
  entry->rcd_flagaction = settings->rcd_flagaction;
  entry->rcd_syslog_level = settings->rcd_syslog_level;
  entry->rcd_strlog_flags = settings->rcd_strlog_flags;
  return 0;
}

// Measures, allocates with no lock held, then copies. If a 12-byte name joins a measured 40, the
// copy reports 52, and the loop frees the buffer and starts again. The caller must free the
// result, whose allocated size is the one returned.
size_t rctl_build_name_buf(char** buffer) {
  for (;;) {
    KmemBuffer<char> names{copy_names(nullptr, 0)};
    const size_t size = names.count();
    if (copy_names(names.get(), size) != size) continue;  // one was registered meanwhile
    *buffer = names.release();
    return size;
  }
}
