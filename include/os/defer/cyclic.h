// Cyclics: periodic handlers with nanosecond precision, on one processor or on all, at one of three interrupt levels.
//
// Everything but cyclic_fire, cyclic_softint, cyclic_getres and the two initialisers needs `cpu_lock` held.
#pragma once

#include <os/types.h>

struct cpu;
struct cpupart;
struct cyc_id;
using cyclic_id_t = cyc_id*;

enum class cyc_level_t : uint16_t {
  low,   // the lower soft interrupt
  lock,  // the soft interrupt just below the dispatcher's level
  high,  // the timer interrupt itself: the handler may not block
  unset,
};

using cyc_func_t = void (*)(void* arg);

struct cyc_handler {
  cyc_func_t cyh_func;
  void* cyh_arg;
  cyc_level_t cyh_level;
};
using cyc_handler_t = cyc_handler;

struct cyc_time {
  hrtime_t cyt_when;  // the first expiry; 0 for the next multiple of the interval
  hrtime_t cyt_interval;
};
using cyc_time_t = cyc_time;

// An omnipresent cyclic has an instance on every processor that is on line.
struct cyc_omni_handler {
  void (*cyo_online)(void* arg, struct cpu* cp, cyc_handler_t* handler, cyc_time_t* when);
  void (*cyo_offline)(void* arg, struct cpu* cp, void* handler_arg);  // may be null
  void* cyo_arg;
};
using cyc_omni_handler_t = cyc_omni_handler;

// The platform's one-shot timer and soft interrupts. `arg` is what cyb_configure returned for the processor.
struct cyc_backend {
  void* (*cyb_configure)(struct cpu* cp);
  void (*cyb_unconfigure)(void* arg);
  void (*cyb_enable)(void* arg);
  void (*cyb_disable)(void* arg);
  void (*cyb_reprogram)(void* arg, hrtime_t when);
  void (*cyb_softint)(void* arg, cyc_level_t level);
  int (*cyb_set_level)(void* arg, cyc_level_t level);
  void (*cyb_restore_level)(void* arg, int cookie);
  void (*cyb_xcall)(void* arg, struct cpu* cp, cyc_func_t func, void* func_arg);  // returns when func has
  void (*cyb_suspend)(void* arg);
  void (*cyb_resume)(void* arg);
  void* cyb_arg;
};
using cyc_backend_t = cyc_backend;

extern "C" {

cyclic_id_t cyclic_add(const cyc_handler_t* handler, const cyc_time_t* when);
cyclic_id_t cyclic_add_omni(const cyc_omni_handler_t* omni);
void cyclic_remove(cyclic_id_t id);  // on return the handler is not running and never will again
void cyclic_bind(cyclic_id_t id, struct cpu* cp, cpupart* part);
hrtime_t cyclic_getres();

// For the platform.
void cyclic_init(const cyc_backend_t* backend, hrtime_t resolution);  // on the boot processor, after kmem_init
void cyclic_mp_init();                                                // once the others run; takes cpu_lock
void cyclic_fire(struct cpu* cp);
void cyclic_softint(struct cpu* cp, cyc_level_t level);
bool cyclic_offline(struct cpu* cp);
void cyclic_online(struct cpu* cp);
bool cyclic_juggle(struct cpu* cp);
void cyclic_move_in(struct cpu* cp);
bool cyclic_move_out(struct cpu* cp);
void cyclic_suspend();
void cyclic_resume();

}  // extern "C"
