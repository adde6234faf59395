// The slow paths of spin locks, and the locks behind the atomic operations.
#include <kplt/atomic.h>

lock_t atomic_locks[ATOMIC_LOCKS];

namespace {

// False if a panic has made waiting pointless.
bool await_release(const lock_t* lock) {
  while (lock_held(lock)) {
    if (panicstr != nullptr) return false;
  }
  return true;
}

}  // namespace

void lock_set_contended(lock_t* lock) {
  while (await_release(lock) && !lock_try(lock)) continue;
}

void lock_set_spl_contended(lock_t* lock, int level, int old_level) {
  bool worth_trying;
  do {
    splx(old_level);
    worth_trying = await_release(lock);
    splr(level);
  } while (worth_trying && !lock_try(lock));
}
