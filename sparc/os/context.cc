// Saving and resuming user contexts, the LWP's private pointer, and the table of user trap handlers.
//
// A context is trusted for nothing: it is copied in whole before any of it is applied, and the platform takes from it
// only what a program could have set itself. The table of handlers is shared by a process's LWPs and changed
// atomically.
#include <kplt/absent/extensions.h>
#include <kplt/atomic.h>
#include <kplt/fpu.h>
#include <kplt/trap.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>
#include <os/signal/signal.h>
#include <sparc/context.h>

namespace {

// Tries three sources in order: the description the program registered, if it can still be read
// and has a size; the alternate stack, if the LWP is running on it; and last the main stack. The
// main stack grows down from p_usrstack, so its base is p_usrstack - p_stksize. An unreadable
// description is passed over, not reported.
stack_t current_stack(const klwp_t* lwp) {
  stack_t described;
  if (lwp->lwp_ustack != 0 && UserPtr<stack_t>(lwp->lwp_ustack).read(described) == 0 && described.ss_size != 0) {
    return described;
  }
  if (lwp->lwp_sigaltstack.ss_flags == StackFlags::on_stack) return lwp->lwp_sigaltstack;
  const proc_t* p = lwp->lwp_procp;
  return {p->p_usrstack - p->p_stksize, p->p_stksize, StackFlags::none};
}

// A context, and everything that it points to, in the kernel.
class IncomingContext {
 public:
  // Copies the context in pieces, so that the floating-point part is fetched only when its flag is
  // set and otherwise stays zero. The pointers to the queue, the windows and the extra registers
  // are then exchanged for kernel copies held by this object, which must therefore outlive any use
  // of `context`.
  int read(UserPtr<ucontext_t> from) {
    mcontext_t& machine = context.uc_mcontext;
    // A part has the same offset in the program's context as in the kernel's, so the kernel
    // address alone gives both source and destination.
    const auto read_part = [&](void* part, size_t size) {
      return (from.as<char>() + (static_cast<char*>(part) - reinterpret_cast<char*>(&context)))
          .read(static_cast<char*>(part), size);
    };
    if (read_part(&context, offsetof(ucontext_t, uc_mcontext.fpregs)) != 0) return EFAULT;
    if (read_part(&machine.xrs, sizeof machine.xrs) != 0) return EFAULT;
    if (has(context.uc_flags, ContextFlags::fpu)) {
      if (read_part(&machine.fpregs, sizeof machine.fpregs) != 0) return EFAULT;
      if (const int error = read_queue(machine.fpregs)) return error;
    }
    if (const int error = machine.gwins != nullptr ? read_windows(machine.gwins) : 0) return error;
    return read_extra_registers();
  }

  ucontext_t context{};

 private:
  // The exchange leaves the kernel's queue in fpu_q and yields the program's address. A null
  // address counts as an empty queue. The two upper bounds keep fpu_qcnt * fpu_q_entrysize within
  // queue_.
  int read_queue(fpregset_t& fp) {
    const UserPtr<void> from{std::exchange(fp.fpu_q, queue_)};
    if (!from) fp.fpu_qcnt = 0;
    if (fp.fpu_qcnt == 0) return 0;
    if (fp.fpu_qcnt > FP_QUEUE_MAX || fp.fpu_q_entrysize == 0 || fp.fpu_q_entrysize > sizeof(fq)) return EINVAL;
    return from.read(queue_, fp.fpu_qcnt * fp.fpu_q_entrysize);
  }

  // `gwins` is a reference to the context's own pointer, so the program's address has to be saved
  // in `from` before the buffer replaces it. Only the windows in use are copied: for a count of 2,
  // the header and two of them, with the rest left zero.
  int read_windows(gwindows_t*& gwins) {
    const UserPtr<void> from{gwins};
    int32_t count;
    if (from.as<int32_t>().read(count) != 0) return EFAULT;
    // A negative count would become a huge size when multiplied by sizeof.
    if (count < 0 || count > NWINDOWS) return EINVAL;

    windows_ = KmemBuffer<gwindows_t>::zeroed(1);
    gwins = windows_.get();
    const int error = from.read(gwins, offsetof(gwindows_t, wbuf) + count * sizeof(rwindow));
    gwins->wbcnt = count;  // another LWP may have changed it since it was checked
    return error;
  }

  // Without extra registers the pointer is cleared. Otherwise the program's address is taken out
  // first, because xregs_setptr overwrites it with that of the kernel buffer.
  int read_extra_registers() {
    const klwp_t* lwp = curlwp();
    const size_t size = xregs_hasptr(lwp, &context) ? xregs_getsize(curproc()) : 0;
    if (size == 0) {
      xregs_clrptr(lwp, &context);
      return 0;
    }
    const UserPtr<char> from{xregs_getptr(lwp, &context)};
    extra_ = KmemBuffer<char>::zeroed(size);
    xregs_setptr(lwp, &context, extra_.get());
    return from.read(extra_.get(), size);
  }

  fq queue_[FP_QUEUE_MAX] = {};
  KmemBuffer<gwindows_t> windows_;
  KmemBuffer<char> extra_;
};

int get_context(UserPtr<ucontext_t> to) {
  ucontext_t context;
  savecontext(&context, &curthread->t_hold);
  // The program gets an empty queue, so a context handed back unchanged gives read_queue nothing
  // to copy.
  context.uc_mcontext.fpregs.fpu_q = nullptr;
  context.uc_mcontext.fpregs.fpu_qcnt = 0;
  return to.write(context);
}

// A null context ends the process with status 0. All reading is finished before restorecontext
// starts, so an error returns to the caller with its old context intact.
int set_context(UserPtr<ucontext_t> from) {
  if (!from) exit(ChildStatus::exited, 0);
  IncomingContext incoming;
  if (const int error = incoming.read(from)) return error;
  restorecontext(&incoming.context);

  // There is no failing now: the registers are the new context's.
  const UserPtr<stack_t> description{curlwp()->lwp_ustack};
  // current_stack consults this description first, so it has to follow the switch or the next
  // saved context would name the old stack.
  if (description && has(incoming.context.uc_flags, ContextFlags::stack))
    (void)description.write(incoming.context.uc_stack);
  return 0;
}

// The read is only a probe. The address is kept and not the contents, so current_stack sees
// whatever the program has stored there by the time it looks.
int set_stack_description(UserPtr<stack_t> description) {
  stack_t readable;
  if (const int error = description.read(readable)) return error;
  curlwp()->lwp_ustack = description.address();
  return 0;
}

// Allocates the table on first use. Two LWPs may both find none and both allocate; casptr returns
// null to just one of them, which gives up ownership of its buffer to the process. Both then
// return the pointer that was installed.
uintptr_t* utrap_table(proc_t* p) {
  if (read_once(p->p_utraps) == nullptr) {
    auto table = KmemBuffer<uintptr_t>::zeroed(UTRAP_SLOTS);
    if (casptr(&p->p_utraps, nullptr, table.get()) == nullptr) table.release();
  }
  return p->p_utraps;
}

}  // namespace

void savecontext(ucontext_t* ucp, const k_sigset_t* mask) {
  klwp_t* lwp = curlwp();
  // get_context writes out the whole structure from an uninitialised local, so padding and fields
  // not set below must not carry old kernel stack contents.
  bzero(ucp, sizeof *ucp);
  flush_user_windows_to_stack();

  ucp->uc_link = reinterpret_cast<ucontext_t*>(lwp->lwp_oldcontext);
  ucp->uc_sigmask.signals = *mask;
  ucp->uc_stack = current_stack(lwp);
  getgregs(lwp, ucp->uc_mcontext.gregs);
  getfpregs(lwp, &ucp->uc_mcontext.fpregs);
  // With the floating-point unit off the flag is left out, and a later restore then leaves the
  // floating-point registers alone.
  ucp->uc_flags = ucp->uc_mcontext.fpregs.fpu_en != 0 ? ContextFlags::all : ContextFlags::all & ~ContextFlags::fpu;
}

// Applies the parts that uc_flags names; the link is taken regardless. Pointers within the context
// are followed as kernel addresses, so it must come from the kernel or have been through
// IncomingContext.
void restorecontext(ucontext_t* ucp) {
  klwp_t* lwp = curlwp();
  mcontext_t& machine = ucp->uc_mcontext;
  flush_user_windows_to_stack();
  if (lwp->lwp_pcb.pcb_xregstat != XREGNONE) xregrestore(lwp, false);
  lwp->lwp_oldcontext = reinterpret_cast<uintptr_t>(ucp->uc_link);

  if (has(ucp->uc_flags, ContextFlags::stack)) {
    if (ucp->uc_stack.ss_flags == StackFlags::on_stack) {
      lwp->lwp_sigaltstack = ucp->uc_stack;
    } else {
      // Only the mark is cleared: the alternate stack keeps its address and size for the next
      // signal.
      lwp->lwp_sigaltstack.ss_flags &= ~StackFlags::on_stack;
    }
  }
  if (has(ucp->uc_flags, ContextFlags::registers)) {
    discard_user_windows();  // those that could not be stored belong to the stack being left
    if (machine.gwins != nullptr) setgwins(lwp, machine.gwins);
    setgregs(lwp, machine.gregs);
    xregs_setgregs(lwp, xregs_getptr(lwp, ucp));
  }
  if (has(ucp->uc_flags, ContextFlags::fpu)) {
    setfpregs(lwp, &machine.fpregs);
    xregs_setfpregs(lwp, xregs_getptr(lwp, ucp));
  }
  if (has(ucp->uc_flags, ContextFlags::sigmask)) {
    k_sigset_t mask = ucp->uc_sigmask.signals;
    // Signals that may not be blocked are dropped from the mask silently, with no error.
    sigdiffset(&mask, &cantmask);
    sigreplace(&mask, nullptr);
  }
  // Last, so that a trap is judged by the new context's mask.
  if (has(ucp->uc_flags, ContextFlags::fpu)) run_fpq(lwp, &machine.fpregs);
}

int getsetcontext(ContextCommand command, UserPtr<ucontext_t> arg) {
  switch (command) {
    case ContextCommand::get: return syscall_result(get_context(arg));
    case ContextCommand::set: return syscall_result(set_context(arg));
    // Hands back the address of the registered description, not the stack_t itself.
    case ContextCommand::get_stack: return syscall_result(arg.as<uintptr_t>().write(curlwp()->lwp_ustack));
    case ContextCommand::set_stack: return syscall_result(set_stack_description(arg.as<stack_t>()));
  }
  return set_errno(EINVAL);
}

// The private pointer is the saved %g7, so a new value takes effect when the LWP's registers are
// reloaded on return.
int lwp_getprivate() { return static_cast<int>(curlwp()->lwp_regs->r_g7); }

int lwp_setprivate(uint32_t value) {
  curlwp()->lwp_regs->r_g7 = value;
  return 0;
}

// The arguments are checked before the table is created, so a refused call allocates nothing.
// UTRAP_NO_CHANGE is a request to look only, and is exempt from the alignment check because it is
// not an address.
int install_utrap(UserTrap type, uint32_t handler, UserPtr<uint32_t> old_handler) {
  if (type != UserTrap::fp_disabled && type != UserTrap::misaligned) return set_errno(EINVAL);
  if (type == UserTrap::fp_disabled && zorvane_call_bug) {
    cmn_err(Severity::warning, "UTRAP_V8P_FP_DISABLED not supported for cpu version < 2.2");
    return set_errno(ENOSYS);
  }
  if (handler != UTRAP_NO_CHANGE && !is_aligned(handler, sizeof(uint32_t))) return set_errno(EINVAL);

  uintptr_t* slot = &utrap_table(curproc())[raw(type)];
  // Exchanging in one step gives each of two competing LWPs the handler that it really replaced.
  const uint32_t old = handler == UTRAP_NO_CHANGE ? read_once(*slot) : swap32(slot, handler);
  return old_handler && old_handler.write(old) != 0 ? set_errno(EINVAL) : 0;
}

// The child gets its own copy, so a handler installed later in one process does not appear in the
// other. Without a table the child starts with none, and utrap_table makes one on demand.
void utrap_dup(proc_t* parent, proc_t* child) {
  const uintptr_t* table = parent->p_utraps;
  child->p_utraps = table != nullptr ? kmem_new_array<uintptr_t>(UTRAP_SLOTS) : nullptr;
  if (table != nullptr) bcopy(table, child->p_utraps, UTRAP_SLOTS * sizeof *table);
}

// The pointer is cleared as it is taken, so a second call finds nothing to free.
void utrap_free(proc_t* p) {
  if (p->p_utraps != nullptr) kmem_delete_array(std::exchange(p->p_utraps, nullptr), UTRAP_SLOTS);
}
