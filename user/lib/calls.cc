// Start-up, and the calls that need more than a line.
#include <abi/procset.h>
#include <abi/signal.h>
#include <user/lib/base.h>

char** environ;

extern "C" [[noreturn]] void start_program(int argc, char** argv) {
  environ = argv + argc + 1;
  exit(main(argc, argv));
}

void exit(int status) {
  syscall(SYS_exit, status);
  __builtin_trap();
}

pid_t fork() {
  const auto [pid, is_child] = syscall_pair(SYS_fork);
  return pid >= 0 && is_child ? 0 : pid;
}

pid_t wait(int* status) {
  const auto [pid, its_status] = syscall_pair(SYS_wait);
  if (pid >= 0 && status != nullptr) *status = its_status;
  return pid;
}

int wait_for(pid_t child) {
  siginfo_t info;
  int result;
  do {
    result = syscall(SYS_waitsys, idtype_t::pid, child, &info, WaitFlags::exited);
  } while (result == -EINTR);
  if (result < 0) return result;
  if (ChildStatus(info.si_code) == ChildStatus::exited)
    return (info.child.status & WSTATUS_DATUM) << WSTATUS_CODE_SHIFT;
  return info.child.status | (ChildStatus(info.si_code) == ChildStatus::dumped ? WSTATUS_CORE : 0);
}

int dup2(int fd, int target) { return fcntl(fd, FcntlCommand::duplicate_onto, target); }

int pipe(int ends[2]) {
  const auto [first, second] = syscall_pair(SYS_pipe);
  if (first < 0) return first;
  ends[0] = first;
  ends[1] = second;
  return 0;
}

int sleep_ms(int milliseconds) {
  const timespec duration = {milliseconds / MILLISEC, milliseconds % MILLISEC * (NANOSEC / MILLISEC)};
  return syscall(SYS_nanosleep, &duration, nullptr);
}
