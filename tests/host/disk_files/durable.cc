// Writes one file that it syncs and, after a line of input, one that it leaves to the flush daemon. Never unmounts.
#include <user/lib/files.h>
#include <user/lib/memory.h>

namespace {

int make(const char* path, char byte) {
  static char data[60000];
  memset(data, byte, sizeof data);
  const int fd = open(path, O_RDWR | O_CREAT);
  write(fd, data, sizeof data);
  return fd;
}

}  // namespace

int main(int, char**) {
  if (int result = mount("ext2", "/dev/disk0", "/mnt")) return complain("mount", result);
  mkdir("/mnt/dir");
  if (int result = fsync(make("/mnt/dir/synced", 's'))) return complain("fsync", result);
  printf("synced\n");

  char line;
  read(STDIN, &line, 1);
  *reinterpret_cast<char*>(mmap(nullptr, 1, Prot::read_write, MapFlags::shared, make("/mnt/dir/left", 'l'))) = 'm';
  printf("left\n");
  for (;;) sleep_ms(1000);
}
