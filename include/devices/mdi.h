// Multipath devices: one device reached through several host controllers. The work is a module's; the core passes calls
// on to it, and without one they do nothing. Those that name a node are passed on only if it has a devi_mdi_component.
#pragma once

#include <devices/driver.h>
#include <os/lib/nvlist.h>

struct mdi_pathinfo;
using mdi_pathinfo_t = mdi_pathinfo;

enum class mdi_pathinfo_state_t : int {
  MDI_PATHINFO_STATE_INIT,
  MDI_PATHINFO_STATE_ONLINE,
  MDI_PATHINFO_STATE_STANDBY,
  MDI_PATHINFO_STATE_FAULT,
  MDI_PATHINFO_STATE_OFFLINE,
};
using enum mdi_pathinfo_state_t;

constexpr int MDI_OPS_REVISION = 1;

extern "C" {

int mdi_devi_online(dev_info_t* dip, ConfigFlags flags);
int mdi_devi_offline(dev_info_t* dip, ConfigFlags flags);
int mdi_pre_attach(dev_info_t* dip, ddi_attach_cmd_t command);
void mdi_post_attach(dev_info_t* dip, ddi_attach_cmd_t command, int result);
int mdi_pre_detach(dev_info_t* dip, ddi_detach_cmd_t command);
void mdi_post_detach(dev_info_t* dip, ddi_detach_cmd_t command, int result);
void mdi_get_next_path(dev_info_t* dip, mdi_pathinfo_t* path, mdi_pathinfo_t** next);  // may leave *next alone

void mdi_pi_lock(mdi_pathinfo_t* path);
void mdi_pi_unlock(mdi_pathinfo_t* path);
dev_info_t* mdi_pi_get_client(mdi_pathinfo_t* path);
dev_info_t* mdi_pi_get_phci(mdi_pathinfo_t* path);  // its host controller
char* mdi_pi_get_addr(mdi_pathinfo_t* path);
mdi_pathinfo_state_t mdi_pi_get_state(mdi_pathinfo_t* path);
nvpair_t* mdi_pi_get_next_prop(mdi_pathinfo_t* path, nvpair_t* previous);

struct mdi_ops {
  int mdio_rev;
  decltype(mdi_devi_online)* mdio_devi_online;
  decltype(mdi_devi_offline)* mdio_devi_offline;
  decltype(mdi_pre_attach)* mdio_pre_attach;
  decltype(mdi_post_attach)* mdio_post_attach;
  decltype(mdi_pre_detach)* mdio_pre_detach;
  decltype(mdi_post_detach)* mdio_post_detach;
  decltype(mdi_get_next_path)* mdio_get_next_path;
  decltype(mdi_pi_lock)* mdio_pi_lock;
  decltype(mdi_pi_unlock)* mdio_pi_unlock;
  decltype(mdi_pi_get_client)* mdio_pi_get_client;
  decltype(mdi_pi_get_phci)* mdio_pi_get_phci;
  decltype(mdi_pi_get_addr)* mdio_pi_get_addr;
  decltype(mdi_pi_get_state)* mdio_pi_get_state;
  decltype(mdi_pi_get_next_prop)* mdio_pi_get_next_prop;
};
using mdi_ops_t = mdi_ops;

// Only the first registration succeeds, and it is for good.
int mdi_ops_register(const mdi_ops_t* ops);
int mdi_ops_unregister(const mdi_ops_t* ops);

}  // extern "C"
