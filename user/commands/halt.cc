// halt
#include <user/lib/base.h>
#include <user/lib/system.h>

int main(int, char**) { return complain("halt", shut_down()); }
