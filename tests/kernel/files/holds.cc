// Holds on vnodes and credentials, taken and dropped by several threads while another keeps taking the lock they need.
#include <fs/dnlc.h>
#include <kplt/atomic.h>
#include <os/proc/cred.h>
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

TEST("credential holds and frees that find the count's lock taken wait for it, and the count stays exact") {
  constexpr int ROUNDS = 3000;
  cred_t* const cr = crdup(kcred);

  uint32_t started = 0;
  uint32_t done = 0;
  on_every_processor([&](int id) {
    if (id == 0) {  // keeps the count's lock taken for stretches, so that the others meet it
      write_once(started, 1u);
      while (read_once(done) != uint32_t(ncpus - 1)) {
        atomically(&cr->cr_ref, [&] {
          for (int spin = 0; spin < 200; spin++) read_once(cr->cr_ref);
          return 0;
        });
      }
      return;
    }
    while (read_once(started) == 0) continue;
    for (int round = 0; round < ROUNDS; round++) {
      crhold(cr);
      crhold(cr);
      crfree(cr);
      crfree(cr);
    }
    atomic_add_32(&done, 1);
  });
  CHECK_EQ(read_once(cr->cr_ref), 1u);
  crfree(cr);
}
