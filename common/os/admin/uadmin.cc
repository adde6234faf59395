// Taking the system down, and the other things that only its administrator may ask for.
//
// ualock lets one shutdown, reboot or remount run at a time. It is only ever tried: whoever finds it taken has been
// overtaken by someone who is doing the work.

#include <fs/vfs.h>
#include <fs/vnode.h>
#include <kplt/absent/checkpoint.h>
#include <kplt/absent/procfs.h>
#include <kplt/absent/rce.h>
#include <kplt/boot.h>
#include <kplt/identity.h>
#include <kplt/segkmem.h>
#include <modules/modctl.h>
#include <os/admin/syscalls.h>
#include <os/debug/dump.h>
#include <os/debug/ftrace.h>
#include <os/defer/callb.h>
#include <os/guards.h>
#include <os/held.h>
#include <os/proc/cred.h>
#include <os/proc/syscall.h>
#include <os/signal/siginfo.h>
#include <os/signal/signal.h>
#include <os/sync/semaphore.h>
#include <os/time/clock.h>
#include <vm/swap.h>

namespace {

constexpr size_t BOOT_STRING_SIZE = 256;
constexpr int FLUSH_OLD_DATA = 0;  // ages for rce_flush
constexpr int FLUSH_FOR_CHECKPOINT = -1;

kmutex_t ualock;

// Without a provider of these operations rce_ops is null, and the flush quietly does nothing.
void flush_capping_data(int age) {
  if (rce_ops != nullptr) rce_ops->rce_flush(age);
}

// Only an argument that begins with a slash is taken as a device path and converted. Anything
// else, null included, passes through as it came, so callers need no check of their own.
const char* firmware_form(const char* argument) {
  return argument != nullptr && argument[0] == '/' ? convert_boot_device_name(argument) : argument;
}

// The caller will never return to user mode. It lets go of all that would keep a file system busy, or disturb it.
int strip_caller(proc_t* p) {
  // This is the step that can fail, so it comes before anything is taken from the process: on an
  // error the caller can still return to its program unharmed.
  if (const int error = exitlwps(false)) return error;
  {
    // Declared before the guard and so destroyed after it: the hold on the program's vnode is
    // dropped once p_lock has been released.
    Held<vnode_t> program;
    MutexGuard guard{p_lock(p)};
    prbarrier(p);
    p->p_flag |= ProcFlags::no_zombies;
    p->p_ignore = fillset;
    drop_current_signal(curlwp());
    // With p_exec null, runs_a_program is false for the caller, and kill_all_programs passes over
    // the very process that is running it.
    program.reset(std::exchange(p->p_exec, nullptr));
  }
  closeall(&p->p_user.u_finfo);
  relvm();
  return 0;
}

// The current directory becomes rootdir, with a hold of its own, and a private root directory is
// given up. Both old holds land in locals declared before the guard, so they are released after
// p_lock is.
void move_to_root(proc_t* p) {
  Held<vnode_t> current = Held<vnode_t>::share(rootdir);
  Held<vnode_t> root;
  MutexGuard guard{p_lock(p)};
  current.reset(std::exchange(p->p_user.u_cdir, current.hand_over()));
  root.reset(std::exchange(p->p_user.u_rdir, nullptr));
}

bool runs_a_program(const proc_t& p) { return p.p_exec != nullptr && p.p_as != &kas && p.p_stat != ProcState::zombie; }

// Skips processes already marked as killed, so the loop in kill_all_programs moves on and ends
// even if one of them is slow to die. A process still being created is passed over for as long as
// it is in that state.
proc_t* next_to_kill() {
  for (proc_t& p : all_processes()) {
    if (runs_a_program(p) && p.p_stat != ProcState::creating && !has(p.p_flag, ProcFlags::killed)) return &p;
  }
  return nullptr;
}

// All are stopped first, so that none reacts to the death of another by starting something new.
void kill_all_programs() {
  MutexGuard listed{pidlock};
  for (proc_t& p : all_processes()) {
    if (!runs_a_program(p)) continue;
    MutexGuard guard{p_lock(&p)};
    p.p_flag |= ProcFlags::no_zombies;
    sigtoproc(&p, nullptr, SIGSTOP);
  }
  while (proc_t* p = next_to_kill()) {
    psignal(p, SIGKILL);
    // The wait gives up pidlock, so the process list may change meanwhile; that is why the search
    // restarts from the head each time. It lasts at most hz ticks, one second, so a process that
    // does not go cannot stall the shutdown.
    cv_timedwait(&p->p_srwchan_cv, &pidlock, ticks_from_now(hz));
  }
}

// The order matters: programs die before the file systems they use are unmounted, the root goes
// after the file systems mounted on it, and the messages are saved last so that they include what
// these steps logged.
int shut_down() {
  proc_t* p = curproc();
  // p0 runs no program and has nothing to strip, but its thread may lack a credential. It then
  // gets a share of kcred, whose hold passes to the thread.
  if (p != &p0) {
    if (const int error = strip_caller(p)) return error;
  } else if (curthread->t_cred == nullptr) {
    curthread->t_cred = Held<cred_t>::share(kcred).hand_over();
  }
  kill_all_programs();
  if (p != &p0) move_to_root(p);

  // Taken and not given back in this function, so anyone else who needs the semaphore waits from
  // here on.
  sema_p(&fsflush_sema);
  flush_capping_data(FLUSH_OLD_DATA);
  callb_execute_class(CallbClass::before_unmount, 0);
  vfs_unmountall();
  rootvfs->vfs_op->vfs_mountroot(rootvfs, RootAction::unmount);
  vfs_syncall();
  dump_messages();
  // change_run_state clears this before every attempt, so it is 1 at mdboot only after a completed
  // shutdown; a plain reboot gets there with 0.
  mdboot_invoke_cb = 1;
  return 0;
}

int change_run_state(AdminCommand command, int function, const char* argument) {
  // Finding the lock taken counts as success, since the work is being done by another.
  if (!mutex_tryenter(&ualock)) return 0;
  // Adopts the lock taken above, so that a remount or a failed shutdown releases it on return. The
  // path through mdboot does not come back.
  MutexGuard guard{ualock, already_held};
  mdboot_invoke_cb = 0;
  if (command == AdminCommand::remount) return rootvfs->vfs_op->vfs_mountroot(rootvfs, RootAction::remount);
  if (command == AdminCommand::shutdown) {
    if (const int error = shut_down()) return error;
  }
  mdboot(raw(command), function, firmware_form(argument));
}

// The code that does this is a module, loaded on demand; if it cannot be loaded the request is
// unsupported. Capping data is flushed both before the checkpoint and after it, whether or not cpr
// succeeded.
int checkpoint(int function) {
  if (modload("misc", "cpr") == -1) return ENOTSUP;
  flush_capping_data(FLUSH_FOR_CHECKPOINT);
  const int error = cpr(function);
  flush_capping_data(FLUSH_FOR_CHECKPOINT);
  return error;
}

// ADMIN_NO_SYNC takes no dump: it sets in_sync and returns. Any other function is stored as what
// to do after the panic. The boot string may point into the stack frame of uadmin, which stays
// valid because panic never returns.
int force_dump(int function, const char* argument) {
  if (function == ADMIN_NO_SYNC) {
    in_sync = 1;
    return 0;
  }
  panic_bootfcn = function;
  panic_forced = 1;
  panic_bootstr = firmware_form(argument);
  panic("forced crash dump initiated at user request");
}

int control_tracing(int function) {
  if (function != ADMIN_TRACE_START && function != ADMIN_TRACE_STOP) return EINVAL;
  function == ADMIN_TRACE_START ? ftrace_start() : ftrace_stop();
  return 0;
}

bool takes_boot_string(AdminCommand command) {
  return command == AdminCommand::reboot || command == AdminCommand::shutdown || command == AdminCommand::dump;
}

}  // namespace

// An unknown command yields EINVAL even to a caller without privilege; EPERM is for commands that
// exist. Those without a case of their own, such as reboot, shutdown and remount, share
// change_run_state.
int kadmin(AdminCommand command, int function, const char* argument, cred_t* cr) {
  const bool known =
      (command >= AdminCommand::reboot && command <= AdminCommand::dump) || command == AdminCommand::trace;
  if (!known) return EINVAL;
  if (!suser(cr)) return EPERM;
  switch (command) {
    case AdminCommand::checkpoint: return checkpoint(function);
    case AdminCommand::dump: return force_dump(function, argument);
    case AdminCommand::trace: return control_tracing(function);
    default: return change_run_state(command, function, argument);
  }
}

int uadmin(AdminCommand command, int function, uintptr_t argument) {
  // Swap requests are answered here because kadmin does not know the command. On success the
  // caller gets the result swapctl stored, not just zero.
  if (command == AdminCommand::swap) {
    int result = 0;
    const int error = swapctl(SwapCommand(function), reinterpret_cast<void*>(argument), &result);
    return error == 0 ? result : set_errno(error);
  }
  // A boot string that cannot be read is no reason to stay up.
  char text[BOOT_STRING_SIZE];
  // The command is tested first, so for commands that take no string the argument is never read as
  // an address.
  const bool given =
      takes_boot_string(command) && argument != 0 && UserPtr<char>{argument}.read_string(text, sizeof text) == 0;
  return syscall_result(kadmin(command, function, given ? text : nullptr, curcred()));
}
