// Soft calls, from a fixed pool because those who ask for them cannot allocate.
//
// `softcall_lock` spins at the highest level, and is not held while a function runs.
#include <kplt/interrupt.h>
#include <os/defer/softcall.h>
#include <os/guards.h>
#include <os/ranges.h>

namespace {

struct SoftCall {
  void (*sc_func)(void*);
  void* sc_arg;
  SoftCall* sc_next;
};

kmutex_t softcall_lock = spin_mutex(MAX_LEVEL);
SoftCall softcalls[200];
SoftCall* softhead;  // pending, oldest first
SoftCall* softtail;
SoftCall* softfree;

}  // namespace

void softcall_init() {
  for (SoftCall& call : softcalls) call.sc_next = std::exchange(softfree, &call);
}

void softcall(void (*func)(void*), void* arg) {
  MutexGuard guard{softcall_lock};
  for (const SoftCall& pending : chain<&SoftCall::sc_next>(softhead)) {
    if (pending.sc_func == func && pending.sc_arg == arg) return;
  }
  if (softfree == nullptr) panic("too many softcalls");
  SoftCall* call = std::exchange(softfree, softfree->sc_next);
  *call = {func, arg, nullptr};

  const bool was_idle = softhead == nullptr;
  (was_idle ? softhead : softtail->sc_next) = call;
  softtail = call;
  guard.unlock();
  if (was_idle) siron();
}

void softint() {
  MutexGuard guard{softcall_lock};
  while (SoftCall* entry = softhead) {
    const SoftCall call = *entry;
    softhead = std::exchange(entry->sc_next, softfree);
    softfree = entry;
    Unlocked unlocked{softcall_lock};
    call.sc_func(call.sc_arg);
  }
}
