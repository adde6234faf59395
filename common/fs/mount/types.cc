// The switch of file-system types. A type's module is loaded when the type is first asked for.
//
// vfssw_lock guards the table. Loading a module installs into it, so the lock is dropped around every load. An entry
// keeps its name for good.
#include <modules/modctl.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <vm/swap.h>

#include "local.h"

namespace {

// A module that loads without installing its type is given up on after so many tries.
constexpr int LOAD_ATTEMPTS = 3;

template <typename... Arguments>
int vfsstray(Arguments...) {
  panic("stray vfs operation");
}

template <typename... Arguments>
int vfs_EIO(Arguments...) {
  return EIO;
}

enum class Answer { stray, io_error };

// Fills any slot of a table with `vfsstray` or `vfs_EIO`, made for that slot's arguments.
template <Answer answer>
struct EverySlot {
  template <typename... Arguments>
  using Operation = int (*)(Arguments...);

  template <typename... Arguments>
  constexpr operator Operation<Arguments...>() const {
    if constexpr (answer == Answer::stray) {
      return vfsstray<Arguments...>;
    } else {
      return vfs_EIO<Arguments...>;
    }
  }
};

// A table in which every operation gives the same answer, and freeing does nothing.
template <Answer answer>
constexpr vfsops answering_all() {
  constexpr EverySlot<answer> every;
  return {.vfs_mount = every,
          .vfs_unmount = every,
          .vfs_root = every,
          .vfs_statvfs = every,
          .vfs_sync = every,
          .vfs_vget = every,
          .vfs_mountroot = every,
          .vfs_reserved = every,
          .vfs_freevfs = nullptr};
}

}  // namespace

constinit const vfsops vfs_strayops = answering_all<Answer::stray>();
constinit const vfsops EIO_vfsops = answering_all<Answer::io_error>();
vfs_t EIO_vfs;

// Programs may ask for a type by its index, so the well-known ones keep their places.
constinit vfssw_t vfssw[31] = {
    {.vsw_name = "BADVFS", .vsw_vfsops = &vfs_strayops},
    {"specfs"},
    {"ufs"},
    {"fifofs"},
    {"namefs"},
    {"proc"},
    {},
    {"nfs"},
    {},
    {"hsfs"},
    {"lofs"},
    {"tmpfs"},
    {"fd"},
    {"pcfs"},
    {"swapfs", swapinit},
    {"mntfs"},
};
const int nfstype = count_of(vfssw);
krwlock_t vfssw_lock;

namespace {

bool is_free(const vfssw_t& type) { return type.vsw_name[0] == '\0'; }

// vfssw_lock is held.
template <typename Match>
vfssw_t* find_type(Match matches) {
  for (int index = 1; index < nfstype; index++) {
    if (matches(vfssw[index])) return &vfssw[index];
  }
  return nullptr;
}

vfssw_t* referenced(vfssw_t* type) {
  if (type != nullptr) vfs_refvfssw(type);
  return type;
}

vfssw_t* load_type(const char* name) {
  Held<vfssw_t> type;
  for (int attempt = 0;; attempt++) {
    {
      ReadGuard guard{vfssw_lock};
      if (!type) type.reset(vfs_getvfsswbyname(name));
      if (type && type->vsw_vfsops != nullptr) return type.hand_over();
    }
    if (attempt == LOAD_ATTEMPTS || modload("fs", vfs_to_modname(name)) == -1) return nullptr;
  }
}

// Before there is a root, a module is only read in; whoever needs it installs it later.
vfssw_t* reserve_type(const char* name) {
  WriteGuard guard{vfssw_lock};
  vfssw_t* type = vfs_getvfsswbyname(name);
  if (type == nullptr) type = allocate_vfssw(name);
  const bool needs_module = type != nullptr && type->vsw_vfsops == nullptr;
  guard.unlock();
  if (needs_module) modloadonly("fs", vfs_to_modname(name));
  return type;
}

}  // namespace

void vfs_refvfssw(vfssw_t* type) {
  MutexGuard guard{type->vsw_lock};
  type->vsw_count++;
}

void vfs_unrefvfssw(vfssw_t* type) {
  MutexGuard guard{type->vsw_lock};
  ASSERT(type->vsw_count != 0);
  type->vsw_count--;
}

const char* vfs_to_modname(const char* name) {
  if (strings_equal(name, "proc")) return "procfs";
  if (strings_equal(name, "fd")) return "fdfs";
  return strncmp(name, "nfs", 3) == 0 ? "nfs" : name;
}

vfssw_t* vfs_getvfsswbyname(const char* name) {
  if (name == nullptr || name[0] == '\0') return nullptr;
  return referenced(find_type([=](const vfssw_t& type) { return strings_equal(type.vsw_name, name); }));
}

vfssw_t* vfs_getvfsswbyvfsops(const vfsops* ops) {
  ReadGuard guard{vfssw_lock};
  return referenced(find_type([=](const vfssw_t& type) { return !is_free(type) && type.vsw_vfsops == ops; }));
}

vfssw_t* allocate_vfssw(const char* name) {
  vfssw_t* const type = name[0] != '\0' ? find_type(is_free) : nullptr;
  if (type != nullptr) type->vsw_name = string_dup(name);
  return referenced(type);
}

vfssw_t* vfs_getvfssw(const char* name) {
  // The name comes from any user, and must not lead the loader out of the directory of file systems.
  if (name == nullptr || name[0] == '\0' || strchr(name, '/') != nullptr) return nullptr;
  return rootdir != nullptr ? load_type(name) : reserve_type(name);
}

void vfs_sync_types(SyncFlags flags, cred* cr) {
  for (int index = 1; index < nfstype; index++) {
    ReadGuard guard{vfssw_lock};
    const vfsops* const ops = vfssw[index].vsw_vfsops;
    if (ops == nullptr) continue;
    const auto type = Held<vfssw_t>::share(&vfssw[index]);
    guard.unlock();
    ops->vfs_sync(nullptr, flags, cr);
  }
}

void vfsinit() {
  vfs_locks_init();
  vfs_construct(&EIO_vfs, &EIO_vfsops);
  EIO_vfs.vfs_flag = VfsFlags::unmounted;

  for (int index = 1; index < nfstype; index++) {
    ReadGuard guard{vfssw_lock};
    vfssw_t& type = vfssw[index];
    const bool built_in =
        type.vsw_init != nullptr && mod_find_by_filename("fs", vfs_to_modname(type.vsw_name)) == nullptr;
    if (built_in) type.vsw_init(&type, index);
  }
}
