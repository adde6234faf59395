// The name cache, which this suite makes small, and the directory cache.
#include <fs/dnlc.h>
#include <os/lib/format.h>
#include <os/mem/kmem.h>
#include <os/time/clock.h>

#include "support.h"

// These tests check two caches by their counts and return codes: the one that maps a directory and
// a name to a vnode, and the one that keeps a whole directory's names and free spaces behind an
// anchor. The first group looks names up on a counting mount, so that a look-up the cache answers
// can be told from one that reaches the file system. The second calls the directory cache directly
// and needs no mount. The variables declared here let the tests wait for the reduction to finish,
// check where it stopped, and lower the size limit for a while.
extern "C" uint32_t dnlc_nentries_low_water, dnlc_reduce_idle, dnlc_dir_max_size;

namespace {

struct Name {
  explicit Name(int number, const char* directory = "") { snprintf(text, sizeof text, "%sname%d", directory, number); }
  operator const char*() const { return text; }
  char text[32];
};

// The hold from the look-up is dropped before this returns, so the pointer is fit for comparing
// with a vnode the caller holds, not for use by itself.
vnode_t* cached(const VnodeRef& directory, const char* name, cred_t* cr = nullptr) {
  return VnodeRef::adopt(dnlc_lookup(directory.get(), name, cr)).get();
}

}  // namespace

TEST("names, absent ones too, are answered from the cache until they are purged") {
  Counted mounted;
  for (int round = 0; round < 3; round++) CHECK(look_up("/mnt/a/b/c") && !look_up("/mnt/a/absent"));
  // The first round asks for a, b, c and the absent name, four in all; the other two rounds add
  // none.
  CHECK_EQ(mounted.lookups, 4);
  dnlc_purge_vp(look_up("/mnt/a/b").get());
  CHECK_EQ(mounted.vnodes, 2);
  for (int i = 0; i < 10; i++) CHECK(look_up(Name{i, "/mnt/"}));
  // Twelve entries are left by now: a, the absent name and the ten new ones. Five go here and one
  // in the next call, so the last purge, where 0 sets no limit, finds 6.
  CHECK_EQ(dnlc_purge_vfsp(mounted.vfs, 5), 5);
  CHECK(dnlc_fs_purge1(look_up("/mnt")->v_op));
  CHECK_EQ(dnlc_purge_vfsp(mounted.vfs, 0), 6);
}

TEST("entries are kept for each credential, replaced by an update and removed together") {
  Counted mounted;
  const VnodeRef directory = look_up("/mnt"), a = look_up("/mnt/a"), b = look_up("/mnt/b");
  dnlc_enter(directory.get(), "x", a.get(), nullptr);
  // Entering a name that is already there for the same credential changes nothing, so `a` is still
  // found; replacing it takes `dnlc_update`.
  dnlc_enter(directory.get(), "x", b.get(), nullptr);
  dnlc_enter(directory.get(), "x", b.get(), kcred);
  CHECK(cached(directory, "x") == a.get() && cached(directory, "x", kcred) == b.get());
  dnlc_update(directory.get(), "x", b.get(), nullptr);
  CHECK_EQ(cached(directory, "x"), b.get());
  dnlc_remove(directory.get(), "x");
  CHECK(cached(directory, "x") == nullptr && cached(directory, "x", kcred) == nullptr);

  // The array holds 257 letters and a NUL; a name of that length is ignored, so the count of
  // entries must not move.
  char too_long[258] = {};
  memset(too_long, 'x', 257);
  const uint32_t entries = dnlc_nentries;
  dnlc_enter(directory.get(), too_long, a.get(), nullptr);
  CHECK_EQ(dnlc_nentries, entries);
}

TEST("a full cache is brought down to its low water") {
  Counted mounted;
  for (int i = 0; i < 5 * ncsize; i++) {
    CHECK(look_up(Name{i, "/mnt/"}));
    REQUIRE(dnlc_nentries <= 2u * ncsize + 1);
  }
  while (!read_once(dnlc_reduce_idle)) delay(1);
  // This path adds five names to a cache already brought down, which is where the 5 allowed above
  // the low water comes from.
  CHECK(look_up("/mnt/one/more/than/it/holds"));
  while (!read_once(dnlc_reduce_idle)) delay(1);
  CHECK_LE(dnlc_nentries, dnlc_nentries_low_water + 5);
  CHECK_GE(dnlc_nentries, dnlc_nentries_low_water);
}

TEST("a directory's cache grows, shrinks, and goes when it has become small") {
  constexpr int NAMES = 3000;
  dcanchor_t anchor{};
  uint64_t handle;
  CHECK_EQ(dnlc_dir_start(&anchor, 39), DNOCACHE);
  REQUIRE_EQ(dnlc_dir_start(&anchor, 40), DOK);
  for (int i = 0; i < NAMES; i++) {
    REQUIRE(dnlc_dir_add_entry(&anchor, Name{i}, i) == DOK && dnlc_dir_add_space(&anchor, i, 4 * i) == DOK);
  }
  // Until the cache is declared complete, a name it lacks may still be in the directory, so the
  // answer is "don't know"; afterwards the same miss means that the name does not exist.
  CHECK_EQ(dnlc_dir_lookup(&anchor, "other", &handle), DNOCACHE);
  dnlc_dir_complete(&anchor);
  CHECK_EQ(dnlc_dir_lookup(&anchor, "other", &handle), DNOENT);
  CHECK_EQ(dnlc_dir_update(&anchor, Name{0}, 77), DFOUND);
  // Only the space of length 2999 is long enough, and its handle is 4 * 2999 = 11996; once it is
  // taken, the same request finds nothing.
  CHECK(dnlc_dir_rem_space_by_len(&anchor, NAMES - 1, &handle) == DFOUND && handle == 4 * (NAMES - 1));
  CHECK_EQ(dnlc_dir_rem_space_by_len(&anchor, NAMES - 1, &handle), DNOENT);

  for (int i = NAMES - 1; i >= 20; i--) {
    REQUIRE(dnlc_dir_rem_entry(&anchor, Name{i}, &handle) == DFOUND && handle == static_cast<uint64_t>(i));
    // Space 2999 is already gone, so the spaces run one behind the names. The loop leaves names 0
    // to 19 and spaces 0 to 18.
    REQUIRE_EQ(dnlc_dir_rem_space_by_handle(&anchor, 4 * (i - 1)), DFOUND);
  }
  CHECK(dnlc_dir_lookup(&anchor, Name{0}, &handle) == DFOUND && handle == 77);
  CHECK_EQ(dnlc_dir_rem_entry(&anchor, Name{0}, nullptr), DFOUND);
  // Name 1 was never removed, so this answer means that the whole cache went when name 0 did.
  CHECK_EQ(dnlc_dir_lookup(&anchor, Name{1}, &handle), DNOCACHE);
  dnlc_dir_fini(&anchor);
}

TEST("a directory's cache goes when it is too large, and when memory is wanted") {
  dcanchor_t anchor{};
  const uint32_t most = std::exchange(dnlc_dir_max_size, 50);
  dnlc_dir_start(&anchor, 40);
  int added = 0;
  while (dnlc_dir_add_entry(&anchor, Name{added}, 0) == DOK) added++;
  // Entries 0 to 50 went in, 51 of them, and the next attempt found the cache over its limit of 50
  // and freed it, which leaves the anchor empty.
  CHECK(added == 51 && anchor.dca_dircache == nullptr);
  dnlc_dir_max_size = most;

  REQUIRE_EQ(dnlc_dir_start(&anchor, 40), DOK);
  while (dnlc_dir_add_space(&anchor, 1, 0) == DOK) kmem_reap(), delay(1);
  // The loss to memory pressure is reported once, by the first attempt to start again; the attempt
  // after it succeeds.
  CHECK_EQ(dnlc_dir_start(&anchor, 40), DNOMEM);
  CHECK_EQ(dnlc_dir_start(&anchor, 40), DOK);
  dnlc_dir_fini(&anchor);
}
