// Callouts.
//
// There are two kinds of table, real-time and normal, and one of each for every processor. A table hashes its callouts
// twice: by id, for untimeout, and by the tick on which they are due. `ct_lock` guards a table and its callouts, and is
// dropped around each function, so several threads may be running one table's callouts.
//
// An id says where to look:   31 running | 30 long-term | 29 always 1 | 28-4 a counter | 3-0 the table
// Long-term callouts have a counter of their own, so that the short ones' cannot come round to them.
#include <kplt/dispatch.h>
#include <os/defer/callb.h>
#include <os/defer/callout.h>
#include <os/defer/softcall.h>
#include <os/defer/taskq.h>
#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <os/time/clock.h>

int cpr_stop_callout;

namespace {

constexpr int TABLES_PER_KIND = 8;
constexpr int REALTIME_TABLES = 0;
constexpr int NORMAL_TABLES = TABLES_PER_KIND;
constexpr size_t BUCKETS = 512;
constexpr clock_t LONG_TERM_TICKS = 16384;

constexpr callout_id_t ID_TABLE = 0xf;
constexpr callout_id_t ID_STEP = 0x10;
constexpr callout_id_t ID_VALID = 0x20000000;
constexpr callout_id_t ID_LONG_TERM = 0x40000000;
constexpr callout_id_t ID_RUNNING = INT32_MIN;

struct callout_t {
  callout_t* c_idnext;  // also the free list
  callout_t* c_idprev;
  callout_t* c_lbnext;
  callout_t* c_lbprev;
  callout_id_t c_xid;
  clock_t c_runtime;
  callout_func_t c_func;
  void* c_arg;
  kthread_t* c_executor;
  kcondvar_t c_done;
};

// A hash of doubly linked chains.
template <callout_t* callout_t::*Next, callout_t* callout_t::*Prev>
struct CalloutHash {
  callout_t* heads[BUCKETS];

  auto bucket(uint32_t key) { return chain<Next>(heads[key % BUCKETS]); }

  void insert(uint32_t key, callout_t* cp) {
    cp->*Prev = nullptr;
    cp->*Next = std::exchange(heads[key % BUCKETS], cp);
    if (cp->*Next != nullptr) cp->*Next->*Prev = cp;
  }

  // Leaves the record's own links as they were.
  void remove(uint32_t key, callout_t* cp) {
    if (cp->*Next != nullptr) cp->*Next->*Prev = cp->*Prev;
    (cp->*Prev != nullptr ? cp->*Prev->*Next : heads[key % BUCKETS]) = cp->*Next;
  }
};

struct callout_table_t {
  kmutex_t ct_lock;
  callout_t* ct_freelist;  // records are never freed, so a waiter may keep a pointer to one
  clock_t ct_curtime;      // lbolt at the last tick
  clock_t ct_runtime;      // the first tick whose callouts have not all been started
  taskq_t* ct_taskq;       // null for a real-time table
  callout_id_t ct_short_id;
  callout_id_t ct_long_id;
  CalloutHash<&callout_t::c_idnext, &callout_t::c_idprev> ct_idhash;
  CalloutHash<&callout_t::c_lbnext, &callout_t::c_lbprev> ct_lbhash;
};

callout_table_t* callout_table[2 * TABLES_PER_KIND];
int callout_fanout;  // distinct tables of each kind
int ncallout;

constexpr uint32_t id_key(callout_id_t id) { return static_cast<uint32_t>(id) / ID_STEP; }

// Callers cannot fail and may not sleep; so when one size class is exhausted, try the larger ones before giving up.
callout_t* callout_alloc(callout_table_t* ct) {
  constexpr size_t LARGEST_TRIED = 999;
  Unlocked unlocked{ct->ct_lock};
  ncallout++;
  for (size_t size = sizeof(callout_t); size <= LARGEST_TRIED; size++) {
    if (void* memory = kmem_zalloc(size, AllocFlags::no_sleep)) return static_cast<callout_t*>(memory);
  }
  return kmem_new<callout_t>(AllocFlags::no_sleep | AllocFlags::must_succeed);
}

void retire(callout_table_t* ct, callout_t* cp) {
  ct->ct_idhash.remove(id_key(cp->c_xid), cp);
  ct->ct_lbhash.remove(cp->c_runtime, cp);
  cp->c_xid = 0;
  cp->c_idnext = std::exchange(ct->ct_freelist, cp);
}

timeout_id_t timeout_common(callout_func_t func, void* arg, clock_t ticks, int kind) {
  callout_table_t* ct = callout_table[kind + curcpu()->cpu_seqid % TABLES_PER_KIND];
  MutexGuard guard{ct->ct_lock};
  callout_t* cp =
      ct->ct_freelist != nullptr ? std::exchange(ct->ct_freelist, ct->ct_freelist->c_idnext) : callout_alloc(ct);

  callout_id_t& counter = ticks > LONG_TERM_TICKS ? ct->ct_long_id : ct->ct_short_id;
  counter = (counter - ID_STEP) | ID_VALID;
  cp->c_xid = counter;
  cp->c_func = func;
  cp->c_arg = arg;
  cp->c_runtime = ticks_from_now(max(ticks, 1));
  ct->ct_idhash.insert(id_key(cp->c_xid), cp);
  ct->ct_lbhash.insert(cp->c_runtime, cp);
  return cp->c_xid;
}

bool is_waiting_for(const callout_t& callout, clock_t tick) {
  return callout.c_runtime == tick && (callout.c_xid & ID_RUNNING) == 0;
}

bool is_behind(const callout_table_t* ct) { return ticks_between(ct->ct_runtime, ct->ct_curtime) >= 0; }

void run(callout_table_t* ct, callout_t* cp) {
  cp->c_executor = curthread;
  cp->c_xid |= ID_RUNNING;
  {
    Unlocked unlocked{ct->ct_lock};
    cp->c_func(cp->c_arg);
  }
  retire(ct, cp);
  cv_broadcast(&cp->c_done);
}

void callout_execute(void* table) {
  auto* ct = static_cast<callout_table_t*>(table);
  MutexGuard guard{ct->ct_lock};
  while (is_behind(ct)) {
    const clock_t tick = ct->ct_runtime;
    // A callout stays on its chain while it runs, so its link is good afterwards; and nothing new is due on this tick.
    for (callout_t& callout : ct->ct_lbhash.bucket(tick)) {
      if (is_waiting_for(callout, tick)) run(ct, &callout);
    }
    if (ct->ct_runtime == tick) ct->ct_runtime = ticks_after(tick, 1);
  }
}

// Passes over the ticks that have nothing to run, and tells whether it came to one that has.
bool has_work(callout_table_t* ct) {
  MutexGuard guard{ct->ct_lock};
  for (ct->ct_curtime = lbolt; is_behind(ct); ct->ct_runtime = ticks_after(ct->ct_runtime, 1)) {
    for (const callout_t& callout : ct->ct_lbhash.bucket(ct->ct_runtime)) {
      if (is_waiting_for(callout, ct->ct_runtime)) return true;
    }
  }
  return false;
}

// If the dispatch fails, the next tick finds the same work.
void callout_schedule_1(callout_table_t* ct) {
  if (!has_work(ct)) return;
  if (ct->ct_taskq == nullptr) return softcall(callout_execute, ct);
  taskq_dispatch(ct->ct_taskq, callout_execute, ct, TaskFlags::no_sleep);
}

bool callout_cpr_callb(void*, int code) {
  cpr_stop_callout = code == CALLB_CHECKPOINT;
  return true;
}

callout_table_t* create_table(int index) {
  auto* ct = kmem_new<callout_table_t>();
  ct->ct_short_id = index | ID_VALID;
  ct->ct_long_id = index | ID_VALID | ID_LONG_TERM;
  ct->ct_curtime = ct->ct_runtime = lbolt;
  if (index >= NORMAL_TABLES) {
    ct->ct_taskq =
        taskq_create("callout_taskq", 2, maxclsyspri, 4, 4, TaskqFlags::prepopulate | TaskqFlags::checkpoint_safe);
    VERIFY(ct->ct_taskq != nullptr);
  }
  return ct;
}

}  // namespace

void callout_init() {
  const int fanout = min(max_ncpus, TABLES_PER_KIND);
  for (const int kind : {REALTIME_TABLES, NORMAL_TABLES}) {
    for (int i = kind; i < kind + TABLES_PER_KIND; i++) {
      callout_table[i] = i < kind + fanout ? create_table(i) : callout_table[i - fanout];
    }
  }
  callout_fanout = fanout;
  callb_add(callout_cpr_callb, nullptr, CallbClass::callout, "callout");
}

timeout_id_t timeout(callout_func_t func, void* arg, clock_t ticks) {
  return timeout_common(func, arg, ticks, NORMAL_TABLES);
}

timeout_id_t realtime_timeout(callout_func_t func, void* arg, clock_t ticks) {
  return timeout_common(func, arg, ticks, REALTIME_TABLES);
}

clock_t untimeout(timeout_id_t id) {
  if (id == 0) return -1;
  if ((id & (ID_RUNNING | ID_VALID)) != ID_VALID) panic("untimeout: impossible timeout id %lx", id);

  callout_table_t* ct = callout_table[id & ID_TABLE];
  MutexGuard guard{ct->ct_lock};
  for (callout_t& callout : ct->ct_idhash.bucket(id_key(id))) {
    if (callout.c_xid == id) {
      retire(ct, &callout);
      return max(ticks_until(callout.c_runtime), 0);
    }
    if (callout.c_xid != (id | ID_RUNNING)) continue;
    // A function may cancel itself; and in a panic its thread has been stopped.
    while (callout.c_xid == (id | ID_RUNNING) && callout.c_executor != curthread && panicstr == nullptr) {
      cv_wait(&callout.c_done, &ct->ct_lock);
    }
    break;
  }
  return -1;
}

void callout_schedule() {
  if (cpr_stop_callout != 0) return;
  for (const int kind : {REALTIME_TABLES, NORMAL_TABLES}) {
    for (int i = 0; i < callout_fanout; i++) callout_schedule_1(callout_table[kind + i]);
  }
}
