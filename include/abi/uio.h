// The vectors of readv, writev and sendfilev.
#pragma once

#include <abi/types.h>

constexpr int IO_SEGMENTS_MAX = 16;

struct iovec {
  caddr_t iov_base;
  ssize_t iov_len;
};
using iovec_t = iovec;
static_assert(sizeof(iovec) == 8 && offsetof(iovec, iov_len) == 4);

enum class SendfileFormat : int { offsets32 = 0, offsets64 = 1 };

// As sfv_fd: the piece is in the caller's memory, at address sfv_off.
constexpr int SENDFILE_FROM_MEMORY = -2;

struct sendfilevec {
  int32_t sfv_fd;
  uint32_t sfv_flag;
  int32_t sfv_off;
  uint32_t sfv_len;
};
static_assert(sizeof(sendfilevec) == 16 && offsetof(sendfilevec, sfv_off) == 8);

struct ksendfilevec64 {
  int32_t sfv_fd;
  uint32_t sfv_flag;
  int64_t sfv_off;
  uint32_t sfv_len;
};
static_assert(sizeof(ksendfilevec64) == 24 && offsetof(ksendfilevec64, sfv_len) == 16);
