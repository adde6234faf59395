// Hooks through which a driver may gather lock statistics. They do nothing until it replaces them and asks for events.
#pragma once

#include <os/types.h>

enum class LockEvent : uint32_t {
  thread_lock_spin = 3,
  writer_waits_for_writer = 4,
  writer_waits_for_readers = 5,
  reader_waits_for_writer = 6,
  reader_waits_for_waiter = 7,
  writer_holds = 34,
  reader_holds = 35,
  profile = 56,
};
constexpr size_t LOCKSTAT_EVENTS = 64;

// Which hooks an event calls.
enum class LockProbes : uint8_t { none = 0, enter = 0x1, exit = 0x2, record = 0x4 };
KIVRA_FLAG_SET(LockProbes);

struct _kthread;

using LockEnterHook = void(const void* lock, const void* caller, _kthread* owner);
using LockExitHook = void(const void* lock, const void* caller, LockEvent event, uintptr_t count, _kthread* owner);
using LockRecordHook = void(const void* lock, const void* caller, LockEvent event, uintptr_t count, hrtime_t duration);

extern "C" {

extern LockProbes lockstat_event[LOCKSTAT_EVENTS];
extern LockEnterHook* lockstat_enter_op;
extern LockExitHook* lockstat_exit_op;
extern LockRecordHook* lockstat_record_op;
LockEnterHook lockstat_enter_nop;
LockExitHook lockstat_exit_nop;
LockRecordHook lockstat_record_nop;

// Call the hooks with the thread's `t_lockstat` raised.
void lockstat_enter(const void* lock, const void* caller);
void lockstat_exit(const void* lock, const void* caller, LockEvent event, uintptr_t count);
void lockstat_record(const void* lock, const void* caller, LockEvent event, uintptr_t count, hrtime_t duration);

int lockstat_depth();
int lockstat_active_threads();
void lockstat_interrupt_on(hrtime_t interval);
void lockstat_interrupt_off();

}  // extern "C"

inline bool lockstat_wants(LockEvent event, LockProbes probe) {
  return has(lockstat_event[static_cast<size_t>(event)], probe);
}
