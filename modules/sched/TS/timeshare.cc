// The time-sharing class, in which user programs run.
//
// A thread has a level from 0 to 59. Using up a time slice lowers it; sleeping, or waiting a second for a processor,
// raises it. Low levels get long slices, high ones short. The thread's priority is its level shifted by the user's own
// setting, except that a thread which sleeps holding kernel resources borrows a kernel priority until it leaves.
//
// The thread lock guards a Member; the process lock too guards the user's settings. members_lock guards the list.
#include <kplt/dispatch.h>
#include <modules/linkage.h>
#include <os/guards.h>
#include <os/lib/list.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/sched/class.h>
#include <os/sched/schedctl.h>
#include <os/thread/lifecycle.h>
#include <os/time/clock.h>
#include <vm/pageout.h>

namespace {

constexpr int TOP_LEVEL = LOWEST_SYSTEM_PRIORITY - 1;
constexpr int LEVELS = TOP_LEVEL + 1;
constexpr int FIRST_LEVEL = 29;
constexpr int LEVEL_STEP = 10;
constexpr pri_t MAX_USER_PRIORITY = 60;
constexpr int PRIORITIES_PER_NICE = MAX_USER_PRIORITY / NICE_RANGE;
constexpr int GRACE_TICKS = 2;              // how far an LWP that asked not to be preempted may overrun its slice
constexpr int MIN_RESIDENT_TICKS = 2 * hz;  // between being swapped in and being swapped out again

struct Member {
  list_node_t link;
  kthread_t* thread;
  timeshare_parms user;
  int level;
  int ticks_left;
  bool borrowing;  // runs at a kernel priority
  bool turn_over;  // goes behind the others of its priority when preempted
};

id_t timeshare_cid;
kmutex_t members_lock;
list_t members;
bool ageing_started;

extern classfuncs_t timeshare_funcs;

Member& member_of(const kthread_t* t) { return *static_cast<Member*>(t->t_cldata); }

void start_slice(Member& m, int level) {
  constexpr int SLICE_MSEC[] = {200, 160, 120, 80, 40, 20};
  m.level = level;
  m.ticks_left = SLICE_MSEC[level / LEVEL_STEP] / msec_per_tick;
}

void demote(Member& m) { start_slice(m, max(m.level - LEVEL_STEP, 0)); }

// Into the top ten levels, keeping the order of threads that were far apart.
void promote(Member& m) { start_slice(m, max(m.level, LEVELS - LEVEL_STEP + m.level * LEVEL_STEP / LEVELS)); }

pri_t own_priority(const Member& m) { return static_cast<pri_t>(clamp(m.level + m.user.priority, 0, TOP_LEVEL)); }

int nice_of(const Member& m) { return min(-m.user.priority / PRIORITIES_PER_NICE, NICE_RANGE - 1); }

// Gives a thread, in any state, the priority that it is due.
void apply_priority(kthread_t* t) {
  const Member& m = member_of(t);
  if (m.borrowing) return;
  if (t->t_pri != own_priority(m)) thread_change_pri(t, own_priority(m), false);
  if (t->t_state == ThreadState::on_processor && dispatch_priority(t) < t->t_disp_queue->disp_maxrunpri) {
    cpu_surrender(t);
  }
}

// For the current thread, on its way off the processor.
void borrow_if_needed(kthread_t* t) {
  Member& m = member_of(t);
  m.borrowing = t->t_kpri_req != 0;
  t->t_pri = m.borrowing ? LOWEST_SYSTEM_PRIORITY : own_priority(m);
  if (!m.borrowing) return;
  t->_tu._t_trapret = 1;
  aston(t);
}

bool defers_preemption(const kthread_t* t) {
  return schedctl_has_slot(t) && schedctl_get_nopreempt(t) && member_of(t).ticks_left > -GRACE_TICKS;
}

// Once a second: no thread starves.
void age_waiting_threads(void*) {
  MutexGuard guard{members_lock};
  for (Member& m : list_of<Member>(&members)) {
    kthread_t* t = m.thread;
    if (read_once(t->t_state) != ThreadState::runnable) continue;
    ThreadLockGuard locked{t};
    if (t->t_cldata != &m || t->t_state != ThreadState::runnable || ticks_since(t->t_disp_time) < hz) continue;
    promote(m);
    apply_priority(t);
  }
  timeout(age_waiting_threads, nullptr, hz);
}

void enrol(Member& m, kthread_t* t) {
  m.thread = t;
  MutexGuard guard{members_lock};
  list_insert_tail(&members, &m);
  if (!std::exchange(ageing_started, true)) timeout(age_waiting_threads, nullptr, hz);
}

// Merges a request into the current settings. Anyone may lower the limit, and move the priority below it.
int merge_settings(timeshare_parms& current, const timeshare_parms& request, const cred_t* requester) {
  const pri_t limit = request.limit == TIMESHARE_UNCHANGED ? current.limit : request.limit;
  const pri_t priority = request.priority == TIMESHARE_UNCHANGED ? current.priority : request.priority;
  if (limit > current.limit && requester != nullptr && !suser(requester)) return EPERM;
  current = {limit, min(priority, limit)};
  return 0;
}

int change_settings(kthread_t* t, const timeshare_parms& request, const cred_t* requester) {
  Member& m = member_of(t);
  timeshare_parms settings = m.user;
  if (const int error = merge_settings(settings, request, requester)) return error;
  ThreadLockGuard guard{t};
  m.user = settings;
  apply_priority(t);
  return 0;
}

// Operations on the class.

// There is nothing to administer.
int ts_admin(UserPtr<void>, cred_t* requester) { return suser(requester) ? ENOSYS : EPERM; }

int ts_getclinfo(void* info) {
  *static_cast<timeshare_info*>(info) = {MAX_USER_PRIORITY};
  return 0;
}

constexpr bool in_user_range(int64_t priority) {
  return priority >= -MAX_USER_PRIORITY && priority <= MAX_USER_PRIORITY;
}

int ts_parmsin(void* parms, const class_parties*) {
  const auto& request = *static_cast<const timeshare_parms*>(parms);
  const auto valid = [](pri_t value) { return value == TIMESHARE_UNCHANGED || in_user_range(value); };
  return valid(request.limit) && valid(request.priority) ? 0 : EINVAL;
}

int ts_parmsout(void*, const class_parties*, pc_vaparms_t*) { return 0; }

// Calls visit(setting, value) for each key; a key may come only once.
template <typename Visit>
int for_each_key(void* parms, const pc_vaparms_t* keyed, Visit visit) {
  if (keyed->pc_vaparmscnt > MAX_KEYED_PARAMETERS) return EINVAL;
  auto& settings = *static_cast<timeshare_parms*>(parms);
  uint32_t seen = 0;
  for (uint32_t i = 0; i < keyed->pc_vaparmscnt; i++) {
    const auto [key, value] = keyed->pc_parms[i];
    if ((key != KEY_TIMESHARE_LIMIT && key != KEY_TIMESHARE_PRIORITY) || (seen & 1u << key) != 0) return EINVAL;
    seen |= 1u << key;
    if (const int error = visit(key == KEY_TIMESHARE_LIMIT ? settings.limit : settings.priority, value)) return error;
  }
  return 0;
}

int ts_vaparmsin(void* parms, const class_parties*, pc_vaparms_t* keyed) {
  *static_cast<timeshare_parms*>(parms) = {TIMESHARE_UNCHANGED, TIMESHARE_UNCHANGED};
  return for_each_key(parms, keyed, [](pri_t& setting, uint64_t value) {
    setting = static_cast<pri_t>(value);
    return in_user_range(static_cast<int32_t>(value)) ? 0 : EINVAL;
  });
}

int ts_vaparmsout(void* parms, pc_vaparms_t* keyed) {
  return for_each_key(parms, keyed, [](pri_t setting, uint64_t address) {
    return UserPtr<pri_t>{static_cast<uintptr_t>(address)}.write(setting);
  });
}

int ts_getclpri(pcpri_t* range) {
  range->pc_clpmax = TOP_LEVEL;
  range->pc_clpmin = 0;
  return 0;
}

int ts_alloc(void** data, AllocFlags flags) {
  *data = kmem_new<Member>(flags);
  return *data != nullptr ? 0 : ENOMEM;
}

void ts_free(void* data) {
  auto* m = static_cast<Member*>(data);
  if (m->thread != nullptr) {
    MutexGuard guard{members_lock};
    list_remove(&members, m);
  }
  kmem_delete(m);
}

// Operations on a thread.

int ts_enterclass(kthread_t* t, id_t, void* parms, cred_t* requester, void* data) {
  Member& m = *static_cast<Member*>(data);
  if (parms != nullptr) {
    const auto& request = *static_cast<const timeshare_parms*>(parms);
    if (const int error = merge_settings(m.user, request, requester)) return error;
  }
  start_slice(m, FIRST_LEVEL);
  enrol(m, t);

  ThreadLockGuard guard{t};
  t->t_cid = timeshare_cid;
  t->t_clfuncs = &timeshare_funcs.thread;
  t->t_cldata = &m;
  apply_priority(t);
  return 0;
}

int ts_canexit(kthread_t*, cred_t*) { return 0; }

int ts_fork(kthread_t* t, kthread_t* child, void* data) {
  Member& m = *static_cast<Member*>(data);
  m.user = member_of(t).user;
  start_slice(m, read_once(member_of(t).level));
  child->t_cldata = &m;
  child->t_pri = own_priority(m);
  child->t_disp_time = lbolt;
  enrol(m, child);
  return 0;
}

void ts_parmsget(kthread_t* t, void* parms) { *static_cast<timeshare_parms*>(parms) = member_of(t).user; }

int ts_parmsset(kthread_t* t, void* parms, id_t, cred_t* requester) {
  return change_settings(t, *static_cast<const timeshare_parms*>(parms), requester);
}

int ts_donice(kthread_t* t, cred_t* requester, int increment, int* result) {
  if (increment < 0 && !suser(requester)) return EPERM;
  if (increment != 0) {
    const int step = clamp(increment, -2 * NICE_RANGE, 2 * NICE_RANGE);
    const int nice = clamp(nice_of(member_of(t)) + step, -NICE_RANGE, NICE_RANGE - 1);
    auto priority = static_cast<pri_t>(-nice * PRIORITIES_PER_NICE);
    if (increment > 0) priority = min(priority, member_of(t).user.priority);  // the lowest priorities lie beyond nice
    if (const int error = change_settings(t, {priority, priority}, requester)) return error;
  }
  if (result != nullptr) *result = nice_of(member_of(t));
  return 0;
}

int ts_globpri(kthread_t* t) { return own_priority(member_of(t)); }

// The longer it has been out, the sooner it comes back.
pri_t ts_swapin(kthread_t* t, SwapKind) {
  if (t->t_state != ThreadState::runnable || has(t->t_schedflag, SchedFlags::loaded)) return SWAP_NOT_NOW;
  const int seconds_out = ticks_since(t->t_stime) / hz;
  return static_cast<pri_t>(clamp(t->t_pri + seconds_out, 0, HIGHEST_CLASS_PRIORITY));
}

pri_t ts_swapout(kthread_t* t, SwapKind kind) {
  const Member& m = member_of(t);
  if (!has(t->t_schedflag, SchedFlags::loaded) || has(t->t_schedflag, SchedFlags::on_swap_queue)) return SWAP_NOT_NOW;
  if (m.borrowing || t->t_epri != 0 || has(t->t_proc_flag, LwpFlags::exited)) return SWAP_NOT_NOW;

  const bool dormant = t->t_state == ThreadState::sleeping || t->t_state == ThreadState::stopped;
  if (dormant && has(t->t_schedflag, SchedFlags::dont_swap)) return SWAP_NOT_NOW;
  if (kind == SwapKind::soft) return dormant && ticks_since(t->t_disp_time) > maxslp * hz ? 0 : SWAP_NOT_NOW;
  if (dormant) return 0;
  return ticks_since(t->t_stime) > MIN_RESIDENT_TICKS ? own_priority(m) : SWAP_NOT_NOW;
}

void ts_trapret(kthread_t* t) {
  member_of(t).borrowing = false;
  apply_priority(t);
}

void ts_preempt(kthread_t* t) {
  Member& m = member_of(t);
  borrow_if_needed(t);
  // Preempted on its way to user mode, not by kpreempt or to be moved, it holds nothing that the swapper could need.
  const bool leaving_kernel = t->t_preempt == 0 && t->t_affinitycnt == 0;
  if (leaving_kernel && !m.borrowing) t->t_schedflag &= ~SchedFlags::dont_swap;

  if (std::exchange(m.turn_over, false)) return setbackdq(t);
  if (!m.borrowing && defers_preemption(t)) {
    // It keeps the processor against the rest of the class until it yields or its slice ends.
    t->t_pri = TOP_LEVEL;
    schedctl_set_yield(t, 1);
  }
  setfrontdq(t);
}

// A sleep that was over within the tick is a hand-over between busy threads, and earns nothing.
void ts_wakeup(kthread_t* t) {
  Member& m = member_of(t);
  if (t != curthread && ticks_since(t->t_disp_time) > 1) promote(m);
  if (!m.borrowing) t->t_pri = own_priority(m);
  setbackdq(t);
}

void ts_tick(kthread_t* t) {
  ThreadLockGuard guard{t};
  Member& m = member_of(t);
  if (m.borrowing) return;
  m.ticks_left--;
  if (defers_preemption(t)) {
    if (m.ticks_left <= 0) schedctl_set_yield(t, 1);
    return;
  }

  if (m.ticks_left > 0) return apply_priority(t);
  demote(m);
  apply_priority(t);
  if (t->t_state == ThreadState::on_processor && t->t_disp_queue->disp_nrunnable != 0) {
    m.turn_over = true;
    cpu_surrender(t);
  }
}

void ts_yield(kthread_t* t) {
  Member& m = member_of(t);
  if (schedctl_has_slot(t)) schedctl_set_yield(t, 0);
  if (m.ticks_left <= 0) demote(m);
  m.turn_over = false;
  borrow_if_needed(t);
  setbackdq(t);
}

template <typename... Args>
void ts_nothing(Args...) {}

classfuncs_t timeshare_funcs = {
    .sclass =
        {
            .cl_admin = ts_admin,
            .cl_getclinfo = ts_getclinfo,
            .cl_parmsin = ts_parmsin,
            .cl_parmsout = ts_parmsout,
            .cl_vaparmsin = ts_vaparmsin,
            .cl_vaparmsout = ts_vaparmsout,
            .cl_getclpri = ts_getclpri,
            .cl_alloc = ts_alloc,
            .cl_free = ts_free,
        },
    .thread =
        {
            .cl_enterclass = ts_enterclass,
            .cl_exitclass = ts_free,
            .cl_canexit = ts_canexit,
            .cl_fork = ts_fork,
            .cl_forkret = sys_forkret,
            .cl_parmsget = ts_parmsget,
            .cl_parmsset = ts_parmsset,
            .cl_stop = ts_nothing,
            .cl_exit = ts_nothing,
            .cl_active = ts_nothing,
            .cl_inactive = ts_nothing,
            .cl_swapin = ts_swapin,
            .cl_swapout = ts_swapout,
            .cl_trapret = ts_trapret,
            .cl_preempt = ts_preempt,
            .cl_setrun = ts_wakeup,
            .cl_sleep = borrow_if_needed,
            .cl_tick = ts_tick,
            .cl_wakeup = ts_wakeup,
            .cl_donice = ts_donice,
            .cl_globpri = ts_globpri,
            .cl_set_process_group = ts_nothing,
            .cl_yield = ts_yield,
        },
};

pri_t ts_init(id_t cid, int, classfuncs_t** funcs) {
  timeshare_cid = cid;
  list_create(&members, sizeof(Member), offsetof(Member, link));
  *funcs = &timeshare_funcs;
  return LOWEST_SYSTEM_PRIORITY;
}

sclass_t timeshare_class{TIMESHARE_CLASS_NAME, ts_init, &timeshare_funcs, nullptr, 0};
modlsched timeshare_record{&mod_schedops, "time-sharing class", &timeshare_class};
modlinkage linkage{MODREV_1, {&timeshare_record}};

}  // namespace

// No _fini: init is a member for as long as the system runs.
int _init() { return mod_install(&linkage); }
int _info(modinfo* info) { return mod_info(&linkage, info); }
