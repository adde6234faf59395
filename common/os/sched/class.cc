// Finding scheduling classes by name or id, and loading them.
//
// A slot is free, then allocated (it has a name and a lock), then installed (it has operations). cl_count keeps an
// allocated slot from being freed while class_lock is not held; the reader side of cl_lock keeps the module in.
#include <modules/modctl.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/sched/class.h>

id_t syscid;

namespace {

bool is_free(const sclass_t& slot) { return slot.cl_name[0] == '\0'; }

// On success the caller holds the slot's lock as reader.
int load_and_lock(const char* name, sclass_t* slot) {
  rw_enter(slot->cl_lock, RwMode::reader);
  while (slot->cl_funcs == nullptr) {
    rw_exit(slot->cl_lock);
    const int installs_before = read_once(loaded_classes);
    const bool loaded = modload("sched", name) != -1;
    rw_enter(slot->cl_lock, RwMode::reader);
    if (slot->cl_funcs != nullptr) break;

    // Try again only if it may have been installed and unloaded since. A module that installs nothing would be loaded
    // for ever.
    if (!loaded || read_once(loaded_classes) == installs_before) {
      rw_exit(slot->cl_lock);
      return EINVAL;
    }
  }
  return 0;
}

// Undoes a rise of cl_count. The last to fail at loading a class gives its slot back.
void release_slot(sclass_t* slot, bool load_failed) {
  MutexGuard guard{class_lock};
  if (--slot->cl_count != 0 || !load_failed || slot->cl_funcs != nullptr) return;
  string_free(std::exchange(slot->cl_name, ""));
  rw_destroy(slot->cl_lock);
  kmem_delete(std::exchange(slot->cl_lock, nullptr));
}

}  // namespace

int getcidbyname_locked(const char* name, id_t* cid) {
  ASSERT(mutex_owned(&class_lock));
  if (name[0] == '\0') return EINVAL;
  for (id_t id = 0; id < nclass; id++) {
    if (!strings_equal(sclass[id].cl_name, name)) continue;
    *cid = id;
    return 0;
  }
  return EINVAL;
}

int getcidbyname(const char* name, id_t* cid) {
  MutexGuard guard{class_lock};
  return getcidbyname_locked(name, cid);
}

int alloc_cid(const char* name, id_t* cid) {
  if (name[0] == '\0') return EINVAL;
  if (getcidbyname_locked(name, cid) == 0) return 0;
  for (id_t id = 0; id < nclass; id++) {
    sclass_t& slot = sclass[id];
    if (!is_free(slot) || slot.cl_lock != nullptr) continue;
    slot.cl_lock = kmem_new<krwlock_t>();
    rw_init(slot.cl_lock);
    slot.cl_name = string_dup(name);
    *cid = id;
    return 0;
  }
  return ENOSPC;
}

int scheduler_load(const char* name, sclass_t* slot) {
  if (class_is_built_in(slot)) return 0;
  if (const int error = load_and_lock(name, slot)) return error;
  rw_exit(slot->cl_lock);
  return 0;
}

int getcid(const char* name, id_t* cid) {
  // The name becomes part of a path, and anyone may ask.
  if (strchr(name, '/') != nullptr) return EINVAL;

  MutexGuard guard{class_lock};
  if (const int error = alloc_cid(name, cid)) return error;
  sclass_t* slot = &sclass[*cid];
  slot->cl_count++;
  guard.unlock();

  const int error = scheduler_load(name, slot);
  release_slot(slot, error != 0);
  return error;
}

ClassRef::ClassRef(id_t cid) {
  if (cid < 0 || cid >= nclass) return;
  sclass_t* slot = &sclass[cid];
  {
    MutexGuard guard{class_lock};
    if (is_free(*slot)) return;
    slot->cl_count++;
  }
  if (class_is_built_in(slot) || load_and_lock(slot->cl_name, slot) == 0) {
    slot_ = slot;
  } else {
    release_slot(slot, true);
  }
}

ClassRef::~ClassRef() {
  if (slot_ == nullptr) return;
  if (!class_is_built_in(slot_)) rw_exit(slot_->cl_lock);
  release_slot(slot_, false);
}
