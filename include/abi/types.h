// The scalar types that the kernel and user programs share. The machine is 32-bit and big-endian.
#pragma once

#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

using std::nullptr_t;

using uchar_t = unsigned char;
using ushort_t = unsigned short;
using uint_t = unsigned int;
using ulong_t = unsigned long;
using ssize_t = int;
using caddr_t = char*;

using pid_t = int32_t;
using id_t = int32_t;
using uid_t = int32_t;
using gid_t = int32_t;
using taskid_t = id_t;
using projid_t = id_t;
using processorid_t = int32_t;
using pri_t = int16_t;

using mode_t = uint32_t;
using nlink_t = uint32_t;
using dev_t = uint32_t;
using major_t = uint32_t;
using minor_t = uint32_t;
using ino_t = uint32_t;
using ino64_t = uint64_t;
using off_t = int32_t;
using off64_t = int64_t;
using offset_t = int64_t;
using u_offset_t = uint64_t;
using daddr_t = int32_t;
using rlim64_t = uint64_t;

using time_t = int32_t;    // seconds since 1970
using clock_t = int32_t;   // clock ticks
using hrtime_t = int64_t;  // nanoseconds

constexpr dev_t NODEV = static_cast<dev_t>(-1);

constexpr size_t MAXPATHLEN = 1024;  // both count the terminator
constexpr size_t MAXNAMELEN = 256;
