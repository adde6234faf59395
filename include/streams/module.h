// The module switch: the STREAMS modules that can be pushed, by name. A module's index is its identity everywhere
// else. An entry is free, registered (it has a lock) or loaded (it has a streamtab too); names are never given back.
//
// fmodsw_lock guards the names, an entry's f_lock the rest of it.
#pragma once

#include <abi/stropts.h>
#include <streams/queue.h>

enum class DriverFlags : uint32_t;

// How a module declares itself in its linkage.
struct fmodsw {
  char f_name[MODULE_NAME_MAX + 1];
  const streamtab* f_str;
  DriverFlags f_flag;
};
using fmodsw_t = struct fmodsw;

struct fmodsw_impl {
  char f_name[MODULE_NAME_MAX + 1];
  const streamtab* f_str;
  DriverFlags f_flag;
  kmutex_t* f_lock;
  uint32_t f_count;  // holds by streams
};
using fmodsw_impl_t = fmodsw_impl;

// The f_lock of a module that is linked into the kernel, and so never loaded or unloaded.
inline kmutex_t* fmodsw_built_in() { return reinterpret_cast<kmutex_t*>(~uintptr_t{0}); }

constexpr int NO_MODULE = -1;

extern "C" {

extern fmodsw_impl_t fmodsw[];
extern int fmodcnt;
extern kmutex_t fmodsw_lock;

int allocate_fmodsw(const char* name);  // NO_MODULE when the table is full
void free_fmodsw(fmodsw_impl_t* fp);
int findmodbyname(const char* name);  // fmodsw_lock is held

// Load the module if need be, and hold it.
int findmod(const char* name);
bool findmodbyindex(int index);

// 0, or 1 for a free entry.
int fmod_hold(int index);
int fmod_release(int index);

}  // extern "C"
