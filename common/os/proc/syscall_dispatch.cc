// The calls that stand between the trap code and a handler: the indirect call, calls with arguments on the stack, calls
// that live in modules, and calls that do not exist.

#include <modules/bindings.h>
#include <modules/modctl.h>
#include <os/guards.h>
#include <os/proc/syscall.h>
#include <os/signal/signal.h>
#include <os/user_ptr.h>

namespace {

bool is_call(int sysnum) { return sysnum > 0 && sysnum < NSYSCALL; }

int argument_count(int sysnum) {
  if (!is_call(sysnum)) return 0;
  const sysent_t& entry = sysent[sysnum];
  if (entry.sy_narg != 0 || !has(entry.sy_flags, SysentFlags::loadable)) return entry.sy_narg;
  RwGuard loaded{*lock_syscall(&sysent, sysnum), already_held};
  return entry.sy_narg;
}

// Loads the module of a loadable call and gives it held shared, which keeps it installed; null if it cannot be loaded.
//
// A module that an unload is working on is held exclusively until the unload has finished, and its mod_installed may
// still say yes while its _fini is emptying the entry. So this waits for such a hold to go, and loads the module again
// if the unload took it away.
modctl* hold_syscall_module(const char* name) {
  for (;;) {
    if (modload("sys", name) == -1) return nullptr;
    modctl* module = mod_find_by_filename("sys", name);
    if (module == nullptr) continue;
    MutexGuard guard{mod_lock};
    if (mod_hold_by_modctl(module, ModHold::shared)) continue;  // it was busy: look again
    if (module->mod_installed) return module;
    mod_release(module, ModHold::shared);
  }
}

}  // namespace

int nosys() {
  psignal(curproc(), SIGSYS);
  return set_errno(ENOSYS);
}

int nosys_vector(const uint32_t*, rval_t*) { return nosys(); }

int save_syscall_args() {
  klwp_t* lwp = curlwp();
  if (lwp->lwp_argsaved || curthread->t_sysnum == 0) return 0;

  const regs* rp = lwp->lwp_regs;
  const int count = argument_count(curthread->t_sysnum);
  int in_registers = REGISTER_ARGS;
  if (count > 0 && uint32_t(rp->r_g1) == SYS_indir) {  // the number took the first register
    in_registers = 0;
    for (const int64_t value : {rp->r_o1, rp->r_o2, rp->r_o3, rp->r_o4, rp->r_o5}) lwp->lwp_arg[in_registers++] = value;
  }
  if (count > in_registers) {
    const UserPtr<const uint32_t> on_stack{uintptr_t(rp->r_o6) + STACK_ARGUMENTS};
    if (on_stack.read(lwp->lwp_arg + in_registers, min(count, MAXSYSARGS) - in_registers) != 0) return -1;
  }
  lwp->lwp_ap = lwp->lwp_arg;
  lwp->lwp_argsaved = true;
  set_post_sys(curthread);  // to clear that again
  return 0;
}

int get_syscall_args(klwp_t* lwp, uint32_t* args, int* count) {
  const int sysnum = lwp->lwp_thread->t_sysnum;
  *count = is_call(sysnum) ? sysent[sysnum].sy_narg : 0;
  for (int i = 0; i < *count; i++) args[i] = lwp->lwp_ap[i];
  return sysnum;
}

int64_t syscall_ap() {
  klwp_t* lwp = curlwp();
  const sysent_t& entry = sysent[curthread->t_sysnum];
  if (entry.sy_narg > REGISTER_ARGS && save_syscall_args() != 0) return set_errno(EFAULT);
  rval_t result{0, int(lwp->lwp_regs->r_o1)};
  lwp->lwp_error = 0;
  if (const int error = entry.sy_call.vector(lwp->lwp_ap, &result)) return set_errno(error);
  return result_pair(result.r_val1, result.r_val2);
}

int64_t indir(uint32_t code, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  if (!is_call(code)) {
    curthread->t_sysnum = SYS_NONE;  // so that post_syscall ends it as the call it is refused as
    return nosys();
  }
  curthread->t_sysnum = code;
  if (save_syscall_args() != 0) return set_errno(EFAULT);
  return sysent[code].sy_callc(a0, a1, a2, a3, a4, curlwp()->lwp_arg[5]);
}

// An entry that is empty once its installed module is held is not that module's: the call fails with ENOSYS.
krwlock_t* lock_syscall(SyscallTable* table, unsigned code) {
  const sysent_t& entry = (*table)[code];
  krwlock_t* lock = entry.sy_lock;
  rw_enter(lock, RwMode::reader);
  const char* name = mod_getsysname(code);
  if (has(entry.sy_flags, SysentFlags::loaded) || name == nullptr) return lock;

  rw_exit(lock);
  modctl* module = hold_syscall_module(name);
  rw_enter(lock, RwMode::reader);
  if (module != nullptr) mod_release_mod(module, ModHold::shared);  // the reader's hold keeps the entry from now on
  return lock;
}

int64_t loadable_syscall(uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4, uint32_t a5) {
  kthread_t* t = curthread;
  const sysent_t& entry = sysent[t->t_sysnum];
  RwGuard loaded{*lock_syscall(&sysent, t->t_sysnum), already_held};
  if (!has(entry.sy_flags, SysentFlags::loaded)) return nosys();

  // The lock only keeps the module in place, and does not earn the call a kernel priority.
  t->t_kpri_req--;
  ScopeExit restore{[t] { t->t_kpri_req++; }};
  return has(entry.sy_flags, SysentFlags::register_args) ? entry.sy_call.direct(a0, a1, a2, a3, a4, a5) : syscall_ap();
}
