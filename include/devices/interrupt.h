// A driver's interrupts: hard ones by their number in the node's "intr" property, and soft ones.
#pragma once

#include <devices/devinfo.h>
#include <kplt/interrupt.h>

// The level at which a handler runs, which a mutex that the handler takes is initialised with.
using ddi_iblock_cookie_t = int;

// What a programmable device is to be told.
struct ddi_idevice_cookie_t {
  uint16_t idev_vector;
  uint16_t idev_priority;
};

using ddi_softintr_t = SoftInterrupt*;

enum class SoftPreference : int {
  by_cookie = 0,  // the caller passes the level in the block cookie
  low = 1,
  medium = 2,
  high = 3,
};

// An entry of an "intr" property, and the handler that was added for it.
struct intrspec {
  uint32_t intrspec_pri;
  uint32_t intrspec_vec;
  InterruptHandler intrspec_func;
  caddr_t intrspec_arg;
  int intrspec_placeholders;  // additions of nullintr that have not been removed
};

enum class InterruptKind : int { normal = 0, fast = 1 };

// Either cookie pointer may be null.
using AddInterrupt = int(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t* block, ddi_idevice_cookie_t* device,
                         InterruptHandler handler, caddr_t arg);
using AddFastInterrupt = int(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t* block,
                             ddi_idevice_cookie_t* device, InterruptHandler handler);
using AddSoftInterrupt = int(dev_info_t* dip, SoftPreference preference, ddi_softintr_t* idp,
                             ddi_iblock_cookie_t* block, ddi_idevice_cookie_t* device, InterruptHandler handler,
                             caddr_t arg);

extern "C" {

AddInterrupt ddi_add_intr;
AddFastInterrupt ddi_add_fastintr;
void ddi_remove_intr(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t block);
bool ddi_intr_hilevel(dev_info_t* dip, uint32_t inumber);  // its handler may not block
int ddi_get_iblock_cookie(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t* block);

AddSoftInterrupt ddi_add_softintr;
void ddi_trigger_softintr(ddi_softintr_t id);
void ddi_remove_softintr(ddi_softintr_t id);
int ddi_get_soft_iblock_cookie(dev_info_t* dip, SoftPreference preference, ddi_iblock_cookie_t* block);

int ddi_enter_critical();  // returns the level to restore
void ddi_exit_critical(int level);

// Requests to the parent of `dip` on behalf of `rdip`; the entries of a nexus that passes interrupts upward.
intrspec* i_ddi_get_intrspec(dev_info_t* dip, dev_info_t* rdip, uint32_t inumber);
int i_ddi_add_intrspec(dev_info_t* dip, dev_info_t* rdip, intrspec* spec, ddi_iblock_cookie_t* block,
                       ddi_idevice_cookie_t* device, InterruptHandler handler, caddr_t arg, InterruptKind kind);
void i_ddi_remove_intrspec(dev_info_t* dip, dev_info_t* rdip, intrspec* spec, ddi_iblock_cookie_t block);

}  // extern "C"
