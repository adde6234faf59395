// mount TYPE DEVICE DIRECTORY, or mount -u DIRECTORY
#include <abi/mount.h>
#include <user/lib/base.h>

int main(int argc, char** argv) {
  int result;
  if (argc == 4) {
    result = syscall(SYS_mount, argv[2], argv[3], MountFlags::type_given | MountFlags::data_given, argv[1], nullptr, 0);
  } else if (argc == 3 && strcmp(argv[1], "-u") == 0) {
    result = syscall(SYS_umount, argv[2]);
  } else {
    return dprintf(STDERR, "usage: mount TYPE DEVICE DIRECTORY\n       mount -u DIRECTORY\n"), 2;
  }
  return result < 0 ? complain("mount", result) : 0;
}
