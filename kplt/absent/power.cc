// A machine without power managers or a console frame buffer.
#include <kplt/power.h>

const char* const platform_pm_module_list[] = {nullptr};
const char* prom_framebuffer_path;
void (*prom_before_output)();
void (*prom_after_output)();
