// For a nexus driver's device-control ioctl: taking a request in, answering it, and the state of the bus.
// Unless it says otherwise, a call returns DEV_OK, DEV_FAILED or DEV_BAD_ADDRESS.
#pragma once

#include <abi/devctl.h>
#include <devices/devinfo.h>
#include <os/user_ptr.h>

struct nvlist;

// A request that has been copied in.
struct devctl_iocdata {
  uint32_t cmd;
  DevctlFlags flags;
  UserPtr<void> cpyout_buf;
  nvlist* nvl_user;  // these three are null unless they were given
  char* c_nodename;
  char* c_unitaddr;
};

enum class DevctlCreate : uint32_t { attach = 0, build_only = 0x1 };

extern "C" {

int ndi_dc_allochdl(UserPtr<const devctl_request> request, devctl_iocdata** handlep);
void ndi_dc_freehdl(devctl_iocdata* handle);
inline char* ndi_dc_getname(const devctl_iocdata* handle) { return handle->c_nodename; }
inline char* ndi_dc_getaddr(const devctl_iocdata* handle) { return handle->c_unitaddr; }
inline nvlist* ndi_dc_get_ap_data(const devctl_iocdata* handle) { return handle->nvl_user; }

int ndi_dc_return_dev_state(dev_info_t* dip, const devctl_iocdata* handle);
int ndi_dc_return_bus_state(dev_info_t* dip, const devctl_iocdata* handle);
int ndi_dc_return_ap_state(const devctl_ap_state* state, const devctl_iocdata* handle);

// Creates a child from the request, or takes the one in *dipp that an earlier call built; answers "name@address".
// Returns 0 or an error number, after which the node is gone.
int ndi_dc_devi_create(const devctl_iocdata* handle, dev_info_t* parent, DevctlCreate how, dev_info_t** dipp);

int ndi_get_bus_state(dev_info_t* dip, BusState* state);
int ndi_set_bus_state(dev_info_t* dip, BusState state);

}  // extern "C"
