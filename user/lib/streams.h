// Whole messages on streams.
#pragma once

#include <abi/stropts.h>
#include <user/lib/syscall.h>

inline int getmsg(int fd, strbuf* control, strbuf* data, TransferFlags* flags) {
  return syscall(SYS_getmsg, fd, control, data, flags);
}

inline int getpmsg(int fd, strbuf* control, strbuf* data, int* band, TransferFlags* flags) {
  return syscall(SYS_getpmsg, fd, control, data, band, flags);
}

inline int putmsg(int fd, const strbuf* control, const strbuf* data, TransferFlags flags) {
  return syscall(SYS_putmsg, fd, control, data, flags);
}

inline int putpmsg(int fd, const strbuf* control, const strbuf* data, int band, TransferFlags flags) {
  return syscall(SYS_putpmsg, fd, control, data, band, flags);
}
