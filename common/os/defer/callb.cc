// The table of callbacks, and the checkpoint handshake of the kernel's daemons.
//
// `ct_lock` guards the table and every record, and is not held while a callback runs. A record stays on its chain for
// as long as an execution runs it or waits to, so that the execution can go on from there.
#include <kplt/kobj.h>
#include <os/defer/callb.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <os/sync/disp_lock.h>
#include <os/time/clock.h>

enum class CallbFlags : uint8_t { none = 0, taken = 0x1, executing = 0x2 };
KIVRA_FLAG_SET(CallbFlags);

struct callb {
  callb* c_next;
  kthread_t* c_thread;
  CallbFlags c_flag;
  CallbClass c_class;
  kcondvar_t c_done_cv;  // an execution has moved on from this record
  int c_visitors;        // executions that are at this record
  callb_func_t c_func;
  void* c_arg;
  char c_name[24];
};
using callb_t = callb;

namespace {

struct callb_table_t {
  kmutex_t ct_lock;
  callb_t* ct_freelist;
  bool ct_busy;  // closed to additions
  kcondvar_t ct_busy_cv;
  int ct_ncallb;  // records ever allocated
  callb_t* ct_first_cb[CALLB_CLASSES];
};

callb_table_t callb_table;
constexpr callb_table_t* ct = &callb_table;
kmutex_t callb_safe_mutex;

callb_t*& first_of(CallbClass cls) { return ct->ct_first_cb[raw(cls)]; }

callb_t* callb_add_common(callb_func_t func, void* arg, CallbClass cls, const char* name, kthread_t* t) {
  MutexGuard guard{ct->ct_lock};
  while (ct->ct_busy) cv_wait(&ct->ct_busy_cv, &ct->ct_lock);

  callb_t* cp = ct->ct_freelist;
  if (cp != nullptr) {
    ct->ct_freelist = cp->c_next;
  } else {
    ct->ct_ncallb++;
    cp = kmem_new<callb_t>();
  }
  cp->c_thread = t;
  cp->c_flag = CallbFlags::taken;
  cp->c_class = cls;
  cp->c_func = func;
  cp->c_arg = arg;
  copy_string(cp->c_name, name, sizeof cp->c_name);
  cp->c_next = std::exchange(first_of(cls), cp);
  return cp;
}

// Runs one callback, unless it is deleted first. Drops the table's lock meanwhile.
bool execute(callb_t* cp, int code) {
  bool succeeded = true;
  cp->c_visitors++;
  while (has(cp->c_flag, CallbFlags::executing) && panicstr == nullptr) cv_wait(&cp->c_done_cv, &ct->ct_lock);
  if (cp->c_flag == CallbFlags::taken) {
    cp->c_flag |= CallbFlags::executing;
    {
      Unlocked unlocked{ct->ct_lock};
      succeeded = cp->c_func(cp->c_arg, code);
    }
    cp->c_flag &= ~CallbFlags::executing;
  }
  cp->c_visitors--;
  cv_broadcast(&cp->c_done_cv);
  return succeeded;
}

// A thread that has called itself safe may still be on its way to sleep.
bool comes_to_rest(kthread_t* t) {
  constexpr int TRIES = 3;
  constexpr clock_t TICKS_BETWEEN = 10;
  for (int tried = 1;; tried++) {
    ThreadLockGuard guard{t};
    if (t->t_state == ThreadState::sleeping || t->t_state == ThreadState::stopped) return true;
    if (tried == TRIES) return false;
    guard.unlock();
    delay(TICKS_BETWEEN);
  }
}

}  // namespace

callb_cpr_t callb_cprinfo_safe = {.cc_lockp = &callb_safe_mutex, .cc_events = CprEvents::always_safe};
int callb_timeout_sec = 90;

// Zeroed, the table works already, and has been used.
void callb_init() { callb_unlock_table(); }

callb_id_t callb_add(callb_func_t func, void* arg, CallbClass cls, const char* name) {
  return callb_add_common(func, arg, cls, name, curthread);
}

callb_id_t callb_add_thread(callb_func_t func, void* arg, CallbClass cls, const char* name, kthread_t* t) {
  return callb_add_common(func, arg, cls, name, t);
}

int callb_delete(callb_id_t id) {
  MutexGuard guard{ct->ct_lock};
  id->c_flag &= ~CallbFlags::taken;
  while (id->c_visitors != 0) cv_wait(&id->c_done_cv, &ct->ct_lock);
  unlink_from_chain<&callb::c_next>(first_of(id->c_class), id);
  id->c_next = std::exchange(ct->ct_freelist, id);
  return 0;
}

const char* callb_execute_class(CallbClass cls, int code) {
  MutexGuard guard{ct->ct_lock};
  for (callb_t& callback : chain<&callb::c_next>(first_of(cls))) {
    if (!execute(&callback, code)) return callback.c_name;
  }
  return nullptr;
}

void callb_lock_table() {
  MutexGuard guard{ct->ct_lock};
  ct->ct_busy = true;
}

void callb_unlock_table() {
  MutexGuard guard{ct->ct_lock};
  ct->ct_busy = false;
  cv_broadcast(&ct->ct_busy_cv);
}

bool callb_is_stopped(kthread_t* t, const char** name) {
  MutexGuard guard{ct->ct_lock};
  for (callb_t& callback : chain<&callb::c_next>(first_of(CallbClass::daemon))) {
    if (callback.c_thread != t) continue;
    *name = callback.c_name;
    const auto* cp = static_cast<callb_cpr_t*>(callback.c_arg);
    MutexGuard handshake{*cp->cc_lockp};
    return has(cp->cc_events, CprEvents::safe) ? comes_to_rest(t) : has(cp->cc_events, CprEvents::always_safe);
  }
  size_t offset;
  const char* symbol = kobj_getsymname(reinterpret_cast<uintptr_t>(t->t_startpc), &offset);
  *name = symbol != nullptr ? symbol : "*unknown*";
  return false;
}

// ---- The checkpoint's side of the handshake

bool callb_generic_cpr(void* arg, int code) {
  auto* cp = static_cast<callb_cpr_t*>(arg);
  MutexGuard guard{*cp->cc_lockp};
  if (code == CALLB_CHECKPOINT) {
    cp->cc_events |= CprEvents::started;
    while (!has(cp->cc_events, CprEvents::safe)) {
      const clock_t deadline = ticks_from_now(callb_timeout_sec * hz);
      if (cv_timedwait(&cp->cc_callb_cv, cp->cc_lockp, deadline) == CV_TIMED_OUT) return false;
    }
  } else if (code == CALLB_RESUME) {
    cp->cc_events &= ~CprEvents::started;
    cv_signal(&cp->cc_stop_cv);
  }
  return true;
}

bool callb_generic_cpr_safe(void*, int) { return true; }

// ---- The daemon's side

void callb_cpr_init(callb_cpr_t* cp, kmutex_t* lock, const char* name, callb_func_t func) {
  *cp = {.cc_lockp = lock};
  cp->cc_id = callb_add(func, cp, CallbClass::daemon, name);
}

void callb_cpr_safe_begin(callb_cpr_t* cp) {
  cp->cc_events |= CprEvents::safe;
  if (has(cp->cc_events, CprEvents::started)) cv_signal(&cp->cc_callb_cv);
}

void callb_cpr_safe_end(callb_cpr_t* cp) {
  while (has(cp->cc_events, CprEvents::started)) cv_wait(&cp->cc_stop_cv, cp->cc_lockp);
  cp->cc_events &= ~CprEvents::safe;
}

void callb_cpr_wait(callb_cpr_t* cp, kcondvar_t* cvp) {
  callb_cpr_safe_begin(cp);
  cv_wait(cvp, cp->cc_lockp);
  callb_cpr_safe_end(cp);
}

void callb_cpr_exit(callb_cpr_t* cp) {
  callb_cpr_safe_begin(cp);
  mutex_exit(cp->cc_lockp);
  callb_delete(cp->cc_id);
}
