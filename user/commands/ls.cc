// ls [PATH]...
#include <abi/dirent.h>
#include <user/lib/base.h>

static int list(const char* path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_LARGEFILE);
  if (fd < 0) return complain(path, fd);

  alignas(dirent64) static char buffer[4096];
  int size;
  while ((size = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0) {
    for (int at = 0; at < size;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      if (entry->d_name[0] != '.') printf("%s\n", entry->d_name);
      at += entry->d_reclen;
    }
  }
  close(fd);
  if (size == -ENOTDIR) size = printf("%s\n", path);
  return size < 0 ? complain(path, size) : 0;
}

int main(int argc, char** argv) {
  int status = argc == 1 ? list(".") : 0;
  for (int n = 1; n < argc; n++) status |= list(argv[n]);
  return status;
}
