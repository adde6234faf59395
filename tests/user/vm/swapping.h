// What the tests that page to disk share.
#pragma once

#include "support.h"

constexpr size_t MEGABYTE_PAGES = 256;
constexpr int32_t MEGABYTE_BLOCKS = 2048;
constexpr const char* FIRST_DISK = "/dev/disk0";
constexpr const char* SECOND_DISK = "/dev/disk1";

inline int change_swap(SwapCommand command, const char* path, int32_t start = 0, int32_t length = 0) {
  const swapres request{path, start, length};
  return swapctl(command, &request);
}

struct AreaList {
  int32_t room = 3;
  swapent entries[3];
  char paths[3][32];
  int count;

  AreaList() {
    for (int i = 0; i < room; i++) entries[i].ste_path = paths[i];
    count = swapctl(SwapCommand::list, this);
  }
};

// Both ends of every page say whose it is, and which.
inline void fill(const Mapping& area, uint32_t mark) {
  for (size_t page = 0; page < area.size() / PAGE; page++) {
    area[page] = mark + page;
    (&area[page])[PAGE / 4 - 1] = mark + page;
  }
}

inline bool holds(const Mapping& area, uint32_t mark) {
  for (size_t page = 0; page < area.size() / PAGE; page++) {
    if (!CHECK_EQ(area[page], mark + page) || !CHECK_EQ((&area[page])[PAGE / 4 - 1], mark + page)) return false;
  }
  return true;
}
