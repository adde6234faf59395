// The processors. `cpu_lock` guards the lists of them and their flags; a record's other members belong to the
// processor itself, or to the dispatcher lock named beside them.
#pragma once

#include <abi/processor.h>
#include <kplt/level.h>
#include <kplt/run_queue.h>
#include <os/debug/ftrace.h>

struct cyc_cpu;
struct cyc_id;

enum class CpuFlags : uint16_t {
  none = 0,
  running = 0x1,  // it has been started
  ready = 0x2,    // it answers cross-calls
  quiesced = 0x4,
  exists = 0x8,
  interrupts_enabled = 0x10,
  offline = 0x20,
  powered_off = 0x40,
};
KIVRA_FLAG_SET(CpuFlags);

// Event counts. Each processor adds to its own without a lock, so a preempted addition may rarely be lost.
struct cpu_sysinfo_t {
  uint32_t syscall;
  uint32_t trap;
  uint32_t intr;
  uint32_t intrthread;
  uint32_t intrblk;
  uint32_t xcalls;
  uint32_t mutex_adenters;
  uint32_t rw_rdfails;
  uint32_t rw_wrfails;

  uint32_t pswitch;
  uint32_t inv_swtch;
  uint32_t idlethread;
  uint32_t cpumigrate;

  // What the clock found the processor doing.
  uint32_t idle_ticks;
  uint32_t user_ticks;
  uint32_t kernel_ticks;
  uint32_t wait_ticks;  // idle while threads waited for something
  uint32_t wait_io;     // and that was I/O

  // Terminal drivers' interrupts and characters.
  uint32_t rcvint;
  uint32_t xmtint;
  uint32_t mdmint;
  uint32_t rawch;
  uint32_t canch;
  uint32_t outch;

  uint32_t nthreads;
  uint32_t sysfork;
  uint32_t sysvfork;
  uint32_t sysexec;
  uint32_t procovf;

  uint32_t sysread;
  uint32_t syswrite;
  uint32_t readch;
  uint32_t writech;
  uint32_t namei;
  uint32_t bread;
  uint32_t bwrite;
  uint32_t lread;
  uint32_t lwrite;
  uint32_t bawrite;
  uint32_t phread;
  uint32_t phwrite;

  uint32_t modload;
  uint32_t modunload;
};

struct cpu_vminfo_t {
  uint32_t as_fault;
  uint32_t prot_fault;
  uint32_t kernel_asflt;
  uint32_t softlock;
  uint32_t cow_fault;
  uint32_t maj_fault;
  uint32_t zfod;

  uint32_t pgin;
  uint32_t pgpgin;
  uint32_t anonpgin;  // pgpgin, by kind
  uint32_t execpgin;
  uint32_t fspgin;
  uint32_t pgout;
  uint32_t pgpgout;
  uint32_t pgrec;
  uint32_t pgfrec;

  uint32_t pgrrun;  // scans of the page daemon
  uint32_t scan;
  uint32_t rev;  // its laps
  uint32_t dfree;
  uint32_t anonpgout, execpgout, fspgout;
  uint32_t anonfree, execfree, fsfree;

  uint32_t swapin, pgswapin;
  uint32_t swapout, pgswapout;
};

struct cpu_syswait_t {
  int32_t iowait;
};

// What the processors of one chip share. Here each has a chip to itself.
struct chip_t {
  int chip_rechoose_adj;  // added to rechoose_interval
};

struct cpu {
  processorid_t cpu_id;  // its index in `cpu`
  processorid_t cpu_seqid;
  CpuFlags cpu_flags;
  kthread_t* cpu_thread;  // on the processor now, perhaps an interrupt thread
  kthread_t* cpu_idle_thread;
  uint_t cpu_cache_offset;  // of its part of each kmem cache
  struct cpu* cpu_next;     // the ring of all processors
  struct cpu* cpu_prev;
  struct cpu* cpu_next_onln;  // the rings of those on line: all, the partition's, the locality group's
  struct cpu* cpu_next_part;
  struct cpu* cpu_next_lgrp;
  cpupart* cpu_part;
  lpl* cpu_lpl;
  chip_t cpu_chip;
  processor_info_t cpu_type_info;

  // Dispatching.
  // Both preemption flags change only under the processor's queue lock, and whoever sets one posts an AST on the
  // thread chosen there: so a flag that is set is a request that the processor has been told of.
  uint8_t cpu_runrun;    // preempt before returning to user level
  uint8_t cpu_kprunrun;  // preempt in the kernel too
  uint8_t cpu_halted;    // idle, and halted or about to: only a poke makes it look at its flags
  // Idle: a thread may be waiting on another processor for this one to take. Set without a lock, so it may outlive the
  // idleness that it was meant for; only the idle loop reads it, and the processor clears it whenever it goes idle.
  uint8_t cpu_work_elsewhere;
  pri_t cpu_dispatch_pri;
  kthread_t* cpu_dispthread;    // chosen by the dispatcher, perhaps pinned under an interrupt
  disp_lock_t cpu_thread_lock;  // the thread lock of the threads on this processor
  kthread_t* cpu_awaited;       // chosen, but not yet off its last processor
  int cpu_rechoose;             // ticks for which a thread that ran here is worth bringing back

  // Interrupts.
  caddr_t cpu_intr_stack;      // the lowest address of the stack for levels above LOCK_LEVEL
  kthread_t* cpu_intr_thread;  // the idle interrupt threads
  uint32_t cpu_intr_actv;      // a bit for each level whose handler is running or blocked
  int cpu_base_spl;            // the highest level whose interrupt thread has blocked

  cyc_cpu* cpu_cyclic;

  // What the last timer interrupt found running, for profiling.
  pc_t cpu_profile_pc;  // 0 in user code
  int cpu_profile_pil;
  cyc_id* cpu_profile_cyclic_id;
  hrtime_t cpu_profile_when;   // when the next profiling interrupt is due
  hrtime_t cpu_profile_ilate;  // how late the last one was, if the interrupt code measures that; else 0

  ftrace_data_t cpu_ftrace;

  cpu_sysinfo_t cpu_sysinfo;
  cpu_vminfo_t cpu_vminfo;
  cpu_syswait_t cpu_syswait;

  clock_t cpu_deadman_lbolt;
  int cpu_deadman_countdown;

  disp_t cpu_disp;
};
using cpu_t = struct cpu;

constexpr size_t INTERRUPT_STACK_SIZE = 16 * 1024;

// A bit for each processor id.
using cpuset_t = uint32_t;

extern "C" {

extern cpu_t* cpu[NCPU];  // null until the processor is started
extern cpu_t* cpu_list;
extern kmutex_t cpu_lock;
extern int ncpus;  // started
extern int ncpus_online;
extern int boot_max_ncpus;  // -1, for no processor can be added later
extern int max_ncpus;       // present
extern processorid_t max_cpuid;

// Makes the other processors run, one by one, each on its idle thread.
void start_other_cpus(int flags);

// Publishes the processor's event counts.
void cpu_kstat_init(cpu_t* cp);

// Interrupts a processor so that it notices `cpu_runrun`, `cpu_kprunrun`, an AST or, if halted, new work.
void poke_cpu(processorid_t id);

// Rests until an interrupt is pending, even a masked one. Call it at DISP_LEVEL, after the last look for work. The
// processor stops only at the end of the run of instructions that asks it to, which ends with this function's return:
// what the caller does after it happens once the processor runs again.
void cpu_halt();

// Runs `function` at XCALL_LEVEL or above on each ready processor of the set, the caller's own included, and waits for
// them: a target whose timer interrupt comes first answers from there.
// The caller's level must be below XCALL_LEVEL, and it must not be a high-level interrupt handler.
void cross_call(cpuset_t cpus, void (*function)(void*), void* argument);

}  // extern "C"

// Stable only while the caller cannot be preempted.
[[gnu::always_inline]] inline cpu_t* curcpu() { return read_once(curthread->t_cpu); }

// Whether a handler above LOCK_LEVEL is running on the processor.
inline bool on_high_interrupt(const cpu_t* cp) { return (cp->cpu_intr_actv >> (LOCK_LEVEL + 1)) != 0; }

// Preempts the caller if that is due and allowed. The argument is the level an interrupt came from, or this:
constexpr int PREEMPT_SYNCHRONOUS = -1;
extern "C" void kpreempt(int interrupted_level);

[[gnu::always_inline]] inline void kpreempt_disable() {
  curthread->t_preempt++;
  compiler_barrier();
}

[[gnu::always_inline]] inline void kpreempt_enable() {
  compiler_barrier();
  const bool preemptible = --curthread->t_preempt == 0;
  compiler_barrier();
  if (preemptible && read_once(curcpu()->cpu_kprunrun)) [[unlikely]]
    kpreempt(PREEMPT_SYNCHRONOUS);
}
