// The synchronisation objects that live in user memory. The user library works them alone until there is contention;
// then it and the kernel share these records.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

// A mutex's type. Any bit at all makes the kernel name it by its memory instead of by its address.
enum class UserMutexType : uint8_t {
  local = 0,
  shared = 0x01,
  robust = 0x08,   // its state survives the death of its owner
  inherit = 0x10,  // waiters lend their priority to the owner
};
KIVRA_FLAG_SET(UserMutexType);

enum class UserMutexState : uint16_t {
  none = 0,
  owner_dead = 0x1,
  not_recoverable = 0x2,
  initialised = 0x4,
  unmapped = 0x8,  // its memory was unmapped while it was held
};
KIVRA_FLAG_SET(UserMutexState);

struct alignas(8) _lwp_mutex {
  UserMutexState flag1;
  uint8_t flag2;
  uint8_t ceiling;
  uint8_t count_type1;
  UserMutexType type;
  uint16_t magic;
  int32_t ownerpid;  // of a shared or robust mutex
  uint8_t lock;      // non-zero while held; taken with an atomic test-and-set
  uint8_t pad[2];
  uint8_t waiters;  // non-zero while LWPs may be asleep in the kernel
  uint64_t data;
};
using lwp_mutex_t = _lwp_mutex;
static_assert(sizeof(lwp_mutex_t) == 24 && offsetof(lwp_mutex_t, type) == 5 && offsetof(lwp_mutex_t, ownerpid) == 8 &&
              offsetof(lwp_mutex_t, lock) == 12 && offsetof(lwp_mutex_t, waiters) == 15);

struct alignas(8) _lwp_cond {
  uint8_t flag[3];
  uint8_t waiters;
  uint16_t type;  // non-zero: shared between processes
  uint16_t magic;
  uint64_t data;
};
using lwp_cond_t = _lwp_cond;
static_assert(sizeof(lwp_cond_t) == 16 && offsetof(lwp_cond_t, waiters) == 3 && offsetof(lwp_cond_t, type) == 4);

struct alignas(8) _lwp_sema {
  int32_t count;
  uint16_t type;  // non-zero: shared between processes
  uint16_t magic;
  uint8_t flags[7];
  uint8_t waiters;
  uint64_t data;
};
using lwp_sema_t = _lwp_sema;
static_assert(sizeof(lwp_sema_t) == 24 && offsetof(lwp_sema_t, type) == 4 && offsetof(lwp_sema_t, waiters) == 15);
