// The first process. It runs the program that /etc/launch names and then shuts down; without that file it keeps a
// prompt on the console. Meanwhile it reaps orphans.
#include <abi/termios.h>
#include <user/lib/base.h>
#include <user/lib/signals.h>
#include <user/lib/system.h>

namespace {

constexpr size_t MAX_ARGUMENTS = 1024;
constexpr const char* ENVIRONMENT[] = {"PATH=/bin", nullptr};
constexpr const char* PROMPT[] = {"/bin/sh", nullptr};

// The arguments, each ended by a NUL.
char launch_file[64 * 1024];
const char* launch_arguments[MAX_ARGUMENTS + 1];

bool read_launch_file() {
  const int fd = open("/etc/launch", O_RDONLY);
  if (fd < 0) return false;
  const ssize_t size = read(fd, launch_file, sizeof launch_file - 1);
  close(fd);

  size_t count = 0;
  for (ssize_t at = 0; at < size && count < MAX_ARGUMENTS; at += strlen(launch_file + at) + 1) {
    launch_arguments[count++] = launch_file + at;
  }
  return count != 0;
}

void take_console() {
  syscall(SYS_setpgrp, GroupCommand::new_session);
  if (open("/dev/console", O_RDWR) != STDIN) shut_down();
  dup(STDIN);
  dup(STDIN);
}

void drain_console() {
  termios modes;
  if (ioctl(STDOUT, TTY_GET_MODES, &modes) == 0) ioctl(STDOUT, TTY_SET_MODES_DRAINED, &modes);
}

[[noreturn]] void exec_in_foreground(const char* const* argv) {
  const pid_t self = getpid();
  syscall(SYS_setpgrp, GroupCommand::set_group, self, self);
  ioctl(STDIN, TTY_SET_FOREGROUND, &self);
  set_disposition(SIGTTOU, SIG_DFL);

  const int result = execve(argv[0], argv, ENVIRONMENT);
  complain(argv[0], result);
  exit(result == -ENOENT ? 127 : 126);
}

// Returns the program's status as a shell would report it.
int run(const char* const* argv) {
  const pid_t child = spawn([=] { exec_in_foreground(argv); });
  if (child < 0) return complain("init: fork", child);

  int status = 0;
  while (wait(&status) != child) continue;
  const int sig = ending_signal(status);
  return sig != 0 ? 128 + sig : exit_code(status);
}

}  // namespace

int main(int argc, char** argv) {
  set_disposition(SIGTTOU, SIG_IGN);
  take_console();
  if (argc > 1 && strstr(argv[1], "v") != nullptr) printf("%s %s\n", argv[0], argv[1]);

  // The lines that start with a record separator are for the launcher.
  const bool has_program = read_launch_file();
  printf("\036kivra run\n");
  drain_console();
  if (has_program) {
    printf("\036kivra exit %d\n", run(launch_arguments));
  } else {
    while (run(PROMPT) > 128) printf("init: the prompt was killed; starting another\n");
  }
  drain_console();
  return complain("init: shutdown", shut_down());
}
