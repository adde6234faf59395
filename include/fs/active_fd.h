// The descriptors that a thread is using in its current system call, kept so that a thread which closes one of them
// can tell whose call to spoil. Only the thread itself writes the array; a closer reads it while the thread is held.
#pragma once

#include <os/types.h>

struct _kthread;

struct _afd {
  int* a_fd;  // -1 marks a free element
  int16_t a_nfd;
  int16_t a_stale;  // one of them was closed: an interrupted call ends with EBADF
  int a_buf[1];
};
using afd_t = _afd;

extern "C" {
void set_active_fd(int fd);
void clear_active_fd(int fd);
bool is_active_fd(_kthread* thread, int fd);
void clear_stale_fd();
void free_afd(afd_t* afd);
}
