// Pages that are locked for a device.
#include <user/lib/lwp.h>

#include "support.h"

namespace {

// Has a test device write a repeated byte into user memory, and checks where the bytes land, when
// page locks are reused, and what munmap and fork do during a transfer. A pattern byte of 0x5a
// would make this word 0x5a5a5a5a.
constexpr uint32_t FILLED = 0x01010101u * RAW_PATTERN;

// Starts a transfer into two pages that does not end until it is released.
id_t start_held_read(char* buffer) {
  // Held before the LWP starts, or the transfer could end unseen. The caller must release the
  // device before it joins the reader.
  probe(Probe::hold_device);
  const id_t reader = start_lwp([](void* at) { CHECK_EQ(probe(Probe::raw_read, at, 2 * PAGE, 0), 2 * PAGE); }, buffer);
  wait_until([] { return probe(Probe::device_is_busy) != 0; });
  return reader;
}

}  // namespace

TEST("raw input reaches every kind of memory, and only the reader's own") {
  const ScratchFile file{32};
  const struct {
    const char* name;
    MapFlags flags;
    bool large;
  } rows[] = {{"private", PRIVATE_ZEROS, false},
              {"large", PRIVATE_ZEROS, true},
              {"shared", SHARED_ZEROS, false},
              {"copy of a file", MapFlags::priv, false},
              {"file", MapFlags::shared, false}};
  for (const auto& row : rows) {
    const Mapping area{32, row.flags, Prot::read_write, has(row.flags, MapFlags::anon) ? -1 : file.fd};
    if (row.large) set_page_size(PageSizeUse::range, LARGE_PAGE, area.at(), area.size());
    // Fills the last byte of page 14, pages 15 and 16, and the first byte of page 17, across a
    // large page boundary; the bytes on either side must stay 0.
    CHECK_EQ(probe(Probe::raw_read, area.at(15) - 1, 2 * PAGE + 2, 0), 2 * PAGE + 2, row.name);
    CHECK(area.at(15)[-2] == 0 && area[15] == FILLED && area[16] == FILLED && area.at(17)[1] == 0, row.name);
    // The shared row comes last because it changes the file for good.
    CHECK_EQ(file.get(15), row.flags == MapFlags::shared ? FILLED : 15, row.name);
  }
  CHECK_EQ(probe(Probe::cached_locks), 0);
}

TEST("a repeat finds the pages still locked, and failures are reported") {
  const Mapping area{4};
  CHECK_EQ(probe(Probe::raw_read, area.at(), 2 * PAGE, 0), 2 * PAGE);
  const int list = probe(Probe::last_page_list);
  CHECK_EQ(probe(Probe::raw_read, area.at(), 2 * PAGE, 100), 2 * PAGE - 100);
  CHECK(list != 0 && probe(Probe::last_page_list) == list);
  CHECK_EQ(probe(Probe::cached_locks), 2);

  CHECK_EQ(mprotect(area.at(1), PAGE, Prot::read), 0);
  // The pages were locked for the earlier reads, but the new protection must still count.
  CHECK_EQ(probe(Probe::raw_read, area.at(), 2 * PAGE, 0), -EACCES);
  munmap(area.at(3), PAGE);
  CHECK_EQ(probe(Probe::raw_read, area.at(2), 2 * PAGE, 0), -EFAULT);
  CHECK_EQ(probe(Probe::raw_read, 0xf0004000, PAGE, 0), -EFAULT);
}

TEST("while a transfer is under way, unmapping waits and a child gets copies") {
  const ScratchFile file{2};
  for (const int fd : {-1, file.fd}) {  // through the page-lock cache, and by soft locks
    const Mapping area{2, fd < 0 ? PRIVATE_ZEROS : MapFlags::priv, Prot::read_write, fd};
    area[1] = 77;
    const id_t reader = start_held_read(area.at());

    int go[2];
    REQUIRE_EQ(pipe(go), 0);
    const SyscallResult forked = syscall_pair(SYS_fork1);
    if (forked.second != 0) {
      char nothing;
      // The child's read ends only when no write end is open, its own included.
      close(go[1]);
      read(go[0], &nothing, 1);
      exit(area[1] != 77);
    }

    static volatile bool unmapped;
    unmapped = false;
    const id_t unmapper = start_lwp([](void* at) { unmapped = munmap(at, PAGE) == 0; }, area.at());
    sleep_ms(100);
    // Too short a wait could only hide a failure, not cause one.
    CHECK(!unmapped);
    probe(Probe::release_device);
    join_lwp(reader);
    join_lwp(unmapper);
    CHECK(unmapped && area[1] == FILLED);

    // Closed after the transfer has ended, so the child looks at its page once the device has
    // written.
    close(go[0]);
    close(go[1]);
    CHECK_EQ(wait_for(forked.first), 0);
  }
}
