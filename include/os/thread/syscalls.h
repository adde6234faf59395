// The system calls that manage the LWPs of the calling process.
#pragma once

#include <abi/context.h>
#include <abi/lwp.h>
#include <os/user_ptr.h>

extern "C" {

int syslwp_create(UserPtr<const ucontext_t> context, LwpCreateFlags flags, UserPtr<id_t> result);
[[noreturn]] void syslwp_exit();
int lwp_self();
int64_t syslwp_suspend(id_t lwpid);  // (0, the call that it stopped in)
int syslwp_continue(id_t lwpid);
int lwp_wait(id_t lwpid, UserPtr<id_t> departed);  // 0 for any
int lwp_detach(id_t lwpid);
int lwp_info(UserPtr<lwpinfo> result);
int syslwp_park(ParkCommand command, uintptr_t first, uintptr_t second);
}
