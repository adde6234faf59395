// Device control: the request that an administration command passes to a nexus driver's ioctl, and its answers.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

enum class DevctlFlags : uint32_t { none = 0, create_offline = 0x2 };
KIVRA_FLAG_SET(DevctlFlags);

// Every address but that of the results may be 0.
struct devctl_request {
  uint32_t cmd;
  DevctlFlags flags;
  uint32_t cpyout_buf;  // where the results go
  uint32_t nvl_user;    // a packed name-value list
  uint32_t nvl_usersz;
  uint32_t c_nodename;  // strings of at most 255 characters
  uint32_t c_unitaddr;
};
static_assert(sizeof(devctl_request) == 28 && offsetof(devctl_request, nvl_usersz) == 16);

constexpr size_t DEVCTL_MAX_LIST = 64 * 1024;  // bytes of a packed list

// The pair that names a node to be created; every other pair becomes one of its properties.
inline constexpr char DEVCTL_NODE_NAME[] = "ndi_dc.devi_nodename";

enum class DevctlDeviceState : uint32_t { none = 0, online = 0x1, busy = 0x2, offline = 0x4, down = 0x8 };
KIVRA_FLAG_SET(DevctlDeviceState);

enum class BusState : uint32_t { active = 0x10, quiesced = 0x20, shut_down = 0x40 };

// The state of an attachment point, in the nexus driver's terms.
struct devctl_ap_state {
  int32_t ap_rstate;  // of the receptacle
  int32_t ap_ostate;  // of its occupant
  int32_t ap_condition;
  time_t ap_last_change;
  uint32_t ap_error_code;
  uint8_t ap_in_transition;
  uint8_t ap_reserved[3];
};
static_assert(sizeof(devctl_ap_state) == 24 && offsetof(devctl_ap_state, ap_in_transition) == 20);
