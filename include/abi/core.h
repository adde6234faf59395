// Core files: the commands that control them, and the notes that they hold.
#pragma once

#include <abi/context.h>
#include <abi/flags.h>
#include <abi/signal.h>

enum class CoreCommand : uint32_t {
  set_options = 1,
  get_options,
  set_global_pattern,
  get_global_pattern,
  set_process_pattern,
  get_process_pattern,
};

enum class CoreOptions : uint32_t {
  none = 0,
  global = 0x1,
  per_process = 0x2,
  global_setid = 0x4,  // also of processes that have had privileges
  per_process_setid = 0x8,
  log_global = 0x10,
  valid = 0x1f,
};
KIVRA_FLAG_SET(CoreOptions);

// A core file is an ELF file with one segment of notes and then one segment for each stretch of memory.
constexpr char CORE_NOTE_OWNER[] = "Kivra";

enum class CoreNote : uint32_t {
  process = 0x4b01,  // a CoreProcess
  auxiliary_vector,  // as the program was given it
  lwp,               // a CoreLwp; that of the LWP which took the signal comes first
};

struct CoreProcess {
  pid_t pid;
  pid_t parent;
  uid_t real_uid;
  uid_t effective_uid;
  gid_t real_gid;
  gid_t effective_gid;
  int32_t signal;
  siginfo_t info;
  int32_t lwps;
  char command[20];
  char arguments[80];
};
static_assert(sizeof(CoreProcess) == 160 && offsetof(CoreProcess, command) == 60);

struct CoreLwp {
  id_t id;
  k_sigset_t held;
  gregset_t registers;
};
static_assert(sizeof(CoreLwp) == 88);
