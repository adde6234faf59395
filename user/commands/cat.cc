// cat [FILE]...
#include <user/lib/base.h>

static int copy(int fd, const char* name) {
  static char buffer[8192];
  ssize_t size;
  while ((size = read(fd, buffer, sizeof buffer)) > 0) {
    for (ssize_t done = 0, written; done < size; done += written) {
      if ((written = write(STDOUT, buffer + done, size - done)) < 0) return complain("cat", written);
    }
  }
  return size < 0 ? complain(name, size) : 0;
}

int main(int argc, char** argv) {
  int status = argc == 1 ? copy(STDIN, "cat") : 0;
  for (int n = 1; n < argc; n++) {
    const int fd = open(argv[n], O_RDONLY | O_LARGEFILE);
    status |= fd < 0 ? complain(argv[n], fd) : copy(fd, argv[n]);
    close(fd);
  }
  return status;
}
