// Layered access: a driver opens another's device from inside the kernel and calls its entries through a handle.
// STREAMS devices cannot be used this way (ENODEV).
#pragma once

#include <devices/driver.h>

struct ddi_lyr_handle;
using ddi_lyr_handle_t = ddi_lyr_handle*;

extern "C" {

// `path` names a special file or, failing that, a place in the device tree.
int ddi_lyr_open_by_name(const char* path, FileFlags flags, OpenKind* type, cred* cr, ddi_lyr_handle_t* handlep);
int ddi_lyr_open_by_dev_t(dev_t* devp, FileFlags flags, OpenKind* type, cred* cr, ddi_lyr_handle_t* handlep);
int ddi_lyr_close(ddi_lyr_handle_t handle, cred* cr);

int ddi_lyr_strategy(ddi_lyr_handle_t handle, buf* bp);
int ddi_lyr_print(ddi_lyr_handle_t handle, const char* text);
int ddi_lyr_dump(ddi_lyr_handle_t handle, caddr_t addr, daddr_t block, int blocks);
int ddi_lyr_read(ddi_lyr_handle_t handle, uio* uiop, cred* cr);
int ddi_lyr_write(ddi_lyr_handle_t handle, uio* uiop, cred* cr);
int ddi_lyr_ioctl(ddi_lyr_handle_t handle, int command, intptr_t arg, FileFlags mode, cred* cr, int* result);
int ddi_lyr_mmap(ddi_lyr_handle_t handle, off_t offset, Prot prot);
int ddi_lyr_chpoll(ddi_lyr_handle_t handle, PollEvents events, bool any_yet, PollEvents* revents, pollhead** phpp);
PropResult ddi_lyr_prop_op(ddi_lyr_handle_t handle, ddi_prop_op_t op, PropFlags flags, const char* name, void* value,
                           int* length);

}  // extern "C"
