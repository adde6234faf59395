// The platform's steps of start-up: everything that `main` expects to find standing, in the order it can be built.
#include <devices/devinfo.h>
#include <devices/power/power.h>
#include <fs/buf.h>
#include <fs/dnlc.h>
#include <fs/fbuf.h>
#include <fs/file.h>
#include <fs/flock.h>
#include <fs/vfs.h>
#include <kplt/dispatch.h>
#include <kplt/fpu.h>
#include <kplt/kobj.h>
#include <kplt/memory.h>
#include <kplt/prom.h>
#include <kplt/rctlproc.h>
#include <kplt/segkmem.h>
#include <kplt/trap.h>
#include <modules/modctl.h>
#include <modules/sysfile.h>
#include <os/boot.h>
#include <os/copy.h>
#include <os/debug/ftrace.h>
#include <os/defer/softcall.h>
#include <os/defer/taskq.h>
#include <os/lib/misc.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <os/sched/schedctl.h>
#include <os/thread/lwp.h>
#include <os/time/clock.h>
#include <os/time/timer.h>
#include <os/tunables.h>
#include <streams/head.h>

#include "internal.h"

// Completes the boot thread and brings the platform up in steps whose order matters. t0 arrives
// with its processor, interrupt level and lock already set by init_cpu_record; boot_main adds the
// rest and enters main. startup builds the dispatcher, memory, modules and interrupts, while the
// remaining steps are listed in tables that end in null.
kthread_t t0;

namespace {

klwp_t lwp0;

void complete_boot_thread() {
  t0.t_stkbase = boot_stack;
  // Stacks grow downwards, so the thread's stack starts at the high end of the array.
  t0.t_stk = boot_stack + BOOT_STACK_SIZE;
  t0.t_procp = &p0;
  t0.t_plockp = &p0.p_lockp->pl_lock;
  t0.t_lwp = &lwp0;
  // Alone in its lists, t0 is its own neighbour on both sides, so another thread can be linked in
  // without a test for an empty list.
  t0.t_next = t0.t_prev = t0.t_forw = t0.t_back = &t0;
  t0.t_schedflag = SchedFlags::loaded | SchedFlags::dont_swap;
  t0.t_pri = HIGHEST_SYSTEM_PRIORITY - 3;
  // Processors are numbered from 0, so -1 binds the thread to none.
  t0.t_bind_cpu = t0.t_bind_pset = -1;
  t0.t_copyops = &default_copyops;
  lwp0.lwp_thread = &t0;
  lwp0.lwp_procp = &p0;
  lwp0.lwp_ap = lwp0.lwp_arg;
  p0.p_as = &kas;
}

// Entries of init_tbl take no argument, so the call that needs one is wrapped.
void set_time_of_day() { clkset(TIME_UNKNOWN); }

}  // namespace

// start.S calls this as t0, on the kernel's own tables.
extern "C" [[noreturn]] void boot_main() {
  complete_boot_thread();
  timers_init();
  mark_stage("start");
  main();
}

void startup() {
  panicbuf_log = 0;  // a panic keeps nothing of its own there, so all of it is for recent messages
  // This processor is already running, so it is marked ready at once; the others set that flag
  // themselves in come_alive.
  curcpu()->cpu_flags = CpuFlags::exists | CpuFlags::running | CpuFlags::ready | CpuFlags::interrupts_enabled;
  dispinit();
  kobj_init();
  check_boot_version(BOOT_VERSION);
  bootflags();

  startup_memory();
  kmem_init();
  tunables_init();
  startup_vm();
  mod_setup();
  kern_setup1();

  // The threads come before interrupts_init, so that they exist by the time interrupts are set up.
  create_interrupt_threads(curcpu());
  softcall_init();
  interrupts_init();
  setup_ddi();
  i_ddi_init_root();
}

// The null marks the end, so new steps go above it.
const Initialiser init_tbl[] = {
    system_taskq_init,
    ftrace_init,
    space_init,
    set_time_of_day,
    binit,
    finit,
    flk_init,
    fdb_init,
    dnlc_init,
    vfsinit,
    strinit,
    pm_init,
    schedctl_init,
    clock_timer_init,
    clock_realtime_init,
    clock_highres_init,
    fp_kstat_init,
    nullptr,
};

void post_startup() {
  mod_sysctl(SysPass::forceload, nullptr);
  dispinit_classes();
}

const Initialiser mp_init_tbl[] = {mp_strinit, deadman_init, nullptr};
