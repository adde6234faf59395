// Small services for drivers: parameters, conversions, raw buffer headers, retry callbacks and the console bell.
#pragma once

#include <os/mem/kmem.h>
#include <os/types.h>

struct buf;
struct cred;
struct ddi_callback;

enum class DriverParameter : int {
  // For drv_getparm.
  time_of_day = 1,
  process = 2,
  process_group = 3,
  ticks = 4,
  process_id = 11,
  session_id = 12,
  credential = 13,
  // For drv_setparm, which adds to a counter of this processor.
  receive_interrupts = 5,
  transmit_interrupts = 6,
  modem_interrupts = 7,
  raw_characters = 8,
  canonical_characters = 9,
  output_characters = 10,
};

constexpr uint32_t NATIVE_DATA_MODEL = 0x00100000;
constexpr uint32_t FOREIGN_DATA_MODELS = 0x0fe00000;

// Returns zero when the resource is still short, and is then called again by the next run.
using ResourceCallback = int(void* arg);
using ConsoleBell = void(clock_t duration);

extern "C" {

int drv_getparm(DriverParameter parameter, void* value);  // one word; 0 or -1
int drv_setparm(DriverParameter parameter, uint32_t value);
int drv_priv(const cred* cr);  // 0 or EPERM
clock_t drv_hztousec(clock_t ticks);
clock_t drv_usectohz(clock_t microseconds);  // rounded up
void time_to_wait(clock_t* deadline, clock_t ticks);

cred* ddi_get_cred();
clock_t ddi_get_lbolt();
pid_t ddi_get_pid();
uint64_t ddi_get_kt_did();
time_t ddi_get_time();
bool ddi_in_panic();

buf* getrbuf(AllocFlags alloc);
void freerbuf(buf* bp);

pfn_t kvtoppid(caddr_t addr);
void swab(const void* from, void* to, size_t bytes);

// The position, counted from 1, of the lowest and of the highest set bit; 0 when there is none.
int ddi_ffs(uint32_t mask);
int ddi_fls(uint32_t mask);

constexpr uint32_t ddi_mmap_get_model() { return NATIVE_DATA_MODEL; }
constexpr uint32_t ddi_model_convert_from(uint32_t model) { return model & FOREIGN_DATA_MODELS; }  // 0: native

// Queues a retry on an allocator's list, and has the list run from a soft interrupt.
void ddi_set_callback(ResourceCallback* function, void* arg, ddi_callback** list);
void ddi_run_callback(ddi_callback** list);

void ddi_set_console_bell(ConsoleBell* bell);
void ddi_ring_console_bell(clock_t duration);

}  // extern "C"
