// What the device framework and the nexus drivers ask of the platform. The routines that pass a request up the tree
// (ddi_ctlops, ddi_dma_map and their kin) and the register accessors are the platform's too, and are declared in
// <devices/nexus.h>, <devices/dma.h> and <devices/registers.h>, where drivers look for them.
#pragma once

#include <devices/nexus.h>

extern "C" {

// Building the tree.
extern char default_mta_drivers[];
int check_status(int nodeid, const char* name, dev_info_t* parent);  // DEV_OK accepts a firmware node
int impl_check_cpu(dev_info_t* dip);                                 // DEV_OK accepts a configured node
void impl_fix_props(dev_info_t* dip, dev_info_t* child, const char* name, int length, void* value);
int impl_ddi_prop_int_from_prom(const uint8_t* bytes, int count);

// The platform may number a node itself: otherwise these return NO_INSTANCE and DEV_FAILED.
int impl_assign_instance(dev_info_t* dip);
int impl_keep_instance(dev_info_t* dip);
int impl_free_instance(dev_info_t* dip);

// Children that are described by "reg", "intr" and "ranges" properties. impl_ddi_vexbus_ctlops is the whole bus_ctl
// of a nexus that has such children: it serves what concerns them and passes the rest upward.
int impl_ddi_vexbus_initchild(dev_info_t* child);
void impl_ddi_vexbus_removechild(dev_info_t* child);
BusControlEntry impl_ddi_vexbus_ctlops;
intrspec* impl_ddi_vexbus_intrspec(dev_info_t* child, uint32_t inumber);
const regspec* i_ddi_rnumber_to_regspec(dev_info_t* dip, int rnumber);
int i_ddi_apply_range(dev_info_t* dip, dev_info_t* rdip, regspec* registers);
BusMapEntry i_ddi_bus_map;

// Access handles.
ddi_acc_handle_t impl_acc_hdl_alloc(ResourceCallback* wait, void* arg);
ddi_acc_hdl_t* impl_acc_hdl_get(ddi_acc_handle_t handle);
void impl_acc_hdl_free(ddi_acc_handle_t handle);
void i_ddi_acc_set_fault(ddi_acc_handle_t handle);
void i_ddi_acc_clr_fault(ddi_acc_handle_t handle);
int i_ddi_peek(dev_info_t* dip, size_t size, const void* addr, void* value);
int i_ddi_poke(dev_info_t* dip, size_t size, void* addr, const void* value);
// For the memory at that offset of a mapping of the device. 0 or EFAULT.
int e_ddi_copyfromdev(dev_info_t* dip, off_t offset, const void* device, void* kernel, size_t len);
int e_ddi_copytodev(dev_info_t* dip, off_t offset, const void* kernel, void* device, size_t len);

// Interrupts.
uint_t nullintr(caddr_t arg);
AddInterrupt i_ddi_add_intr;
AddFastInterrupt i_ddi_add_fastintr;
void i_ddi_remove_intr(dev_info_t* dip, uint32_t inumber, ddi_iblock_cookie_t block);
bool i_ddi_intr_hilevel(dev_info_t* dip, uint32_t inumber);
int i_ddi_dev_nintrs(dev_info_t* dip, int* count);
AddSoftInterrupt i_ddi_add_softintr;
void i_ddi_trigger_softintr(ddi_softintr_t id);
void i_ddi_remove_softintr(ddi_softintr_t id);

// Memory for DMA. `access`, `real_length` and `handle` may be null.
int i_ddi_mem_alloc(dev_info_t* dip, const ddi_dma_attr_t* attributes, size_t length, bool may_sleep, bool streaming,
                    const ddi_device_acc_attr_t* access, caddr_t* addrp, size_t* real_length, ddi_acc_hdl_t* handle);
int i_ddi_mem_alloc_lim(dev_info_t* dip, const ddi_dma_lim_t* limits, size_t length, bool may_sleep, bool streaming,
                        const ddi_device_acc_attr_t* access, caddr_t* addrp, size_t* real_length,
                        ddi_acc_hdl_t* handle);
void i_ddi_mem_free(caddr_t addr, bool streaming);

}  // extern "C"
