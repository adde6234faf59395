// A kernel suite is a module that runs its cases as it is loaded, on a kernel thread.
#include <kplt/prom.h>
#include <modules/linkage.h>
#include <os/lib/format.h>
#include <tests/check.h>

void test_detail::emit(const char* format, va_list args) {
  char line[400];
  vsnprintf(line, sizeof line, format, args);
  prom_printf("%s\n", line);
}

namespace {

modlmisc suite = {&mod_miscops, "test suite"};
modlinkage linkage = {MODREV_1, {&suite}};

}  // namespace

extern "C" int _init() {
  test_detail::run_cases();
  return mod_install(&linkage);
}

// Threads of a failed case may still be running the module's code.
extern "C" int _fini() { return EBUSY; }

extern "C" int _info(modinfo* info) { return mod_info(&linkage, info); }
