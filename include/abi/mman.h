// What user programs see of virtual memory: protections, mapping flags, and the records of the memory calls.
#pragma once

#include <abi/flags.h>
#include <abi/types.h>

enum class Prot : uint8_t {
  none = 0,
  read = 0x1,
  write = 0x2,
  exec = 0x4,
  user = 0x8,  // reachable from user mode; the kernel adds it to what a program asks for
  read_write = 0x3,
  any_access = 0x7,
  all = 0xf,
};
KIVRA_FLAG_SET(Prot);

enum class MapFlags : uint32_t {
  none = 0,
  shared = 0x1,
  priv = 0x2,  // private: writes go to a copy
  type = 0xf,  // mask: exactly one of the two above
  fixed = 0x10,
  no_reserve = 0x40,     // reserve swap page by page, as it is touched
  low32 = 0x80,          // stay below the 32-bit user limit; set by the kernel only
  anon = 0x100,          // zero-filled memory, no file
  align = 0x200,         // the address argument is an alignment
  modern = 0x80000000u,  // without it every address is taken as fixed
};
KIVRA_FLAG_SET(MapFlags);

// Commands of memcntl.
enum MemCommand : int {
  MC_SYNC = 1,
  MC_LOCK = 2,
  MC_UNLOCK = 3,
  MC_ADVISE = 4,
  MC_LOCKAS = 5,
  MC_UNLOCKAS = 6,
  MC_PAGE_SIZE = 7,
};

// Restricts a memcntl command to mappings of one type and exactly one protection; `none` selects everything.
enum class MemFilter : uint32_t {
  none = 0,
  read = 0x1,
  write = 0x2,
  exec = 0x4,
  user = 0x8,  // added by the kernel
  shared = 0x10,
  priv = 0x20,
};
KIVRA_FLAG_SET(MemFilter);

// The argument of MC_SYNC.
enum class MemSync : uint32_t { none = 0, async = 0x1, invalidate = 0x2, wait = 0x4 };
KIVRA_FLAG_SET(MemSync);

// The argument of MC_LOCKAS.
enum class LockScope : uint32_t { none = 0, current = 0x1, future = 0x2 };
KIVRA_FLAG_SET(LockScope);

// The argument of MC_ADVISE.
enum class Advice : uint32_t {
  normal = 0,
  random = 1,
  sequential = 2,
  will_need = 3,
  dont_need = 4,
  free = 5,           // the contents may be thrown away
  place_default = 6,  // 6 to 8 say where the memory should live
  place_near_next = 7,
  place_spread = 8,
};

// One byte of mincore's answer.
enum class Residency : uint8_t {
  none = 0,
  in_memory = 0x01,
  locked_here = 0x02,  // locked through this mapping
  claimed = 0x04,      // somebody holds a copy-on-write lock on the page
  locked = 0x08,       // somebody holds a lock on the page
  file_backed = 0x10,
  anon_writable = 0x20,
  file_page = 0x40,  // the file's own page is in memory
};
KIVRA_FLAG_SET(Residency);

// What a page size is chosen for.
enum class PageSizeUse : uint32_t { range = 1, heap = 2, stack = 4 };

// The argument of MC_PAGE_SIZE.
struct memcntl_mha {
  PageSizeUse mha_cmd;
  uint32_t mha_flags;     // must be 0
  uint32_t mha_pagesize;  // bytes; 0 lets the system choose
};
static_assert(sizeof(memcntl_mha) == 12 && offsetof(memcntl_mha, mha_pagesize) == 8);

// A question to meminfo, held in bits 16 to 23 of a request word.
enum class MemQuery : uint8_t {
  physical_address = 1,
  locality = 2,
  page_size = 3,
  replica_count = 4,
  replica = 5,
  replica_locality = 6,
  physical_locality = 7,  // first request only: the addresses are physical
};
constexpr uint32_t meminfo_request(MemQuery query) { return uint32_t(query) << 16; }
constexpr MemQuery meminfo_query(uint32_t request) { return MemQuery(request >> 16); }
constexpr int MEMINFO_MAX_REQUESTS = 31;
constexpr int MEMINFO_MAX_ADDRESSES = 256;

struct meminfo_t {
  const uint64_t* mi_inaddr;
  const uint32_t* mi_info_req;
  uint64_t* mi_outdata;   // one result for each address and request, address by address
  uint32_t* mi_validity;  // for each address: bit 0 it is mapped, bit n + 1 request n was answered
  int32_t mi_info_count;
};
static_assert(sizeof(meminfo_t) == 20 && offsetof(meminfo_t, mi_info_count) == 16);
