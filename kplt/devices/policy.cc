// The points at which a platform may bend the device tree to its taste. This one takes it as it comes.
#include <kplt/devices.h>

char default_mta_drivers[] = "";

int check_status(int, const char*, dev_info_t*) { return DEV_OK; }
int impl_check_cpu(dev_info_t*) { return DEV_OK; }
void impl_fix_props(dev_info_t*, dev_info_t*, const char*, int, void*) {}

int impl_assign_instance(dev_info_t*) { return NO_INSTANCE; }
int impl_keep_instance(dev_info_t*) { return DEV_FAILED; }
int impl_free_instance(dev_info_t*) { return DEV_FAILED; }

int impl_ddi_prop_int_from_prom(const uint8_t* bytes, int count) {
  uint32_t value = 0;
  for (int i = 0; i < count; i++) value = value << 8 | bytes[i];
  return value;
}
