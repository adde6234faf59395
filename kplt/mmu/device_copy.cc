// Copying to and from device memory, a byte at a time and surviving a bus error.
#include <kplt/devices.h>

int e_ddi_copyfromdev(dev_info_t* dip, off_t, const void* device, void* kernel, size_t len) {
  for (size_t i = 0; i < len; i++) {
    if (i_ddi_peek(dip, 1, static_cast<const char*>(device) + i, static_cast<char*>(kernel) + i) != DEV_OK) {
      return EFAULT;
    }
  }
  return 0;
}

int e_ddi_copytodev(dev_info_t* dip, off_t, const void* kernel, void* device, size_t len) {
  for (size_t i = 0; i < len; i++) {
    if (i_ddi_poke(dip, 1, static_cast<char*>(device) + i, static_cast<const char*>(kernel) + i) != DEV_OK) {
      return EFAULT;
    }
  }
  return 0;
}
