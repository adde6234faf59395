// The sizes of the system's tables. The platform works out, at start-up, those that the configuration file leaves 0.
#pragma once

#include <abi/types.h>

extern "C" {

struct var {
  int v_buf;       // buffer headers allocated at a time
  int v_proc;      // processes
  int v_maxupttl;  // processes beyond which only the superuser may fork
  int v_maxsyspri;
  int v_maxup;  // processes of one user
  int v_hbuf;   // buffer hash chains
  int v_hmask;
  int v_autoup;  // seconds that a delayed write may wait
  int v_bufhwm;  // kilobytes in buffers
};

extern var v;
extern int maxusers;  // scales the tables
extern int bufhwm;    // kilobytes for the buffer cache; 0 lets binit choose
extern int rstchown;  // only the superuser may give a file away

extern size_t _pgthresh;  // parts of a program smaller than this are brought in whole at exec

// Before and after the configuration file sets variables. The second may be called any number of times.
void param_preset();
void param_check();
// After the configuration file has been read and `physmem` is known; before kern_setup1.
void tunables_init();
}
