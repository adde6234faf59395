// echo [WORD]...
#include <user/lib/base.h>

int main(int argc, char** argv) {
  int result = 0;
  for (int n = 1; n < argc && result >= 0; n++) {
    result = write(STDOUT, argv[n], strlen(argv[n]));
    if (n + 1 < argc) printf(" ");
  }
  if (result >= 0) result = printf("\n");
  return result < 0 ? complain("echo", result) : 0;
}
