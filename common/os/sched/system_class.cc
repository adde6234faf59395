// The system class, in which the kernel's own threads run: fixed priorities, no time slices, no parameters.
#include <kplt/dispatch.h>
#include <os/guards.h>
#include <os/proc/proc.h>
#include <os/sched/class.h>
#include <os/tunables.h>

namespace {

// Each fits any slot with the right result.
template <typename... Args>
int sys_nosys(Args...) {
  return ENOSYS;
}

template <typename... Args>
void sys_nullsys(Args...) {}

int sys_getclpri(pcpri_t* range) {
  range->pc_clpmax = maxclsyspri;
  range->pc_clpmin = 0;
  return 0;
}

int sys_alloc(void** data, AllocFlags) {
  *data = nullptr;
  return 0;
}

// A new thread starts out in this class, so entering it takes nothing.
int sys_enterclass(kthread_t*, id_t, void*, cred*, void*) { return 0; }
int sys_canexit(kthread_t*, cred*) { return 0; }
int sys_fork(kthread_t*, kthread_t*, void*) { return 0; }
pri_t sys_swappri(kthread_t*, SwapKind) { return SWAP_NOT_NOW; }
int sys_donice(kthread_t*, cred*, int, int*) { return EINVAL; }

}  // namespace

void sys_forkret(kthread_t* t, kthread_t* child) {
  MutexGuard child_guard{p_lock(child->t_procp)};
  mutex_exit(&pidlock);  // handed over by fork; it kept the child from being waited for until now
  continuelwps(child->t_procp);
  child_guard.unlock();

  MutexGuard parent_guard{p_lock(t->t_procp)};
  continuelwps(t->t_procp);
}

classfuncs_t sys_classfuncs = {
    .sclass =
        {
            .cl_admin = sys_nosys,
            .cl_getclinfo = sys_nosys,
            .cl_parmsin = sys_nosys,
            .cl_parmsout = sys_nosys,
            .cl_vaparmsin = sys_nosys,
            .cl_vaparmsout = sys_nosys,
            .cl_getclpri = sys_getclpri,
            .cl_alloc = sys_alloc,
            .cl_free = sys_nullsys,
        },
    .thread =
        {
            .cl_enterclass = sys_enterclass,
            .cl_exitclass = sys_nullsys,
            .cl_canexit = sys_canexit,
            .cl_fork = sys_fork,
            .cl_forkret = sys_forkret,
            .cl_parmsget = sys_nullsys,
            .cl_parmsset = sys_nosys,
            .cl_stop = sys_nullsys,
            .cl_exit = sys_nullsys,
            .cl_active = sys_nullsys,
            .cl_inactive = sys_nullsys,
            .cl_swapin = sys_swappri,
            .cl_swapout = sys_swappri,
            .cl_trapret = sys_nullsys,
            .cl_preempt = setfrontdq,
            .cl_setrun = setbackdq,
            .cl_sleep = sys_nullsys,
            .cl_tick = sys_nullsys,
            .cl_wakeup = setbackdq,
            .cl_donice = sys_donice,
            .cl_globpri = sys_nosys,
            .cl_set_process_group = sys_nullsys,
            .cl_yield = setbackdq,  // a thread that yields and is not queued would never run again
        },
};

pri_t sys_init(id_t, int, classfuncs_t** funcs) {
  *funcs = &sys_classfuncs;
  return static_cast<pri_t>(v.v_maxsyspri);
}
