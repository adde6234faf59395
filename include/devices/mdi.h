// The hooks through which a multipath module takes part in the life of its nodes. For any other node, and while there
// is no such module, they do nothing and return DEV_OK.
#pragma once

#include <devices/driver.h>

extern "C" {

int mdi_devi_online(dev_info_t* dip, ConfigFlags flags);
int mdi_devi_offline(dev_info_t* dip, ConfigFlags flags);
int mdi_pre_attach(dev_info_t* dip, ddi_attach_cmd_t command);
void mdi_post_attach(dev_info_t* dip, ddi_attach_cmd_t command, int result);
int mdi_pre_detach(dev_info_t* dip, ddi_detach_cmd_t command);
void mdi_post_detach(dev_info_t* dip, ddi_detach_cmd_t command, int result);

}  // extern "C"
