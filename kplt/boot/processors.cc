// From the firmware's hand-over to running processors.
//
// The boot processor copies what the firmware knows, builds the kernel's translations, and has the firmware start the
// others at once, while it is still there to do so. They wait, halted, until start_other_cpus gives each a thread.
#include <kplt/dispatch.h>
#include <kplt/kstat.h>
#include <kplt/processor.h>
#include <kplt/prom.h>
#include <kplt/switch.h>
#include <os/boot.h>
#include <os/defer/callb.h>
#include <os/defer/cyclic.h>
#include <os/guards.h>
#include <os/lib/format.h>
#include <os/mem/kmem.h>
#include <os/proc/proc.h>
#include <os/thread/lifecycle.h>
#include <os/thread/lwp.h>
#include <os/time/clock.h>

#include "board.h"
#include "internal.h"
#include "kplt/mmu/entry.h"
#include "kplt/trap/internal.h"

cpu_t cpu_records[NCPU];
int boot_max_ncpus = -1;
int max_ncpus;
processorid_t max_cpuid;

alignas(1024) uint32_t kernel_root_table[ROOT_TABLE_ENTRIES];
alignas(4096) uint32_t context_table[MMU_CONTEXTS];
memlist* phys_install;
memlist* phys_avail;
pgcnt_t physinstalled;

extern "C" {

struct LoaderHeader {
  uint32_t unused[4];
  uint32_t archive_address;
  uint32_t archive_size;
};
extern const volatile LoaderHeader loader_header;

// The first word of each processor's trap table is its record.
extern cpu_t* trap_tables[NCPU][PAGESIZE / sizeof(cpu_t*)];

void secondary_start();
volatile processorid_t arriving_cpu;
kthread_t* volatile arriving_thread;

void leave_firmware(const FirmwareVector* firmware);
[[noreturn]] void secondary_main(processorid_t id);

}  // extern "C"

namespace {

constexpr size_t LARGE_PAGE = size_t{1} << ROOT_SHIFT;  // what one entry of the root table maps
constexpr uint32_t ARCHIVE_ADDRESS = 8 << 20;
constexpr size_t CPU_CACHE_SIZE = 64;

// Who a waiting processor is, so that it can take traps.
kthread_t waiting_threads[NCPU];

memlist installed, available[2];

void map_large(uintptr_t address, uint64_t physical, bool is_memory) {
  const auto frame = static_cast<pfn_t>(physical >> PAGESHIFT);
  kernel_root_table[address / LARGE_PAGE] = frame << ENTRY_FRAME_SHIFT | ENTRY_PAGE | access_bits(Prot::any_access) |
                                            ENTRY_USE | (is_memory ? ENTRY_CACHEABLE : 0);
}

// Memory is one run from address 0. The firmware's list of banks leaves out one that is not full, so the size comes
// from its list of what is free, above which it keeps a fixed share for itself.
size_t memory_size() {
  constexpr size_t FIRMWARE_SHARE = 16 << 20, GRAIN = 1 << 20;
  struct {
    uint32_t space, address, size;
  } spans[32] = {};
  const pnode_t node = prom_finddevice("/memory");
  if (size_t(prom_getproplen(node, "available")) <= sizeof spans) prom_getprop(node, "available", spans);
  size_t end = 0;
  for (const auto& span : spans) end = max(end, span.address + span.size);
  return min(round_up(end, GRAIN) + FIRMWARE_SHARE, PHYSMAP_SIZE);
}

void describe_memory() {
  const size_t size = memory_size();
  const uintptr_t image_end = round_up(reinterpret_cast<uintptr_t>(kernel_end) - IMAGE_BASE, PAGESIZE);
  const uintptr_t archive_end = round_up(ARCHIVE_ADDRESS + loader_header.archive_size, PAGESIZE);
  installed = {0, size, nullptr};
  available[0] = {image_end, ARCHIVE_ADDRESS - image_end, &available[1]};
  available[1] = {archive_end, size - archive_end, nullptr};
  phys_install = &installed;
  phys_avail = available;
  physinstalled = btop(size);
  archive_init(reinterpret_cast<const char*>(IMAGE_BASE + ARCHIVE_ADDRESS), loader_header.archive_size);
}

void build_translations() {
  for (size_t physical = 0; physical < installed.size; physical += LARGE_PAGE)
    map_large(PHYSMAP_BASE + physical, physical, true);
  map_large(IMAGE_BASE, 0, true);
  map_large(board::IO_WINDOW, board::IO_PHYSICAL, false);
  map_large(board::HALT_WINDOW, board::HALT_PHYSICAL, false);
  const uintptr_t root = reinterpret_cast<uintptr_t>(kernel_root_table) - IMAGE_BASE;
  for (uint32_t& context : context_table) context = root >> ENTRY_TABLE_SHIFT | ENTRY_TABLE;
}

void init_cpu_record(processorid_t id, kthread_t* first_thread) {
  cpu_t* cp = &cpu_records[id];
  cp->cpu_id = cp->cpu_seqid = id;
  cp->cpu_cache_offset = id * CPU_CACHE_SIZE;
  cp->cpu_intr_stack = interrupt_stacks[id];
  cp->cpu_thread = first_thread;
  trap_tables[id][0] = cp;
  first_thread->t_cpu = cp;
  first_thread->t_pil = first_thread->t_hardware_pil = MAX_LEVEL;
  first_thread->t_lock = LOCK_TAKEN;
}

void gather_other_cpus(const FirmwareVector* firmware) {
  uint32_t table;
  asm volatile("lda [%1] %2, %0" : "=r"(table) : "r"(MMU_TABLE_POINTER), "i"(ASI_MMU_CONTROL));
  for (processorid_t id = 1; id < max_ncpus; id++) {
    init_cpu_record(id, &waiting_threads[id]);
    arriving_cpu = id;
    arriving_thread = &waiting_threads[id];
    firmware_start_cpu(firmware, id, table << ENTRY_TABLE_SHIFT, secondary_start);
    while (arriving_thread != nullptr) continue;
  }
}

// The first thing that a processor's idle thread does.
void come_alive() {
  curcpu()->cpu_flags |= CpuFlags::ready;
  idle();
}

void start_cpu(cpu_t* cp) {
  cpu_add_unit(cp);
  create_interrupt_threads(cp);
  cpu_kstat_init(cp);

  kthread_t* t = thread_create(nullptr, 0, come_alive, nullptr, 0, &p0, ThreadState::stopped, IDLE_PRIORITY);
  if (t == nullptr) panic("no idle thread for cpu %d", cp->cpu_id);
  t->t_preempt = 1;
  t->t_affinitycnt = 1;
  t->t_cpu = t->t_bound_cpu = cp;
  t->t_disp_queue = &cp->cpu_disp;
  t->t_lock = LOCK_TAKEN;
  thread_onproc(t, cp);
  callb_add_thread(callb_generic_cpr_safe, &callb_cprinfo_safe, CallbClass::daemon, "idle", t);

  cp->cpu_dispthread = t;
  cp->cpu_flags |= CpuFlags::running | CpuFlags::interrupts_enabled;
  compiler_barrier();
  write_once(cp->cpu_idle_thread, t);
  poke_cpu(cp->cpu_id);
  while (!has(read_once(cp->cpu_flags), CpuFlags::ready)) continue;
  cpu_add_active(cp);
}

}  // namespace

// Runs on the firmware's trap table, and without a thread.
void leave_firmware(const FirmwareVector* firmware) {
  copy_firmware_tree(firmware);
  set_boot_arguments(firmware_boot_arguments(firmware));
  describe_memory();
  build_translations();
  max_ncpus = count_cpus();
  max_cpuid = max_ncpus - 1;
  init_cpu_record(0, &t0);
  gather_other_cpus(firmware);
}

void secondary_main(processorid_t id) {
  cpu_t* cp = &cpu_records[id];
  arriving_thread = nullptr;
  for (;;) {
    board::cpu_interrupts(id).clear = ~0u;
    board::cpu_timer(id).limit = 0;
    if (read_once(cp->cpu_idle_thread) != nullptr) break;
    cpu_halt();
  }

  // It has looked at nothing of the heap yet, so it has missed no change to the kernel's translations.
  cp->cpu_thread = cp->cpu_idle_thread;
  switch_stacks(cp->cpu_idle_thread);
  __builtin_unreachable();
}

// An interrupt thread for each level that runs as one.
void create_interrupt_threads(cpu_t* cp) {
  for (int level = 1; level <= LOCK_LEVEL; level++) {
    if (thread_create_intr(cp) != 0) panic("no interrupt threads for cpu %d", cp->cpu_id);
  }
}

void start_other_cpus(int) {
  MutexGuard guard{cpu_lock};
  for (processorid_t id = 1; id < max_ncpus; id++) start_cpu(&cpu_records[id]);
  guard.unlock();
  cyclic_mp_init();
}

void cpu_kstat_init(cpu_t* cp) {
  constexpr size_t SIZE = offsetof(cpu_t, cpu_syswait) + sizeof cp->cpu_syswait - offsetof(cpu_t, cpu_sysinfo);
  char name[KSTAT_NAME_SIZE];
  snprintf(name, sizeof name, "cpu_stat%d", cp->cpu_id);
  kstat_t* counts = kstat_create("cpu_stat", cp->cpu_id, name, "misc", KstatType::raw, SIZE, KstatFlags::own_data);
  if (counts == nullptr) return;
  counts->ks_data = &cp->cpu_sysinfo;
  kstat_install(counts);
}
