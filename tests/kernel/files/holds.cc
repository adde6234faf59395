// Holds on vnodes and credentials, taken and dropped by several threads while another keeps taking the lock they need.
#include <fs/dnlc.h>
#include <kplt/atomic.h>
#include <os/proc/cred.h>
#include <tests/kernel/threads.h>

#include "support.h"

namespace {

constexpr int HOLD_ROUNDS = 3000;

// The first processor keeps a lock taken for stretches (`take_for_a_stretch`) while the others each take two holds and
// drop them (`hold_twice_and_drop`), HOLD_ROUNDS times, so that they meet the lock held.
template <typename Stretch, typename Holds>
void holds_against_a_taken_lock(Stretch take_for_a_stretch, Holds hold_twice_and_drop) {
  uint32_t started = 0;
  uint32_t done = 0;
  on_every_processor([&](int id) {
    if (id == 0) {
      write_once(started, 1u);
      while (read_once(done) != uint32_t(ncpus - 1)) take_for_a_stretch();
      return;
    }
    while (read_once(started) == 0) continue;
    for (int round = 0; round < HOLD_ROUNDS; round++) hold_twice_and_drop();
    atomic_add_32(&done, 1);
  });
}

}  // namespace

TEST("holds and releases that find v_lock taken wait for it, and only the last release makes the vnode inactive") {
  Counted mounted;
  VnodeRef file = look_up("/mnt/file");
  dnlc_purge_vp(file.get());  // the cache's hold goes, and this one is the only one
  REQUIRE_EQ(read_once(file->v_count), 1u);
  const uint32_t vnodes = mounted.vnodes;

  vnode_t* const vp = file.get();
  holds_against_a_taken_lock(
      [&] {
        MutexGuard taken{vp->v_lock};
        for (int spin = 0; spin < 200; spin++) read_once(vp->v_count);
      },
      [&] {
        vn_hold(vp);
        vn_hold(vp);
        vn_rele(vp);
        vn_rele(vp);
      });
  CHECK_EQ(read_once(file->v_count), 1u);
  CHECK_EQ(mounted.vnodes, vnodes);
  file.reset();
  CHECK_EQ(mounted.vnodes, vnodes - 1);
}

TEST("credential holds and frees that find the count's lock taken wait for it, and the count stays exact") {
  cred_t* const cr = crdup(kcred);
  holds_against_a_taken_lock(
      [&] {
        atomically(&cr->cr_ref, [&] {
          for (int spin = 0; spin < 200; spin++) read_once(cr->cr_ref);
          return 0;
        });
      },
      [&] {
        crhold(cr);
        crhold(cr);
        crfree(cr);
        crfree(cr);
      });
  CHECK_EQ(read_once(cr->cr_ref), 1u);
  crfree(cr);
}

// The walk takes no hold of the system root to stand in it, so each way through the root must still hand back a held
// vnode and give back every hold that it took.
TEST("look-ups that start at the root, pass through it or end at it leave its count as they found it") {
  vnode_t* const root = rootdir;
  VnodeRef tmp = look_up("/tmp");
  REQUIRE(root != nullptr && tmp);
  vattr_t link{.va_mask = AttrMask::type | AttrMask::mode, .va_type = VLNK, .va_mode = 0777};
  REQUIRE_EQ(tmp->v_op->vop_symlink(tmp.get(), "to-root", &link, "/", kcred), 0);
  REQUIRE_EQ(tmp->v_op->vop_symlink(tmp.get(), "to-tmp", &link, "//tmp/", kcred), 0);

  struct Case {
    const char* path;
    bool parent_wanted;
    int error;
    vnode_t* parent;  // null where none is handed back
    vnode_t* found;
  };
  const Case cases[] = {
      {"/", false, 0, nullptr, root},
      {"//.", false, 0, nullptr, root},
      {"/..", false, 0, nullptr, root},
      {"/tmp/..", false, 0, nullptr, root},
      {".", false, 0, nullptr, root},
      {"tmp", false, 0, nullptr, tmp.get()},
      {"/tmp", true, 0, root, tmp.get()},
      {"/absent", true, 0, root, nullptr},
      {"/", true, EINVAL, nullptr, nullptr},
      {"/absent/name", false, ENOENT, nullptr, nullptr},
      {"/tmp/to-root", false, 0, nullptr, root},
      {"/tmp/to-root/tmp", true, 0, root, tmp.get()},
      {"/tmp/to-tmp/..", false, 0, nullptr, root},
      {"/tmp/to-tmp/to-root/..", true, EINVAL, nullptr, nullptr},
  };
  const uint32_t count = read_once(root->v_count);
  for (const Case& c : cases) {
    VnodeRef parent, found;
    const int error = lookupname(c.path, UIO_SYSSPACE, FOLLOW, c.parent_wanted ? parent.out() : nullptr, found.out());
    CHECK_EQ(error, c.error, c.path);
    CHECK(parent.get() == c.parent && found.get() == c.found, c.path);
    const uint32_t handed_back = (parent.get() == root) + (found.get() == root);
    CHECK_EQ(read_once(root->v_count), count + handed_back, c.path);
    parent.reset();
    found.reset();
    CHECK_EQ(read_once(root->v_count), count, c.path);
  }
  CHECK_EQ(vn_remove("/tmp/to-root", UIO_SYSSPACE, RMFILE), 0);
  CHECK_EQ(vn_remove("/tmp/to-tmp", UIO_SYSSPACE, RMFILE), 0);
}

TEST(
    "look-ups that race renames and removals of names in the root find the file or nothing, and give back every hold") {
  constexpr int ROUNDS = 1500;
  vattr_t regular{.va_mask = AttrMask::type | AttrMask::mode, .va_type = VREG, .va_mode = 0644};
  vnode_t* const root = rootdir;
  REQUIRE(root != nullptr);
  VnodeRef file;
  REQUIRE_EQ(vn_create("/racing", UIO_SYSSPACE, &regular, EXCL, Access::none, file.out(), CRCREAT, FileFlags::none, 0),
             0);
  const uint32_t root_count = read_once(root->v_count);
  const uint32_t file_count = read_once(file->v_count);

  uint32_t finished = 0;
  in_parallel(4, [&](int who) {
    if (who == 0) {  // the file is under one name or two at every moment, and each of them comes and goes
      for (int round = 0; round < ROUNDS; round++) {
        CHECK_EQ(vn_link("/racing", "/racing-too", UIO_SYSSPACE), 0);
        CHECK_EQ(vn_rename("/racing", "/racing-moved", UIO_SYSSPACE), 0);
        CHECK_EQ(vn_remove("/racing-too", UIO_SYSSPACE, RMFILE), 0);
        CHECK_EQ(vn_rename("/racing-moved", "/racing", UIO_SYSSPACE), 0);
      }
      write_once(finished, 1u);
      return;
    }
    static const char* const paths[] = {"/racing", "//racing-too", "/tmp/../racing-moved", "/./racing", "racing-too"};
    for (int n = 0; read_once(finished) == 0; n++) {
      const char* const path = paths[(n + who) % 5];
      VnodeRef found;
      const int error = lookupname(path, UIO_SYSSPACE, FOLLOW, nullptr, found.out());
      CHECK(error == 0 ? found.get() == file.get() : error == ENOENT && !found, path);
    }
  });
  CHECK_EQ(read_once(root->v_count), root_count);
  CHECK_EQ(read_once(file->v_count), file_count);
  CHECK_EQ(vn_remove("/racing", UIO_SYSSPACE, RMFILE), 0);
}
