// Registers named by their offset in a mapping.
#pragma once

#include <kplt/devices.h>

template <typename T>
T* register_at(ddi_acc_handle_t handle, size_t offset) {
  return reinterpret_cast<T*>(impl_acc_hdl_get(handle)->ah_addr + offset);
}
