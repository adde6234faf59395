// The descriptors that a thread is using in its current system call, kept so that a thread which closes one of them
// can tell whose call to spoil. Only the thread itself writes the array; a closer reads it while the thread is held.
#pragma once

#include <os/thread/thread.h>

extern "C" {
void set_active_fd(int fd);
void clear_active_fd(int fd);
bool is_active_fd(_kthread* thread, int fd);
void clear_stale_fd();
void free_afd(afd_t* afd);
}
