// The switch of program loaders: finding one by a file's magic number, and loading its module on first use.
//
// A slot, once named, keeps its name and magic for ever, so searches take no lock; execsw_lock guards the naming.

#include <kplt/atomic.h>
#include <modules/modctl.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/proc/exec.h>

#include <span>

kmutex_t execsw_lock;

namespace {

enum class MagicAt { start, own_offset };

execsw_t* find_loader(const char* bytes, MagicAt place) {
  for (execsw_t& loader : std::span(execsw, nexectype)) {
    const char* magic = place == MagicAt::own_offset ? bytes + loader.exec_magoff : bytes;
    if (loader.exec_maglen != 0 && memcmp(magic, loader.exec_magic, loader.exec_maglen) == 0) {
      return &loader;
    }
  }
  return nullptr;
}

execsw_t* held(execsw_t* loader) { return loader != nullptr && hold_execsw(loader) == 0 ? loader : nullptr; }

}  // namespace

execsw_t* allocate_execsw(const char* name, const char* magic, size_t magic_size) {
  ASSERT(magic_size != 0 && magic_size <= EXEC_HEADER_SIZE);
  MutexGuard guard{execsw_lock};
  for (int i = 0; i < nexectype; i++) {
    if (execswnames[i] != nullptr) continue;
    execswnames[i] = string_dup(name);
    execsw[i].exec_magic = static_cast<char*>(memcpy(kmem_new_array<char>(magic_size), magic, magic_size));
    membar_producer();  // the length is what shows the slot to searches
    execsw[i].exec_maglen = magic_size;
    return &execsw[i];
  }
  return nullptr;
}

execsw_t* findexecsw(const char* magic) { return find_loader(magic, MagicAt::start); }

execsw_t* findexec_by_hdr(const char* header) { return held(find_loader(header, MagicAt::own_offset)); }

execsw_t* findexec_by_magic(const char* magic) { return held(findexecsw(magic)); }

int hold_execsw(execsw_t* loader) {
  // The module may be unloaded again before the lock is retaken, hence the loop.
  for (;;) {
    rw_enter(loader->exec_lock, RwMode::reader);  // the caller's to release
    if (loader->exec_func != nullptr) return 0;
    rw_exit(loader->exec_lock);
    if (modload("exec", execswnames[loader - execsw]) == -1) return -1;
  }
}

int noexec(vnode*, execa*, uarg_t* args, intpdata*, int, long*, bool, const char*, cred*) {
  cmn_err(Severity::warning, "missing exec capability for %s", args->pathname);
  return ENOEXEC;
}
