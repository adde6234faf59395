// User contexts, the LWP's private pointer, and user trap handlers.
#pragma once

#include <abi/context.h>
#include <abi/sigset.h>
#include <os/user_ptr.h>

struct proc;

constexpr size_t UTRAP_SLOTS = 34;  // `p_utraps` is null, or this many addresses indexed by UserTrap

extern "C" {

// Both act on the calling LWP. The pointers of a context to restore lead to kernel memory.
void savecontext(ucontext_t* ucp, const k_sigset_t* mask);
void restorecontext(ucontext_t* ucp);

void utrap_dup(proc* parent, proc* child);
void utrap_free(proc* p);

// System calls.
int getsetcontext(ContextCommand command, UserPtr<ucontext_t> arg);
int lwp_getprivate();
int lwp_setprivate(uint32_t value);
int install_utrap(UserTrap type, uint32_t handler, UserPtr<uint32_t> old_handler);

}  // extern "C"
