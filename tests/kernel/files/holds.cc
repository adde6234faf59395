// Holds on a vnode, taken and dropped by several threads while another keeps taking the vnode's lock.
#include <fs/dnlc.h>
#include <kplt/atomic.h>
#include <tests/kernel/threads.h>

#include "support.h"

TEST("holds and releases that find v_lock taken wait for it, and only the last release makes the vnode inactive") {
  constexpr int THREADS = 4;
  constexpr int ROUNDS = 3000;
  Counted mounted;
  VnodeRef file = look_up("/mnt/file");
  dnlc_purge_vp(file.get());  // the cache's hold goes, and this one is the only one
  REQUIRE_EQ(read_once(file->v_count), 1u);
  const uint32_t vnodes = mounted.vnodes;

  uint32_t done = 0;
  in_parallel(THREADS, [&](int index) {
    vnode_t* const vp = file.get();
    if (index == 0) {  // keeps the lock taken for stretches, so that the others meet it
      while (read_once(done) != THREADS - 1) {
        MutexGuard taken{vp->v_lock};
        for (int spin = 0; spin < 200; spin++) read_once(vp->v_count);
      }
      return;
    }
    for (int round = 0; round < ROUNDS; round++) {
      vn_hold(vp);
      vn_hold(vp);
      vn_rele(vp);
      vn_rele(vp);
    }
    atomic_add_32(&done, 1);
  });
  CHECK_EQ(read_once(file->v_count), 1u);
  CHECK_EQ(mounted.vnodes, vnodes);
  file.reset();
  CHECK_EQ(mounted.vnodes, vnodes - 1);
}
