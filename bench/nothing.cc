// The smallest program, for timing exec.
#include <user/lib/base.h>

int main(int, char**) { return 0; }
