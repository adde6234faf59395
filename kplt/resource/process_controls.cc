// The seven resource controls of a process, and its default limits.
//
// Their users know how much is in use, so a test is given the total that would be reached, not an increment.
#include <kplt/rctlproc.h>
#include <os/guards.h>
#include <os/proc/proc.h>

// Registers one control for each resource number and sets, reads and enforces the limits through
// the handles this yields. rctlproc_init has to run first, since the other functions take their
// handles from rctlproc_legacy. Some controls also copy their limit into a field of the process
// whenever it is set. rctlproc_limit and rctlproc_exceeded take the process's lock themselves, so
// their caller must not hold it.
uint32_t rlim_fd_cur = 256;
uint32_t rlim_fd_max = 65536;
uint32_t rlim_stack_cur = 8 << 20;

rctl_hndl_t rctlproc_legacy[RLIMIT_COUNT];

namespace {

using enum RctlGlobalFlags;
constexpr RctlLocalFlags SIGNAL = RctlLocalFlags::signal;
constexpr RctlLocalFlags DENY = RctlLocalFlags::deny;

// The limit itself may be used: with a limit of 256, a total of 256 passes and 257 does not.
bool exceeds(rctl_t*, proc_t*, rctl_val_t* value, rctl_qty_t total, RctlMode) { return total > value->rcv_value; }

// Here arriving at the limit is already enough, which the CPU time control uses.
bool reaches(rctl_t*, proc_t*, rctl_val_t* value, rctl_qty_t total, RctlMode) { return total >= value->rcv_value; }

// The field is a template argument, so each control gets a plain function that fits rco_set.
template <rlim64_t proc_t::*Cached>
int cache_limit(rctl_t*, proc_t* p, rctl_qty_t limit) {
  p->*Cached = limit;
  return 0;
}

// An LWP that has described its stack gets the description corrected as its system call returns.
int set_stack_limit(rctl_t*, proc_t* p, rctl_qty_t limit) {
  klwp_t* lwp = curlwp();
  // Only a process that changes its own limit, to a different value, needs the correction.
  if (p == curproc() && lwp != nullptr && lwp->lwp_ustack != 0 && limit != p->p_stk_ctl) {
    // Zero means that no old limit is noted yet. If the limit changes twice before the correction,
    // the first old value is the one kept. It must be saved before p_stk_ctl is overwritten below.
    if (lwp->lwp_old_stk_ctl == 0) lwp->lwp_old_stk_ctl = static_cast<size_t>(p->p_stk_ctl);
    set_post_sys(curthread);
  }
  p->p_stk_ctl = limit;
  return 0;
}

struct ProcessControl {
  const char* name;
  RctlGlobalFlags flags;
  rctl_ops_t ops;
};

constexpr rctl_ops_t operations(decltype(rctl_ops_t::rco_set) set, decltype(rctl_ops_t::rco_test) test = exceeds) {
  return {.rco_action = rcop_no_action, .rco_get_usage = rcop_no_usage, .rco_set = set, .rco_test = test};
}

// In the order of the resource numbers, like the three tables below.
constexpr ProcessControl CONTROLS[RLIMIT_COUNT] = {
    {"process.max-cpu-time", deny_never | cpu_time | infinite | signal_self_only, operations(rcop_no_set, reaches)},
    {"process.max-file-size", deny_always | file_size, operations(cache_limit<&proc_t::p_fsz_ctl>)},
    {"process.max-data-size", deny_always, operations(rcop_no_set)},
    {"process.max-stack-size", deny_always, operations(set_stack_limit)},
    {"process.max-core-size", deny_always, operations(rcop_no_set)},
    {"process.max-file-descriptor", deny_always, operations(cache_limit<&proc_t::p_fno_ctl>)},
    {"process.max-address-space", deny_always, operations(cache_limit<&proc_t::p_vmem_ctl>)},
};

rlimit64 default_limits(int resource) {
  if (resource == RLIMIT_STACK) return {rlim_stack_cur, RLIM64_INFINITY};
  // The min keeps the current limit from exceeding the maximum: if rlim_fd_cur were set to 100000
  // with a maximum of 65536, both would be 65536.
  if (resource == RLIMIT_NOFILE) return {min(rlim_fd_cur, rlim_fd_max), rlim_fd_max};
  return {RLIM64_INFINITY, RLIM64_INFINITY};
}

}  // namespace

// Indexed by resource number. CPU time only signals, file size signals and denies, and the rest
// only deny; the signal table holds 0 for those.
const RctlLocalFlags rctlproc_flags[RLIMIT_COUNT] = {SIGNAL, SIGNAL | DENY, DENY, DENY, DENY, DENY, DENY};
const int rctlproc_signals[RLIMIT_COUNT] = {SIGXCPU, SIGXFSZ, 0, 0, 0, 0, 0};
const uint64_t rlim_infinity_map[RLIMIT_COUNT] = {UINT32_MAX, INT64_MAX, UINT32_MAX, INT32_MAX,
                                                  INT32_MAX,  INT32_MAX, UINT32_MAX};

void rctlproc_init() {
  for (int resource = 0; resource < RLIMIT_COUNT; resource++) {
    const ProcessControl& control = CONTROLS[resource];
    // The largest value registered for the control; only file size goes beyond 32 bits.
    const rctl_qty_t most = rlim_infinity_map[resource];
    rctlproc_legacy[resource] =
        rctl_register(control.name, RctlEntity::process, control.flags | lowerable, most, most, &control.ops);
  }

  // Process 0 opens files and maps memory like any other.
  rctl_set_t* set = rctl_set_create();
  // The spares are allocated before the process's lock is taken. On return the guard, declared
  // last, lets go of the lock first, and only then are the leftover spares freed.
  rctl_alloc_gp_t* spare = rctl_set_init_prealloc(RctlEntity::process);
  const ScopeExit free_spares{[=] { rctl_prealloc_destroy(spare); }};
  MutexGuard guard{p_lock(&p0)};
  p0.p_rctls = rctl_set_init(RctlEntity::process, &p0, set, spare);
}

// One set of spares from the caller serves all seven limits. Unlike the two functions below, this
// takes no lock itself.
void rctlproc_default_init(proc_t* p, rctl_alloc_gp_t* spare) {
  for (int resource = 0; resource < RLIMIT_COUNT; resource++) {
    const rlimit64 limits = default_limits(resource);
    rctl_rlimit_set(rctlproc_legacy[resource], p, &limits, spare, rctlproc_flags[resource], rctlproc_signals[resource],
                    true);
  }
}

rctl_qty_t rctlproc_limit(proc_t* p, int resource) {
  MutexGuard guard{p_lock(p)};
  return rctl_enforced_value(rctlproc_legacy[resource], p->p_rctls, p);
}

void rctlproc_exceeded(proc_t* p, int resource, RctlMode mode) {
  MutexGuard guard{p_lock(p)};
  rctl_action(rctlproc_legacy[resource], p->p_rctls, p, mode);
}
