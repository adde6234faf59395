// What every user program needs: the commonest calls, strings and formatted output.
// Calls return an error number negated. Each family's other calls have a header of their own beside this one.
#pragma once

#include <abi/fcntl.h>
#include <abi/flags.h>
#include <abi/time.h>
#include <abi/wait.h>
#include <kplt/bytes.h>
#include <user/lib/syscall.h>

constexpr int STDIN = 0;
constexpr int STDOUT = 1;
constexpr int STDERR = 2;

extern "C" int main(int argc, char** argv);

// The auxiliary vector follows the environment's null.
extern char** environ;

inline int open(const char* path, int flags, mode_t mode = 0666) { return syscall(SYS_open, path, flags, mode); }
inline int close(int fd) { return syscall(SYS_close, fd); }
inline ssize_t read(int fd, void* buffer, size_t size) { return syscall(SYS_read, fd, buffer, size); }
inline ssize_t write(int fd, const void* buffer, size_t size) { return syscall(SYS_write, fd, buffer, size); }
inline off_t lseek(int fd, off_t offset, int whence) { return syscall(SYS_lseek, fd, offset, whence); }
inline int dup(int fd) { return syscall(SYS_dup, fd); }
inline int unlink(const char* path) { return syscall(SYS_unlink, path); }
inline int mkdir(const char* path, mode_t mode = 0777) { return syscall(SYS_mkdir, path, mode); }
inline int chdir(const char* path) { return syscall(SYS_chdir, path); }
int dup2(int fd, int target);
int pipe(int ends[2]);

template <typename Command, typename Argument = int>
int ioctl(int fd, Command command, Argument argument = 0) {
  return syscall(SYS_ioctl, fd, command, argument);
}

template <typename Argument = int>
int fcntl(int fd, FcntlCommand command, Argument argument = 0) {
  return syscall(SYS_fcntl, fd, command, argument);
}

[[noreturn]] void exit(int status);
pid_t fork();
extern "C" [[gnu::returns_twice]] pid_t vfork();
inline int execve(const char* path, const char* const* argv, const char* const* envp = environ) {
  return syscall(SYS_exece, path, argv, envp);
}
inline pid_t getpid() { return syscall(SYS_getpid); }
inline pid_t getppid() { return syscall_pair(SYS_getpid).second; }
inline int kill(pid_t pid, int sig) { return syscall(SYS_kill, pid, sig); }
inline int setuid(uid_t uid) { return syscall(SYS_setuid, uid); }
inline int yield() { return syscall(SYS_yield); }
int sleep_ms(int milliseconds);

// Waits for any child, and gives its status.
pid_t wait(int* status);
constexpr int ending_signal(int status) { return status & WSTATUS_SIGNAL; }
constexpr int exit_code(int status) { return status >> WSTATUS_CODE_SHIFT; }

// Waits for one child to end, through any interruption. Returns its status.
int wait_for(pid_t child);

// Runs `body` in a new process, which then exits with 0.
template <typename Body>
pid_t spawn(Body body) {
  const pid_t child = fork();
  if (child != 0) return child;
  body();
  exit(0);
}

size_t strlen(const char* text);
int strcmp(const char* a, const char* b);
char* strcpy(char* to, const char* from);
const char* strstr(const char* text, const char* wanted);
int atoi(const char* text);

// Conversions d, u, x, o, p, c and s, with "-", "0", a width, "l" and "ll". Each returns the length it stored.
int vsnprintf(char* buffer, size_t size, const char* format, va_list args);
int snprintf(char* buffer, size_t size, const char* format, ...);
int dprintf(int fd, const char* format, ...);  // in one write, of at most 1,023 bytes
int printf(const char* format, ...);

// Prints "subject: reason" on the standard error for a call's negative result. Returns 1, for an exit status.
int complain(const char* subject, int result);
