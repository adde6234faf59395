// uname
#include <user/lib/base.h>

int main(int, char**) {
  char names[5][257];
  if (const int result = syscall(SYS_uname, names); result < 0) return complain("uname", result);
  return printf("%s %s %s %s %s\n", names[0], names[1], names[2], names[3], names[4]) < 0;
}
