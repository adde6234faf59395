// The drivers' side of interrupts. The work is the platform's and the nexus drivers'.
#include <kplt/devices.h>

int ddi_add_intr(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t* block, ddi_idevice_cookie_t* device,
                 InterruptHandler handler, caddr_t arg) {
  return i_ddi_add_intr(dip, inumber, block, device, handler, arg);
}

int ddi_add_fastintr(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t* block, ddi_idevice_cookie_t* device,
                     InterruptHandler handler) {
  return i_ddi_add_fastintr(dip, inumber, block, device, handler);
}

void ddi_remove_intr(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t block) {
  i_ddi_remove_intr(dip, inumber, block);
}

bool ddi_intr_hilevel(dev_info_t* dip, uint32_t inumber) { return i_ddi_intr_hilevel(dip, inumber); }

int ddi_add_softintr(dev_info_t* dip, SoftPreference preference, ddi_softintr_t* idp, ddi_iblock_cookie_t* block,
                     ddi_idevice_cookie_t* device, InterruptHandler handler, caddr_t arg) {
  return i_ddi_add_softintr(dip, preference, idp, block, device, handler, arg);
}

void ddi_trigger_softintr(ddi_softintr_t id) { i_ddi_trigger_softintr(id); }
void ddi_remove_softintr(ddi_softintr_t id) { i_ddi_remove_softintr(id); }

// A cookie is learnt by adding a handler that does nothing, and removing it again.
int ddi_get_iblock_cookie(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t* block) {
  const int result = ddi_add_intr(dip, inumber, block, nullptr, nullintr, nullptr);
  if (result == DEV_OK) ddi_remove_intr(dip, inumber, *block);
  return result;
}

int ddi_get_soft_iblock_cookie(dev_info_t* dip, SoftPreference preference, ddi_iblock_cookie_t* block) {
  if (preference == SoftPreference::by_cookie) return DEV_FAILED;
  ddi_softintr_t id;
  const int result = ddi_add_softintr(dip, preference, &id, block, nullptr, nullintr, nullptr);
  if (result == DEV_OK) ddi_remove_softintr(id);
  return result;
}

int ddi_enter_critical() { return spl7(); }
void ddi_exit_critical(int level) { splx(level); }

intrspec* i_ddi_get_intrspec(dev_info_t* dip, dev_info_t* rdip, uint32_t inumber) {
  dev_info_t* parent = ddi_get_parent(dip);
  return bus_ops_of(parent).bus_get_intrspec(parent, rdip, inumber);
}

int i_ddi_add_intrspec(dev_info_t* dip, dev_info_t* rdip, intrspec* spec, ddi_iblock_cookie_t* block,
                       ddi_idevice_cookie_t* device, InterruptHandler handler, caddr_t arg, InterruptKind kind) {
  dev_info_t* parent = ddi_get_parent(dip);
  return bus_ops_of(parent).bus_add_intrspec(parent, rdip, spec, block, device, handler, arg, kind);
}

void i_ddi_remove_intrspec(dev_info_t* dip, dev_info_t* rdip, intrspec* spec, ddi_iblock_cookie_t block) {
  dev_info_t* parent = ddi_get_parent(dip);
  bus_ops_of(parent).bus_remove_intrspec(parent, rdip, spec, block);
}
