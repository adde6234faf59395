// Resource limits: a process control seen as two numbers. The soft limit is its first basic value, the hard limit its
// first privileged or system one.
#include <kplt/rctlproc.h>
#include <os/proc/cred.h>
#include <os/proc/syscall.h>
#include <os/resource/syscalls.h>
#include <vm/as.h>

#include "rctl_private.h"

namespace {

// The flags that decide in delete_limits whether a privileged value belongs to the limits being
// replaced.
constexpr RctlLocalFlags ACTIONS = RctlLocalFlags::signal | RctlLocalFlags::deny;
constexpr uint32_t ULIMIT_BLOCK = 512;
constexpr size_t BREAK_ALIGN = 8;

// The quantity stored for an unlimited hard limit is finite, so the flag is tested as well as the
// number.
rlim64_t as_limit(const rctl_t* control, const proc_t* p, const rctl_val_t& value) {
  const bool unlimited = has(value.rcv_flagaction, RctlLocalFlags::maximal) ||
                         value.rcv_value >= rctl_model_maximum(control->rc_dict_entry, p);
  return unlimited ? RLIM64_INFINITY : value.rcv_value;
}

// The list ascends, so one pass finds both limits. A basic 256 and a privileged 1024 read as {256,
// 1024}; without the basic value, the privileged one serves as both and gives {1024, 1024}. On
// false, `limits` is left untouched.
bool read_limits(const rctl_t* control, const proc_t* p, rlimit64* limits) {
  // Where values choose whether to deny, only those that do are limits.
  const bool all_count = has(global_flags(control), RctlGlobalFlags::deny_never | RctlGlobalFlags::deny_always);
  const rctl_val_t* soft = nullptr;
  for (const rctl_val_t& value : values_of(control->rc_values)) {
    if (!all_count && !has(value.rcv_flagaction, RctlLocalFlags::deny)) continue;
    if (soft == nullptr) soft = &value;
    if (value.rcv_privilege == RctlPrivilege::basic) continue;
    *limits = {as_limit(control, p, *soft), as_limit(control, p, value)};
    return true;
  }
  return false;
}

// Basic values go whatever their actions. Privileged ones go only if they agree on signalling and
// denying, so one set up for a different action survives.
void delete_limits(rctl_t* control, proc_t* p, RctlLocalFlags actions) {
  for (rctl_val_t& value : values_of(control->rc_values)) {
    if (value.rcv_privilege == RctlPrivilege::system) return;
    const bool same_actions = (value.rcv_flagaction & ACTIONS) == (actions & ACTIONS);
    if (value.rcv_privilege == RctlPrivilege::basic || same_actions) delete_value(control, &value, p);
  }
}

// The cursor moves without a comparison, so the limit added last is the one enforced.
void add_limit(rctl_t* control, proc_t* p, rctl_alloc_gp_t* spare, const rctl_val_t& contents) {
  rctl_val_t* value = take_spare_value(spare);
  *value = contents;
  insert_value(control->rc_values, value);
  rearm_at(control, value, p);
}

bool is_resource(int resource) { return resource >= 0 && resource < RLIMIT_COUNT; }

// The number indexes a table unchecked, so callers test it with is_resource first.
rlimit64 get_limits(int resource) {
  proc_t* p = curproc();
  rlimit64 limits;
  MutexGuard guard{p_lock(p)};
  VERIFY(rctl_rlimit_get(rctlproc_legacy[resource], p, &limits) == 0);
  return limits;
}

int set_limits(int resource, const rlimit64& limits) {
  proc_t* p = curproc();
  const bool may_raise = suser(curcred());
  // Allocated before the process is locked. Leftovers are freed after it is unlocked, because the
  // guard below is destroyed first.
  rctl_alloc_gp_t* spare = rctl_rlimit_set_prealloc(1);
  const ScopeExit free_spares{[=] { rctl_prealloc_destroy(spare); }};
  MutexGuard guard{p_lock(p)};
  return rctl_rlimit_set(rctlproc_legacy[resource], p, &limits, spare, rctlproc_flags[resource],
                         rctlproc_signals[resource], may_raise);
}

// Limits that do not fit are replaced by stand-ins, and kept in `saved`.
rlimit32 narrow(const rlimit64& limits, rlimit64& saved) {
  const auto [soft, hard] = limits;
  // The soft limit does not exceed the hard one, so when the hard limit fits, both casts are
  // exact.
  if (hard <= UINT32_MAX) return {static_cast<uint32_t>(soft), static_cast<uint32_t>(hard)};

  rlimit32 result{RLIM32_INFINITY, RLIM32_INFINITY};
  if (hard != RLIM64_INFINITY) {
    result.rlim_max = RLIM32_SAVED_MAX;
    saved.rlim_max = hard;
  }
  if (soft <= UINT32_MAX) {
    result.rlim_cur = static_cast<uint32_t>(soft);
  } else if (soft != RLIM64_INFINITY) {
    // A soft 5,000,000,000 under a hard 6,000,000,000 gives the markers RLIM32_SAVED_CUR and
    // RLIM32_SAVED_MAX. If both are 6,000,000,000, both fields get RLIM32_SAVED_MAX.
    result.rlim_cur = soft == hard ? RLIM32_SAVED_MAX : RLIM32_SAVED_CUR;
    saved.rlim_cur = soft;
  }
  return result;
}

// The reverse of narrow. Either marker works in either field, so a program can raise its soft
// limit to the hard one by copying the field.
rlim64_t widen(uint32_t limit, const rlimit64& saved) {
  switch (limit) {
    case RLIM32_SAVED_CUR: return saved.rlim_cur;
    case RLIM32_SAVED_MAX: return saved.rlim_max;
    case RLIM32_INFINITY: return RLIM64_INFINITY;
    default: return limit;
  }
}

int set_file_size_limit(int32_t blocks) {
  // Sign extension makes a negative count huge, and the test below turns it into infinity.
  // Dividing the bound rather than multiplying the count avoids an overflow; 100 blocks give 51200
  // bytes.
  const auto wide = static_cast<uint64_t>(int64_t{blocks});
  const rlim64_t limit = wide < rlim_infinity_map[RLIMIT_FSIZE] / ULIMIT_BLOCK ? wide * ULIMIT_BLOCK : RLIM64_INFINITY;
  const int error = set_limits(RLIMIT_FSIZE, {limit, limit});
  return error != 0 ? set_errno(error) : blocks;
}

// The highest address that the break can reach, by the data and address-space limits and the next mapping.
uintptr_t break_limit(proc_t* p) {
  MutexGuard guard{p_lock(p)};
  const auto base = reinterpret_cast<uintptr_t>(p->p_brkbase);
  const uintptr_t end = base + p->p_brksize;
  guard.unlock();
  const uint64_t data_limit = rctlproc_limit(p, RLIMIT_DATA);
  const uint64_t space_limit = rctlproc_limit(p, RLIMIT_VMEM);

  as* space = p->p_as;
  ReadGuard layout{space->a_lock};
  uint64_t limit = min(max<uint64_t>(end, base + data_limit), reinterpret_cast<uintptr_t>(space->a_userlimit));

  // A segment that starts below the end, such as the heap's own, is not in the way. The first one
  // that starts at the end or above it is.
  seg* above = as_findseg(space, reinterpret_cast<caddr_t>(end), false);
  while (above != nullptr && reinterpret_cast<uintptr_t>(above->s_base) < end) above = as_next_seg(above);
  if (above != nullptr) limit = min(limit, reinterpret_cast<uintptr_t>(above->s_base));

  if (space_limit < UINT32_MAX) {
    // With 4096-byte pages, a limit of 1,050,000 allows 1,048,576 bytes; a space of 1,040,384 can
    // then grow by 8192. If the space is over its limit already, subtracting the smaller number
    // leaves 0 instead of wrapping round.
    const uint64_t allowed = round_down(space_limit, PAGESIZE);
    limit = min(limit, round_up(end, PAGESIZE) + (allowed - min(allowed, space->a_size)));
  }
  return round_down(static_cast<uintptr_t>(limit), BREAK_ALIGN);
}

}  // namespace

int rctl_rlimit_get(rctl_hndl_t handle, proc_t* p, rlimit64* limits) {
  ASSERT(mutex_owned(&p_lock(p)));
  MutexGuard guard{p->p_rctls->rcs_lock};
  const rctl_t* control = find_control(p->p_rctls, handle);
  return control != nullptr && read_limits(control, p, limits) ? 0 : -1;
}

int rctl_rlimit_set(rctl_hndl_t handle, proc_t* p, const rlimit64* limits, rctl_alloc_gp_t* spare,
                    RctlLocalFlags actions, int signal, bool may_raise) {
  ASSERT(mutex_owned(&p_lock(p)));
  const auto [soft, hard] = *limits;
  MutexGuard guard{p->p_rctls->rcs_lock};
  rctl_t* control = find_control(p->p_rctls, handle);
  rlimit64 current;
  // All refusals come before delete_limits, so a failed call leaves the old limits in force.
  if (soft > hard || control == nullptr || !read_limits(control, p, &current)) return EINVAL;
  if (!may_raise && hard > current.rlim_max && current.rlim_max != RLIM64_INFINITY) return EPERM;

  delete_limits(control, p, actions);
  const bool unlimited = hard == RLIM64_INFINITY;
  // The maximal flag makes this value sort behind the plain ones and read back as infinity.
  const rctl_qty_t ceiling = unlimited ? control->rc_dict_entry->rcd_max_native : hard;
  const RctlLocalFlags ceiling_flags = unlimited ? actions | RctlLocalFlags::maximal : actions;
  add_limit(control, p, spare, make_value(RctlPrivilege::privileged, ceiling, ceiling_flags, signal, nullptr));
  // The soft limit goes in second, so that the cursor ends up on it. For {256, 1024} that adds
  // 1024 and then 256. For {1024, 1024} the hard value alone is enough, as read_limits reports it
  // for both.
  if (soft != RLIM64_INFINITY && soft < ceiling) {
    add_limit(control, p, spare, make_value(RctlPrivilege::basic, soft, actions, signal, p));
  }
  return 0;
}

int getrlimit64(int resource, UserPtr<rlimit64> result) {
  if (!is_resource(resource)) return set_errno(EINVAL);
  return syscall_result(result.write(get_limits(resource)));
}

int setrlimit64(int resource, UserPtr<rlimit64> request) {
  if (!is_resource(resource)) return set_errno(EINVAL);
  rlimit64 limits;
  if (request.read(limits) != 0) return set_errno(EFAULT);
  return syscall_result(set_limits(resource, limits));
}

// Only the file size is worth saving: no other limit can be used beyond 32 bits.
int getrlimit32(int resource, UserPtr<rlimit32> result) {
  if (!is_resource(resource)) return set_errno(EINVAL);
  const rlimit64 wide = get_limits(resource);
  rlimit64 discarded;
  // narrow may write to the process's saved pair, which its threads share. The lock is dropped
  // before the copy to user memory, which can fault.
  MutexGuard guard{p_lock(curproc())};
  const rlimit32 limits = narrow(wide, resource == RLIMIT_FSIZE ? curproc()->p_user.u_saved_lf_rlimit : discarded);
  guard.unlock();
  return syscall_result(result.write(limits));
}

int setrlimit32(int resource, UserPtr<rlimit32> request) {
  if (!is_resource(resource)) return set_errno(EINVAL);
  rlimit32 limits;
  if (request.read(limits) != 0) return set_errno(EFAULT);

  // For other resources the markers resolve to numbers from the request itself, so a saved file
  // size cannot become, say, a limit on memory.
  rlimit64 saved{limits.rlim_cur, limits.rlim_max};
  if (resource == RLIMIT_FSIZE) {
    MutexGuard guard{p_lock(curproc())};
    saved = curproc()->p_user.u_saved_lf_rlimit;
  }
  return syscall_result(set_limits(resource, {widen(limits.rlim_cur, saved), widen(limits.rlim_max, saved)}));
}

int ulimit(UlimitCommand command, int32_t arg) {
  proc_t* p = curproc();
  switch (command) {
    case UlimitCommand::get_file_size:
      // The cap comes before the division, so the largest answer is 2147483647 / 512 = 4194303
      // blocks.
      return static_cast<int>(min(rctlproc_limit(p, RLIMIT_FSIZE), INT32_MAX) / ULIMIT_BLOCK);
    case UlimitCommand::set_file_size: return set_file_size_limit(arg);
    case UlimitCommand::get_break_limit: return static_cast<int>(break_limit(p));
    case UlimitCommand::get_descriptor_limit: return static_cast<int>(rctlproc_limit(p, RLIMIT_NOFILE));
  }
  return set_errno(EINVAL);
}
