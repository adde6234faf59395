// The rctlsys call: reading, changing and listing the controls of the caller, its task and its project.
#include <os/proc/cred.h>
#include <os/proc/syscall.h>
#include <os/resource/syscalls.h>

#include "rctl_private.h"

namespace {

// Carries out the rctlsys call for user programs. rctlsys picks a handler by the call code; the
// handler looks up the named control, copies a block from user space into a kernel value, checks
// its form and then the caller's privilege, and passes it to the rctl_local or rctl_global
// functions. On the way back, describe fills a block from a value and the control's global
// settings. Handlers return an error number, which syscall_result turns into the call's result,
// except for the list call, whose result is a size.
constexpr RctlLocalFlags KNOWN_LOCAL_FLAGS = RctlLocalFlags::signal | RctlLocalFlags::deny | RctlLocalFlags::maximal;

// Syslog numbers its levels with the most severe lowest, so anything from 0 to 2 counts as
// critical here.
enum SyslogLevel : int { critical = 2, error = 3, warning = 4, notice = 5 };

// Level 1 gives warning, console and error; 3 drops the console; 4 leaves the warning alone. Level
// 5 is a note that also goes to the console, and any other number, such as 6 or -1, is a plain
// note.
LogFlags log_flags_for(int level) {
  if (level >= 0 && level <= SyslogLevel::critical) return LogFlags::warning | LogFlags::console | LogFlags::error;
  if (level == SyslogLevel::error) return LogFlags::warning | LogFlags::error;
  if (level == SyslogLevel::warning) return LogFlags::warning;
  return level == SyslogLevel::notice ? LogFlags::note | LogFlags::console : LogFlags::note;
}

// Null for a name that nobody has registered.
int find_named(UserPtr<char> address, const rctl_dict_entry_t*& entry) {
  // `entry` is set only when the result is 0, so callers must look at the error before they look
  // at the entry. A name that does not fit in MAXPATHLEN counts as unreadable.
  KmemBuffer<char> name{MAXPATHLEN};
  if (!address || address.read_string(name.get(), name.count()) != 0) return EFAULT;
  entry = rctl_dict_lookup(name.get());
  return 0;
}

rctl_opaque_t describe(const rctl_dict_entry_t* entry, const rctl_val_t* value) {
  rctl_dict_entry_t settings;
  // The global settings are read through a copy made under the dictionary's lock, so the flags and
  // the level belong together even if another caller is changing them.
  rctl_global_get(entry->rcd_name, &settings);
  rctl_opaque_t block{};
  block.rcq_global_flagaction = settings.rcd_flagaction;
  block.rcq_global_syslog_level = settings.rcd_syslog_level;
  // Without a value, only the global fields are filled and the rest stay zero; the control call
  // uses it this way.
  if (value == nullptr) return block;

  block.rcq_privilege = value->rcv_privilege;
  block.rcq_value = value->rcv_value;
  block.rcq_enforced_value = rctl_model_value(entry, curproc(), value->rcv_value);
  block.rcq_local_flagaction = value->rcv_flagaction;
  block.rcq_local_signal = value->rcv_action_signal;
  block.rcq_local_recipient_pid = value->rcv_action_recip_pid;
  block.rcq_firing_time = value->rcv_firing_time;
  return block;
}

// A basic value is the caller's.
int read_value(UserPtr<rctl_opaque_t> address, rctl_val_t& value) {
  rctl_opaque_t block;
  if (!address || address.read(block) != 0) return EFAULT;
  value =
      make_value(block.rcq_privilege, block.rcq_value, block.rcq_local_flagaction, block.rcq_local_signal, curproc());
  return 0;
}

// Signal 0 stands for no signal and passes here; rctlsys_invalid_value refuses it when the signal
// flag is set. SIGXCPU and SIGXFSZ fit only controls that count CPU time or file size.
bool signal_allowed(RctlGlobalFlags global, int signal) {
  switch (signal) {
    case 0:
    case SIGHUP:
    case SIGABRT:
    case SIGKILL:
    case SIGTERM:
    case SIGSTOP:
    case SIGXRES: return true;
    case SIGXCPU: return has(global, RctlGlobalFlags::cpu_time);
    case SIGXFSZ: return has(global, RctlGlobalFlags::file_size);
    default: return false;
  }
}

// True means the value must be refused. This concerns only whether the value suits the control;
// whether the caller may use it is for check_privilege.
bool rctlsys_invalid_value(const rctl_dict_entry_t* entry, const rctl_val_t& value) {
  const RctlGlobalFlags global = entry->rcd_flagaction;
  const RctlLocalFlags local = value.rcv_flagaction;
  const bool basic = value.rcv_privilege == RctlPrivilege::basic;
  if (!basic && value.rcv_privilege != RctlPrivilege::privileged && value.rcv_privilege != RctlPrivilege::system) {
    return true;
  }
  if (any(local & ~KNOWN_LOCAL_FLAGS) || (basic && has(global, RctlGlobalFlags::no_basic))) return true;
  // The value's deny flag must agree with the control. With deny set, a deny_never control refuses
  // the value; without it, a deny_always control does.
  if (has(global, has(local, RctlLocalFlags::deny) ? RctlGlobalFlags::deny_never : RctlGlobalFlags::deny_always)) {
    return true;
  }
  if (has(local, RctlLocalFlags::signal) &&
      (has(global, RctlGlobalFlags::no_local_action) || value.rcv_action_signal == 0)) {
    return true;
  }
  // The signal is checked even if the signal flag is clear, so a stray number is refused too. A
  // value equal to the maximum is accepted.
  return !signal_allowed(global, value.rcv_action_signal) || value.rcv_value > entry->rcd_max_native;
}

int read_valid_value(const rctl_dict_entry_t* entry, UserPtr<rctl_opaque_t> address, rctl_val_t& value) {
  if (const int error = read_value(address, value)) return error;
  return rctlsys_invalid_value(entry, value) ? EINVAL : 0;
}

// System values are closed to everyone, the superuser included, with EPERM. Privileged ones need
// the superuser, else EACCES, and basic ones pass.
int check_privilege(const rctl_val_t& value) {
  if (value.rcv_privilege == RctlPrivilege::system) return EPERM;
  return value.rcv_privilege == RctlPrivilege::privileged && !suser(curcred()) ? EACCES : 0;
}

// Gives `operation` a copy of the value for the control to keep.
template <typename Operation>
int hand_over(const rctl_val_t& contents, Operation operation) {
  // The operation owns the copy once it returns 0. On an error it must not have kept it, because
  // the copy is freed here.
  rctl_val_t* value = new_value(contents);
  const int error = operation(value);
  if (error != 0) kmem_cache_free(rctl_val_cache, value);
  return error;
}

int insert(rctl_hndl_t handle, const rctl_val_t& value) {
  if (const int error = check_privilege(value)) return error;
  if (value.rcv_privilege == RctlPrivilege::basic) rctl_local_delete_own(handle);  // a process has at most one
  return hand_over(value, [=](rctl_val_t* kept) { return rctl_local_insert(handle, kept); });
}

int remove(rctl_hndl_t handle, const rctl_val_t& value) {
  if (const int error = check_privilege(value)) return error;
  return rctl_local_delete(handle, &value);
}

// Replaces `value` by the first in the list that is like it, whoever owns that.
int find_like(rctl_hndl_t handle, rctl_val_t& value) {
  rctl_val_t candidate;
  int error = rctl_local_get(handle, nullptr, &candidate);
  while (error == 0 && rctl_val_cmp(&candidate, &value, true) != 0) {
    // `candidate` receives the next value, so the position to continue from needs a copy of its
    // own. The loop ends at a match or when there is no further value, which is reported as ESRCH.
    const rctl_val_t passed = candidate;
    error = rctl_local_get(handle, &passed, &candidate);
  }
  if (error != 0) return ESRCH;
  value = candidate;
  return 0;
}

// Only the amount may differ, and only downwards: 100 to 50 qualifies, as does 100 to 100, but 100
// to 50 with another signal does not. Such a change needs no superuser in replace.
bool is_mere_lowering(const rctl_dict_entry_t* entry, const rctl_val_t& from, const rctl_val_t& to) {
  return has(entry->rcd_flagaction, RctlGlobalFlags::lowerable) && from.rcv_privilege == RctlPrivilege::privileged &&
         to.rcv_privilege == RctlPrivilege::privileged && from.rcv_flagaction == to.rcv_flagaction &&
         from.rcv_action_signal == to.rcv_action_signal && to.rcv_value <= from.rcv_value;
}

int replace(const rctl_dict_entry_t* entry, UserPtr<rctl_opaque_t> old_block, const rctl_val_t& value) {
  rctl_val_t old_value;
  if (const int error = read_valid_value(entry, old_block, old_value)) return error;
  // From here on old_value is the value really in the list, with its true owner and flags, not
  // what the caller claimed. The checks below rely on that.
  if (const int error = find_like(entry->rcd_id, old_value)) return error;
  if (old_value.rcv_privilege == RctlPrivilege::system) return EPERM;

  const proc_t* owner = old_value.rcv_action_recipient;
  // find_like also matches values that belong to other processes, so ownership is tested
  // separately. A null owner means that the value belongs to no single process, and the privilege
  // checks decide.
  if (owner != nullptr && owner != curproc() && !suser(curcred())) return EACCES;
  // Otherwise both sides are checked, so a caller can neither create a privileged value nor do
  // away with one by replacing it with a basic one.
  if (!is_mere_lowering(entry, old_value, value)) {
    if (const int error = check_privilege(value)) return error;
    if (const int error = check_privilege(old_value)) return error;
  }
  return hand_over(value, [&](rctl_val_t* kept) { return rctl_local_replace(entry->rcd_id, &old_value, kept); });
}

int rctlsys_get(UserPtr<char> name, UserPtr<rctl_opaque_t> old_block, UserPtr<rctl_opaque_t> new_block,
                RctlGet action) {
  // The action is an unchecked number from the caller converted to the enumeration, so values past
  // the last one must be stopped here.
  if (action > RctlGet::usage) return EINVAL;
  const rctl_dict_entry_t* entry;
  if (!new_block || find_named(name, entry) != 0) return EFAULT;
  if (entry == nullptr) return EINVAL;
  if (action == RctlGet::usage) return ENOTSUP;

  rctl_val_t previous, value;
  // old_block is read only to continue a listing: it holds the value returned last, and the one
  // after it is fetched. For the first value a null position is passed instead.
  if (action == RctlGet::next && read_value(old_block, previous) != 0) return EFAULT;
  if (const int error = rctl_local_get(entry->rcd_id, action == RctlGet::next ? &previous : nullptr, &value)) {
    return error;
  }
  return new_block.write(describe(entry, &value));
}

int rctlsys_set(UserPtr<char> name, UserPtr<rctl_opaque_t> old_block, UserPtr<rctl_opaque_t> new_block,
                RctlSet action) {
  if (action > RctlSet::replace) return EINVAL;
  const rctl_dict_entry_t* entry;
  if (!new_block || find_named(name, entry) != 0) return EFAULT;
  if (entry == nullptr) return EINVAL;

  rctl_val_t value;
  // The new block is read and checked for all three actions; old_block matters only to a
  // replacement.
  if (const int error = read_valid_value(entry, new_block, value)) return error;
  if (action == RctlSet::insert) return insert(entry->rcd_id, value);
  if (action == RctlSet::remove) return remove(entry->rcd_id, value);
  return replace(entry, old_block, value);
}

int rctlsys_ctl(UserPtr<char> name, UserPtr<rctl_opaque_t> address, RctlControl action) {
  const rctl_dict_entry_t* entry;
  if (const int error = find_named(name, entry)) return error;
  if (action == RctlControl::get) return entry != nullptr ? address.write(describe(entry, nullptr)) : ESRCH;
  if (action != RctlControl::set) return EINVAL;

  // Anyone may read the global settings, but changing them needs the superuser. That is tested
  // before the block is read or an unknown name is reported.
  if (!suser(curcred())) return EPERM;
  rctl_opaque_t block;
  if (address.read(block) != 0) return EFAULT;
  if (entry == nullptr) return ESRCH;
  // Only these three fields are filled in, and they are the only ones that rctl_global_set copies.
  // The log flags are derived from the level here, so the two cannot disagree.
  const rctl_dict_entry_t settings{
      .rcd_flagaction = block.rcq_global_flagaction,
      .rcd_syslog_level = block.rcq_global_syslog_level,
      .rcd_strlog_flags = log_flags_for(block.rcq_global_syslog_level),
  };
  rctl_global_set(entry->rcd_name, &settings);
  return 0;
}

// The result is the size that all the names need.
int rctlsys_lst(UserPtr<char> buffer, size_t room) {
  char* text;
  const size_t size = rctl_build_name_buf(&text);
  // Takes over the buffer that rctl_build_name_buf allocated, so it is freed on both ways out.
  const auto names = KmemBuffer<char>::adopt(text, size);
  if (size <= room && buffer.write(names.get(), size) != 0) return set_errno(EFAULT);
  return static_cast<int>(size);
}

}  // namespace

int rctlsys(RctlCall call, UserPtr<char> name, UserPtr<rctl_opaque_t> old_block, UserPtr<rctl_opaque_t> new_block,
            size_t size, uint32_t action) {
  switch (call) {
    case RctlCall::get: return syscall_result(rctlsys_get(name, old_block, new_block, RctlGet{action}));
    case RctlCall::set: return syscall_result(rctlsys_set(name, old_block, new_block, RctlSet{action}));
    // The list call has no control block, so the old block's address serves as its text buffer.
    case RctlCall::list: return rctlsys_lst(old_block.as<char>(), size);
    case RctlCall::control: return syscall_result(rctlsys_ctl(name, old_block, RctlControl{action}));
  }
  return set_errno(EINVAL);
}
