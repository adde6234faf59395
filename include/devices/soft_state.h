// Soft state: a growing array of a driver's per-instance records, which is read without a lock.
#pragma once

#include <os/types.h>

struct i_ddi_soft_state;

extern "C" {

int ddi_soft_state_init(i_ddi_soft_state** statep, size_t item_size, size_t expected_items);  // 0 or EINVAL
int ddi_soft_state_zalloc(i_ddi_soft_state* state, int item);                                 // DEV_OK or DEV_FAILED
void* ddi_get_soft_state(const i_ddi_soft_state* state, int item);
void ddi_soft_state_free(i_ddi_soft_state* state, int item);
void ddi_soft_state_fini(i_ddi_soft_state** statep);

}  // extern "C"
