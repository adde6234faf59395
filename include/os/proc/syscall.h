// The system-call table, the slow paths around a handler, and the way a handler fails.
//
// The trap code stores t_sysnum and the six argument registers in lwp_arg, at which lwp_ap points from the LWP's
// creation on. It calls pre_syscall if t_pre_sys is set, then the entry's sy_callc. If any of the four return flags is
// set by then, post_syscall finishes the call; otherwise the trap code gives the program both result words itself,
// clears the carry and steps the program counter.
#pragma once

#include <abi/syscall.h>
#include <kplt/rwlock.h>
#include <os/thread/lwp.h>
#include <os/types.h>

struct proc;

enum class SysentFlags : uint8_t {
  none = 0,
  two_results = 0x1,
  wide_result = 0x2,
  loadable = 0x8,
  loaded = 0x10,
  no_unload = 0x20,
  register_args = 0x40,  // a loaded handler is sy_call.direct, not sy_call.vector
};
KIVRA_FLAG_SET(SysentFlags);

constexpr int REGISTER_ARGS = 6;

struct rval_t {
  int r_val1;
  int r_val2;
};

// Two results as a handler returns them: the first goes to %o0 and the second to %o1.
constexpr int64_t result_pair(uint32_t first, uint32_t second) {
  return static_cast<int64_t>(uint64_t{first} << 32 | second);
}

extern "C" {

using syscall_direct_t = int64_t(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t);
using syscall_vector_t = int(const uint32_t* args, rval_t* result);  // returns an error number

// Build entries with <os/proc/sysent.h>.
struct sysent {
  int8_t sy_narg;
  SysentFlags sy_flags;
  union {
    syscall_vector_t* vector;
    syscall_direct_t* direct;
  } sy_call;           // called by syscall_ap or loadable_syscall
  krwlock_t* sy_lock;  // of a loadable entry: readers run the call; a writer installs or removes it
  syscall_direct_t* sy_callc;
};
using sysent_t = struct sysent;

struct SyscallTable {
  sysent_t entry[NSYSCALL];

  constexpr sysent_t& operator[](size_t number) { return entry[number]; }
};

extern SyscallTable sysent;
extern const sysent_t nosys_ent;

// Makes the current call fail. Returns `error`, for the handler to return.
int set_errno(int error);
// Posts SIGSYS and fails with ENOSYS.
int nosys();
syscall_vector_t nosys_vector;  // sy_call of a loadable entry without its module

// Non-zero if the handler is to be skipped; lwp_errno then has the error.
int pre_syscall(int code);
void post_syscall(int rval1, int rval2);
// Last on every slow way to user mode: lets the class, the swapper and the dispatcher have their say.
void give_way();

// An entry that is always empty, under whose number a call that has none is refused.
constexpr uint32_t SYS_NONE = 208;

// Entry 0. The trap code calls it as it calls any entry, with the number still 0 in `t_sysnum`.
syscall_direct_t indir;
syscall_direct_t loadable_syscall;
int64_t syscall_ap();
krwlock_t* lock_syscall(SyscallTable* table, unsigned code);

// Completes lwp_arg with the arguments on the user's stack. Returns 0, or -1 if that cannot be read.
int save_syscall_args();
int get_syscall_args(klwp_t* lwp, uint32_t* args, int* count);

// Send every thread of a process, whose lock is held, down a slow path.
void set_proc_pre_sys(proc* p);
void set_proc_post_sys(proc* p);
void set_proc_sys(proc* p);
void set_proc_ast(proc* p);
void set_all_proc_sys();

void realsigprof(int sysnum, int error);
void xregrestore(klwp_t* lwp, bool shared);
}

// The result of a handler that has only an error number to give.
inline int syscall_result(int error) { return error == 0 ? 0 : set_errno(error); }
