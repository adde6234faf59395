// The descriptors that a thread is using in its current system call, kept so that a thread which closes one of them
// can tell whose call to spoil. Only the thread itself writes the array; a closer reads it while the thread is held.
#pragma once

#include <os/thread/thread.h>

constexpr int NO_ACTIVE_FD = -1;  // a free element

extern "C" {
void set_active_fd(int fd);
void clear_active_fd(int fd);
bool is_active_fd(_kthread* thread, int fd);
void clear_stale_fd();
void free_afd(afd_t* afd);
}

// getf and releasef, for the common call that uses one descriptor. The first element is where the full search looks
// first, so storing there when it is free, or clearing it when it holds `fd`, is what the search would do; any other
// record takes the full way.
inline bool replace_first_active_fd(int holding, int replacement) {
  afd_t& record = curthread->t_activefd;
  if (record.a_nfd == 0 || record.a_fd[0] != holding) return false;
  record.a_fd[0] = replacement;
  return true;
}

inline void set_active_fd_first(int fd) {
  if (!replace_first_active_fd(NO_ACTIVE_FD, fd)) set_active_fd(fd);
}

inline void clear_active_fd_first(int fd) {
  if (!replace_first_active_fd(fd, NO_ACTIVE_FD)) clear_active_fd(fd);
}
