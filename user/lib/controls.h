// Resource limits and controls, and tasks.
#pragma once

#include <abi/resource.h>
#include <user/lib/syscall.h>

inline int set_limit(int resource, rlim64_t soft, rlim64_t hard) {
  const rlimit64 limits{soft, hard};
  return syscall(SYS_setrlimit64, resource, &limits);
}

inline rlimit64 get_limit(int resource) {
  rlimit64 limits{};
  syscall(SYS_getrlimit64, resource, &limits);
  return limits;
}

// The first value, or the one after `previous`.
inline int rctl_get(const char* name, const rctl_opaque_t* previous, rctl_opaque_t* value) {
  return syscall(SYS_rctlsys, RctlCall::get, name, previous, value, 0, previous ? RctlGet::next : RctlGet::first);
}

inline int rctl_set(const char* name, RctlSet action, const rctl_opaque_t& value, const rctl_opaque_t* old = nullptr) {
  return syscall(SYS_rctlsys, RctlCall::set, name, old, &value, 0, action);
}

// Returns the new task's id.
inline taskid_t new_task(projid_t project, TaskOptions options = TaskOptions::none) {
  return syscall(SYS_tasksys, TaskCall::set_task_id, project, options);
}
