// The tables behind stubs, the kernel's stand-ins for functions of modules that may not be loaded. <kplt/stubs.h>
// defines them.
#pragma once

#include <os/types.h>

struct modctl;
struct mod_modinfo;

enum class StubFlags : uint32_t {
  none = 0,
  weak = 0x1,      // never loads the module: calls the error function while it is absent
  fallback = 0x2,  // loads it, but also points at the error function meanwhile
};
KIVRA_FLAG_SET(StubFlags);

struct mod_stub_info {
  uintptr_t mods_func_adr;  // where the stub calls; 0 ends the table
  mod_modinfo* mods_modinfo;
  uintptr_t mods_stub_adr;  // the stub, whose symbol is the function's name
  uintptr_t mods_errfcn;
  StubFlags mods_flag;
};

struct mod_modinfo {
  const char* modm_module_name;
  modctl* mp;
  mod_stub_info modm_stubs[];
};
static_assert(sizeof(mod_stub_info) == 20 && offsetof(mod_stub_info, mods_errfcn) == 12 &&
              offsetof(mod_modinfo, modm_stubs) == 8);

extern "C" {

// 0: call mods_func_adr, then mod_release_stub(). -1: call mods_errfcn, and release nothing.
int mod_hold_stub(mod_stub_info* stub);
void mod_release_stub(mod_stub_info* stub);

int install_stubs_by_name(modctl* mp, const char* name);
int init_stubs(modctl* mp, mod_modinfo* table);
void reset_stubs(modctl* mp);

// Error functions.
int nomod_zero();
int nomod_minus_one();
int nomod_einval();

}  // extern "C"
