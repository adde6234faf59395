// Without a debugger there is nothing to enter; without a tracing module there is no trace buffer.
#include <kplt/absent/debugger.h>
#include <kplt/prom.h>
#include <os/debug/tnf.h>

const int __tnf_probe_version_1 = 1;
void* tnf_buf;

void debug_enter(const char* message) {
  if (message != nullptr) prom_printf("%s\n", message);
}
