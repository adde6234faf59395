// Resource controls and the older resource limits, as user programs see them.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

// The resources that getrlimit and setrlimit know by number.
constexpr int RLIMIT_CPU = 0;
constexpr int RLIMIT_FSIZE = 1;
constexpr int RLIMIT_DATA = 2;
constexpr int RLIMIT_STACK = 3;
constexpr int RLIMIT_CORE = 4;
constexpr int RLIMIT_NOFILE = 5;
constexpr int RLIMIT_VMEM = 6;
constexpr int RLIMIT_COUNT = 7;

constexpr uint64_t RLIM64_INFINITY = 0xfffffffffffffffd;

// A limit too wide for 32 bits reads as one of the "saved" values, which stand for it when written back.
constexpr uint32_t RLIM32_INFINITY = 0x7fffffff;
constexpr uint32_t RLIM32_SAVED_MAX = 0x7ffffffe;
constexpr uint32_t RLIM32_SAVED_CUR = 0x7ffffffd;

struct rlimit32 {
  uint32_t rlim_cur;
  uint32_t rlim_max;
};
static_assert(sizeof(rlimit32) == 8);

struct rlimit64 {
  uint64_t rlim_cur;
  uint64_t rlim_max;
};
static_assert(sizeof(rlimit64) == 16);

enum class UlimitCommand : int { get_file_size = 1, set_file_size = 2, get_break_limit = 3, get_descriptor_limit = 4 };

using rctl_qty_t = uint64_t;

// Who may change a value. The order of the numbers is the order in which equal thresholds sort.
enum class RctlPrivilege : int {
  basic = 0x01000000,       // its owning process
  privileged = 0x04000000,  // the super-user
  system = 0x07000000,      // nobody: the control's maximum
};
using rctl_priv_t = RctlPrivilege;

// What crossing one value does.
enum class RctlLocalFlags : uint32_t {
  none = 0,
  signal = 0x1,
  deny = 0x2,
  maximal = 0x80000000,  // the value stands for "no limit"
};
KIVRA_FLAG_SET(RctlLocalFlags);

// Properties of a control as a whole.
enum class RctlGlobalFlags : uint32_t {
  none = 0,
  log = 0x1,                      // log every excess
  signal_self_only = 0x00800000,  // never signal a process other than the one being tested
  infinite = 0x01000000,          // a maximal value is never tested
  no_local_action = 0x02000000,
  cpu_time = 0x04000000,   // a value may send SIGXCPU
  file_size = 0x08000000,  // a value may send SIGXFSZ
  deny_never = 0x10000000,
  deny_always = 0x20000000,
  lowerable = 0x40000000,  // anyone may lower a privileged value
  no_basic = 0x80000000,
};
KIVRA_FLAG_SET(RctlGlobalFlags);

// One value of a control, together with the control's global settings.
struct rctl_opaque {
  rctl_priv_t rcq_privilege;
  uint32_t rcq_pad0;
  rctl_qty_t rcq_value;
  rctl_qty_t rcq_enforced_value;  // output only
  RctlGlobalFlags rcq_global_flagaction;
  int rcq_global_syslog_level;
  RctlLocalFlags rcq_local_flagaction;
  int rcq_local_signal;
  id_t rcq_local_recipient_pid;  // output only
  uint32_t rcq_pad1;
  hrtime_t rcq_firing_time;  // output only
};
using rctl_opaque_t = rctl_opaque;
static_assert(sizeof(rctl_opaque) == 56 && offsetof(rctl_opaque, rcq_value) == 8 &&
              offsetof(rctl_opaque, rcq_global_flagaction) == 24 && offsetof(rctl_opaque, rcq_firing_time) == 48);

// The operations of the rctlsys call, and the actions within each.
enum class RctlCall : int { get = 0, set = 1, list = 2, control = 3 };
enum class RctlGet : uint32_t { first = 0, next = 1, usage = 2 };
enum class RctlSet : uint32_t { insert = 0, remove = 1, replace = 2 };
enum class RctlControl : uint32_t { get = 0, set = 1 };

// The operations of the tasksys call.
enum class TaskCall : int { set_task_id = 0, get_task_id = 1, get_project_id = 2, list_projects = 3 };

enum class TaskOptions : uint32_t {
  none = 0,
  final = 0x1,  // its members may not start new tasks
};
KIVRA_FLAG_SET(TaskOptions);
