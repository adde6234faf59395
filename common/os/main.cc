// The kernel's start-up: from the platform's hand-over on the boot processor to process 0 becoming the swapper.
//
// The order is the point of this file. Each phase may use everything that the earlier ones set up, and nothing else.

#include <devices/devinfo.h>
#include <devices/hotplug.h>
#include <devices/power/power.h>
#include <fs/vfs.h>
#include <kplt/absent/audit.h>
#include <kplt/absent/cluster.h>
#include <kplt/absent/network.h>
#include <kplt/absent/rce.h>
#include <kplt/console.h>
#include <kplt/dispatch.h>
#include <kplt/lgrp.h>
#include <kplt/processor.h>
#include <kplt/segkmem.h>
#include <modules/modctl.h>
#include <os/boot.h>
#include <os/defer/callb.h>
#include <os/defer/errorq.h>
#include <os/lib/string.h>
#include <os/proc/proc.h>
#include <os/resource/exacct.h>
#include <os/sched/class.h>
#include <os/thread/lifecycle.h>
#include <os/time/clock.h>
#include <vm/pageout.h>
#include <vm/physio.h>
#include <vm/seg.h>

// Runs the start-up phases one after another on process 0: set-up with interrupts masked, opening
// interrupts, mounting the root and attaching devices, starting the other processors, then
// creating the system's processes and threads. The flags here record how far it has come or how
// the machine was booted. A process or thread that start_process or start_thread cannot create is
// fatal, and main ends in sched.
ClusterFlags cluster_bootflags;
int interrupts_unleashed;
int swaploaded;
int netboot;

namespace {

constexpr pri_t INIT_PRIORITY = 59;

// A null entry ends the table, so one that holds nothing else runs nothing.
void run_all(const Initialiser* table) {
  for (; *table != nullptr; table++) (*table)();
}

void start_with_interrupts_masked() {
  startup();
  segkmem_gc();
  callb_init();
  callout_init();
  cbe_init();
  clock_init();
  hotplug_daemon_init();
  run_all(init_tbl);
  vm_init();
  physio_bufs_init();
}

void unleash_interrupts() {
  curlwp()->lwp_error = 0;
  spl0();
  // Set only after spl0, so that a reader who sees 1 knows the level has already dropped.
  interrupts_unleashed = 1;
}

// The time of day is known only once the root file system has been consulted.
void note_start_time() {
  gethrestime(&p0.p_user.u_start);
  // Copied from u_start rather than read again, so that the thread and its process agree on the
  // second they started.
  curthread->t_start = p0.p_user.u_start.tv_sec;
  p0.p_mstart = gethrtime();
  init_mstate(curthread, Microstate::system);
}

void start_from_root() {
  vfs_mountroot();
  errorq_init();
  cpu_kstat_init(curcpu());
  pm_adjust_timestamps();
  post_startup();
  swaploaded = 1;
  audit_init();
  if (!netboot) strplumb();
  note_start_time();
  consconfig();
  i_ddi_forceattach_drivers();
  setupclock(false);
  process_cache = kmem_cache_create("process_cache", sizeof(proc_t), 0);
  exacct_init();
}

void start_other_processors() {
  // The steps after this one run with the other processors already started.
  start_other_cpus(0);
  lgrp_root_init();
  kmem_mp_init();
  vmem_update(nullptr);
  run_all(mp_init_tbl);
  pm_cfb_setup();
}

// A process body that must not return; the panic catches it if cluster() does.
void cluster_wrapper() {
  cluster();
  panic("cluster()  returned");
}

void start_process(void (*body)(), id_t cid, pri_t pri, const char* complaint) {
  if (newproc(body, cid, pri) != 0) panic(complaint);
}

// The null stack leaves thread_create to allocate one, with a `stack_size` of 0 asking for the
// default. The threads belong to process 0.
void start_thread(void (*body)(), size_t stack_size, const char* complaint) {
  if (thread_create(nullptr, stack_size, body, nullptr, 0, &p0, ThreadState::runnable, minclsyspri) == nullptr) {
    panic(complaint);
  }
}

void start_daemons() {
  // init is created first, since by Unix convention it is process 1.
  start_process(icode, initcid, INIT_PRIORITY, "main: unable to fork init.");
  start_process(pageout, syscid, maxclsyspri - 1, "main: unable to fork pageout()");
  start_process(fsflush, syscid, minclsyspri, "main: unable to fork fsflush()");
  if (has(cluster_bootflags, ClusterFlags::booted)) {
    start_process(cluster_wrapper, syscid, minclsyspri, "main: unable to fork cluster()");
  }
  start_thread(thread_reaper, 0, "main: unable to create thread_reaper thread");
  start_thread(mod_uninstall_daemon, _defaultstksz, "main: unable to create module uninstall thread");
  start_thread(seg_pasync_thread, PAGESIZE, "main: unable to create page async thread");
  // The operations table may be null, and then there is nothing to start.
  if (rce_ops != nullptr) rce_ops->rce_start(syscid, minclsyspri);
}

}  // namespace

void main() {
  start_with_interrupts_masked();
  unleash_interrupts();
  start_from_root();
  start_other_processors();
  start_daemons();
  pid_setmin();

  // Process 0 never went through exec, which would have filled in these names, so they are set by
  // hand.
  strcpy(p0.p_user.u_psargs, "sched");
  strcpy(p0.p_user.u_comm, "sched");
  // Does not return: this thread carries on as the swapper.
  sched();
}
