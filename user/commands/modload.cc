// modload MODULE...
#include <user/lib/base.h>
#include <user/lib/system.h>

int main(int argc, char** argv) {
  if (argc == 1) return dprintf(STDERR, "usage: modload MODULE...\n"), 2;
  for (int n = 1; n < argc; n++) {
    if (const int result = modload(argv[n]); result < 0) return complain(argv[n], result);
  }
  return 0;
}
