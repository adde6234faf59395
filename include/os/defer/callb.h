// Callbacks that are run, a class at a time, at system-wide events; and the handshake by which a checkpoint learns
// that the kernel's daemons are quiet.
#pragma once

#include <os/sync/condvar.h>

struct _kthread;
struct callb;
using callb_id_t = callb*;

enum class CallbClass : uint8_t {
  daemon = 0,
  callout = 2,
  panic = 5,
  power_tasks = 7,
  power = 9,
  halt = 10,
  before_unmount = 13,
};
constexpr size_t CALLB_CLASSES = 14;

// The codes that a checkpoint passes; other events pass their own.
constexpr int CALLB_CHECKPOINT = 0;
constexpr int CALLB_RESUME = 1;

enum class CprEvents : uint8_t { none = 0, started = 0x1, safe = 0x2, always_safe = 0x4 };
KIVRA_FLAG_SET(CprEvents);

// A daemon's side of the handshake, guarded by the mutex that it waits with.
struct callb_cpr {
  kmutex_t* cc_lockp;
  CprEvents cc_events;
  callb_id_t cc_id;
  kcondvar_t cc_callb_cv;  // the checkpoint waits here for the daemon to be safe
  kcondvar_t cc_stop_cv;   // the daemon waits here for the checkpoint to end
};
using callb_cpr_t = callb_cpr;

extern "C" {

using callb_func_t = bool (*)(void* arg, int code);  // false fails the event

extern callb_cpr_t callb_cprinfo_safe;  // for threads that are always safe to stop
extern int callb_timeout_sec;

void callb_init();
callb_id_t callb_add(callb_func_t func, void* arg, CallbClass cls, const char* name);
callb_id_t callb_add_thread(callb_func_t func, void* arg, CallbClass cls, const char* name, _kthread* t);
int callb_delete(callb_id_t id);
const char* callb_execute_class(CallbClass cls, int code);  // the name of the callback that failed, or null
void callb_lock_table();
void callb_unlock_table();
bool callb_generic_cpr(void* arg, int code);
bool callb_generic_cpr_safe(void* arg, int code);
bool callb_is_stopped(_kthread* t, const char** name);

// A daemon registers once, and brackets each idle wait, with `lock` held, with safe_begin and safe_end.
void callb_cpr_init(callb_cpr_t* cp, kmutex_t* lock, const char* name, callb_func_t func = callb_generic_cpr);
void callb_cpr_safe_begin(callb_cpr_t* cp);
void callb_cpr_safe_end(callb_cpr_t* cp);               // waits while a checkpoint is in progress
void callb_cpr_wait(callb_cpr_t* cp, kcondvar_t* cvp);  // cv_wait on `lock`, so bracketed
void callb_cpr_exit(callb_cpr_t* cp);                   // called with `lock` held; releases it and unregisters

}  // extern "C"
