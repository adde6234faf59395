// The platform's own start-up steps and interrupt entries.
#pragma once

#include <kplt/boot.h>
#include <kplt/cpu.h>

// The firmware's table of entry points.
struct FirmwareVector;

// While the firmware's translations and trap table are still in place.
void copy_firmware_tree(const FirmwareVector* firmware);
const char* firmware_boot_arguments(const FirmwareVector* firmware);
void firmware_start_cpu(const FirmwareVector* firmware, int index, uint32_t context_table_address, void (*entry)());
int count_cpus();

void set_boot_arguments(const char* arguments);
void archive_init(const char* start, size_t size);

// Tells the launcher how far the machine has got.
void mark_stage(const char* stage);

void create_interrupt_threads(cpu_t* cp);
void interrupts_init();
void timers_init();

void timer_interrupt();
void serve_cross_calls();

inline void note_interrupted_pc(cpu_t* cp, pc_t pc, int level) {
  cp->cpu_profile_pc = pc;
  cp->cpu_profile_pil = level;
}

extern cpu_t cpu_records[NCPU];

// t0 lives here for good; the other processors only until they have threads. Both later take interrupts above it.
constexpr size_t BOOT_STACK_SIZE = 32 * 1024;
extern "C" char boot_stack[BOOT_STACK_SIZE];
extern "C" char interrupt_stacks[NCPU][INTERRUPT_STACK_SIZE];
