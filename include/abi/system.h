// Asking about the system, and administering it.
#pragma once

#include <abi/flags.h>
#include <abi/time.h>
#include <abi/types.h>

constexpr size_t SYS_NMLN = 257;

struct utsname_t {
  char sysname[SYS_NMLN];
  char nodename[SYS_NMLN];
  char release[SYS_NMLN];
  char version[SYS_NMLN];
  char machine[SYS_NMLN];
};
static_assert(sizeof(utsname_t) == 1285 && offsetof(utsname_t, machine) == 1028);

// systeminfo
enum class InfoName : uint32_t {
  system = 1,
  node,
  release,
  version,
  machine,
  architecture_name,
  serial,
  provider,
  domain,
  set_node = 258,
  set_domain = 265,
  platform_name = 513,
  instruction_sets,
  boot_reply,
};
constexpr size_t INTERFACE_NAME_SIZE = 16;  // the field at the head of the boot reply

// sysconfig
enum class ConfigName : uint32_t {
  groups = 2,
  processes_per_user,
  open_files,
  posix_version,
  page_size,
  clock_ticks,
  xopen_version,
  profile_ticks = 10,
  processors,
  processors_online,
  aio_list_max,
  aio_max,
  aio_priority_delta_max,
  timer_overrun_max,
  message_queues_max,
  message_priority_max,
  realtime_signals,
  semaphores_max,
  semaphore_value_max,
  queued_signals_max,
  first_realtime_signal,
  last_realtime_signal,
  timers_max,
  physical_pages,
  free_pages,
  max_pid = 42,
  stack_protection,
  max_processors,
  max_processor_id,
};

// utssys
enum class UtsCommand : uint32_t { short_uname = 0, ustat = 2, file_users = 3 };

struct short_utsname {
  char names[5][9];  // in the order of utsname_t
};
static_assert(sizeof(short_utsname) == 45);

struct ustat {
  int32_t f_tfree;  // blocks of 512 bytes
  uint32_t f_tinode;
  char f_fname[6];
  char f_fpack[6];
};
static_assert(sizeof(ustat) == 20);

enum class FileUsersQuery : uint32_t { none = 0, whole_file_system = 0x2, mandatory_locks_only = 0x4 };
KIVRA_FLAG_SET(FileUsersQuery);

enum class FileUse : uint32_t {
  none = 0,
  current_directory = 0x1,
  root_directory = 0x2,
  program = 0x4,
  mapped = 0x8,
  open = 0x10,
  terminal = 0x40,
  mandatory_lock = 0x80,
};
KIVRA_FLAG_SET(FileUse);

struct f_user {
  pid_t fu_pid;
  FileUse fu_flags;
  uid_t fu_uid;
};
static_assert(sizeof(f_user) == 12);

// uadmin
enum class AdminCommand : int { reboot = 1, shutdown, checkpoint, remount, dump, trace = 15, swap = 16 };
constexpr int ADMIN_HALT = 0;  // functions of reboot, shutdown and dump
constexpr int ADMIN_BOOT = 1;
constexpr int ADMIN_NO_SYNC = 7;  // of dump: only says that the coming one is not to sync
constexpr int ADMIN_TRACE_START = 1;
constexpr int ADMIN_TRACE_STOP = 2;

// rusagesys
constexpr int RUSAGE_GET = 0;

struct rusage {
  timeval ru_utime;
  timeval ru_stime;
  int32_t ru_memory[4];  // not measured
  int32_t ru_minflt;
  int32_t ru_majflt;
  int32_t ru_nswap;
  int32_t ru_inblock;
  int32_t ru_oublock;
  int32_t ru_msgsnd;
  int32_t ru_msgrcv;
  int32_t ru_nsignals;
  int32_t ru_nvcsw;
  int32_t ru_nivcsw;
};
static_assert(sizeof(rusage) == 72 && offsetof(rusage, ru_minflt) == 32);

// cladm
enum class ClusterFacility : int { boot = 0, configuration = 1 };
constexpr int CLUSTER_GET_BOOT_FLAGS = 0;
constexpr int CLUSTER_GET_NODE_ID = 0;
