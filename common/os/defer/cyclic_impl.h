// The cyclics of one processor.
//
// They are a heap, ordered by expiry, that only this processor touches and only at the timer's level: so the timer
// interrupt needs no lock, and every change is a cross-call. `cpu_lock` lets one change happen at a time.
#pragma once

#include <kplt/cpu.h>
#include <os/defer/cyclic.h>
#include <os/sync/semaphore.h>

using cyc_index_t = int;

enum class CyclicFlags : uint16_t { none = 0, free = 0x1, cpu_bound = 0x2, partition_bound = 0x4 };
KIVRA_FLAG_SET(CyclicFlags);

struct cyclic_t {
  hrtime_t cy_expire;
  hrtime_t cy_interval;
  cyc_func_t cy_handler;
  void* cy_arg;
  uint32_t cy_pend;  // calls that its soft level owes it
  CyclicFlags cy_flags;
  cyc_level_t cy_level;
};

// The cyclics that have calls owing, from the timer interrupt to a soft one. Each is in it at most once.
struct cyc_pcbuffer {
  cyc_index_t* cypc_buf;
  uint32_t cypc_prodndx;
  uint32_t cypc_consndx;
  uint32_t cypc_sizemask;
};
using cyc_pcbuffer_t = cyc_pcbuffer;

// The two differ while the arrays grow: the producer has moved to a larger buffer, and the consumer has yet to follow.
struct cyc_softbuf {
  uint8_t cys_hard;
  uint8_t cys_soft;
  cyc_pcbuffer_t cys_buf[2];
};
using cyc_softbuf_t = cyc_softbuf;

constexpr size_t SOFT_LEVELS = raw(cyc_level_t::high);

enum class cyc_state_t : int { CYS_ONLINE, CYS_OFFLINE, CYS_EXPANDING, CYS_REMOVING, CYS_SUSPENDED };
using enum cyc_state_t;

struct cyc_cpu {
  cpu_t* cyp_cpu;
  cyc_index_t* cyp_heap;  // a heap of cyp_nelems indexes, then the free ones
  cyclic_t* cyp_cyclics;
  int cyp_nelems;
  int cyp_size;
  cyc_state_t cyp_state;
  cyc_softbuf_t cyp_softbuf[SOFT_LEVELS];
  cyc_backend_t cyp_backend;
  ksema_t cyp_modify_wait;     // the soft levels have caught up with a change
  uint32_t cyp_modify_levels;  // how many have seen the larger arrays
  uint32_t cyp_rpend;          // calls owed to the cyclic being removed
};
using cyc_cpu_t = cyc_cpu;

enum class Removal { wait, no_wait };

cyc_cpu_t* cyclic_cpu_create(cpu_t* cp, const cyc_backend_t& backend);
void cyclic_cpu_destroy(cyc_cpu_t* cyp);
void cyclic_cpu_suspend(cyc_cpu_t* cyp);
void cyclic_cpu_resume(cyc_cpu_t* cyp);

void cyclic_make_room(cyc_cpu_t* cyp);  // for one more; may sleep
cyc_index_t cyclic_add_here(cyc_cpu_t* cyp, const cyc_handler_t& handler, const cyc_time_t& when, CyclicFlags flags);

// Stores where the cyclic had got to in `when`, unless that is null. Without waiting it fails if calls are owing.
bool cyclic_remove_here(cyc_cpu_t* cyp, cyc_index_t ndx, cyc_time_t* when, Removal removal);
