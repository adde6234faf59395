// Locks and shares as a lock manager uses them.
#include <fs/flock.h>
#include <os/time/clock.h>
#include <tests/kernel/threads.h>

#include "support.h"

namespace {

// Drives record locks and share reservations as a lock manager does, on a counting file system
// that each test mounts at /mnt. Lock requests carry a system id, and one helper lets a
// conflicting request fall asleep on one thread while a second thread acts on it, so the tests can
// check how the sleep ends. The share test runs a table of pairs on a writable and then on a
// read-only mount. The lock manager's status is set without naming a file, so the test that shuts
// it down also brings it up again.
constexpr FileFlags REMOTE = FileFlags::read | FileFlags::write | FILE_LOCK_MANAGER;

// Each range is ten bytes long and belongs to pid 1, so starts 0 and 5 overlap, while 0 and 20 do
// not.
int request(const VnodeRef& vp, int32_t sysid, LockType type, offset_t start, flk_callback_t* callbacks = nullptr) {
  flock64_t range{type, SEEK_SET, start, 10, sysid, 1, {}};
  return fs_frlock(vp.get(), FcntlCommand::set_lock_wait, &range, REMOTE, 0, callbacks, kcred);
}

// Runs `meanwhile` once system 2's request for the first ten bytes sleeps, and returns that request's result.
template <typename Action>
[[gnu::noinline]] int wait_through(const VnodeRef& vp, Action meanwhile, flk_callback_t* callbacks = nullptr) {
  // System 1 must already hold a conflicting lock: were the request granted at once, the poll for
  // a sleeping lock would not end.
  int result;
  in_parallel(2, [&](int who) {
    if (who == 0) return void(result = request(vp, 2, LockType::write, 0, callbacks));
    while (!flk_sysid_has_locks(2, LockLists::sleeping)) delay(1);
    meanwhile();
  });
  return result;
}

int count_and_free(locklist_t* list) {
  int count = 0;
  for (const locklist_t* element = list; element != nullptr; element = element->ll_next) count++;
  flk_free_locklist(list);
  return count;
}

// The owner's length is fixed at 1, so owner names must be one character long.
shrlock share(int access, int deny, const char* owner, int32_t sysid = 0, pid_t pid = 1) {
  return {static_cast<ShareAccess>(access), static_cast<ShareDeny>(deny), sysid, pid, 1, const_cast<char*>(owner)};
}

}  // namespace

TEST("a remote request is withdrawn, cancelled, refused at shutdown, or granted when a system's locks go") {
  Counted mounted;
  const VnodeRef vp = look_up("/mnt");
  // Or-ing the two results gives 0 only if both requests succeeded.
  CHECK_EQ(request(vp, 1, LockType::write, 0) | request(vp, 1, LockType::read, 20), 0);
  CHECK(flk_has_remote_locks(vp.get()) && count_and_free(flk_get_active_locks(1, LOCK_ANY_PID)) == 2);

  CHECK_EQ(wait_through(vp, [&] { request(vp, 2, LockType::unlock, 0); }), EINTR);
  CHECK_EQ(wait_through(vp, [&] { cleanlocks(vp.get(), LOCK_ANY_PID, 2); }), EBADF);
  CHECK_EQ(wait_through(vp, [] { flk_set_lockmgr_status(FLK_WAKEUP_SLEEPERS); }), ENOLCK);
  // Nothing else covers byte 50, so this refusal comes from the lock manager's status and not from
  // a conflict.
  CHECK_EQ(request(vp, 3, LockType::read, 50), ENOLCK);
  flk_set_lockmgr_status(FLK_LOCKMGR_UP);
  // Both of system 1's locks go, the read lock at 20 included, so the one lock counted next is
  // system 2's.
  CHECK_EQ(wait_through(vp, [&] { request(vp, 1, LockType::unlock_system, 0); }), 0);
  CHECK_EQ(count_and_free(flk_active_locks_for_vp(vp.get())), 1);

  flk_set_lockmgr_status(FLK_LOCKMGR_DOWN);
  flk_set_lockmgr_status(FLK_LOCKMGR_UP);
  CHECK_EQ(vp->v_filocks, nullptr);
}

TEST("callbacks nest round the sleep, and their ring comes back as it was") {
  Counted mounted{"nbmand"};
  const VnodeRef vp = look_up("/mnt");
  // Static, so that the lambda below needs no capture and converts to a plain function pointer.
  static char calls[8];
  const auto record = [](flk_cb_when_t, void* name) -> callb_cpr* {
    return strcat(calls, static_cast<char*>(name)), nullptr;
  };
  flk_callback_t first, second;
  flk_init_callback(&first, record, const_cast<char*>("1"));
  flk_add_callback(&second, record, const_cast<char*>("2"), &first);

  request(vp, 1, LockType::write, 0);
  CHECK_EQ(wait_through(
               vp, [&] { request(vp, 1, LockType::unlock, 0); }, &first),
           0);
  // Before the sleep the ring runs forwards, 1 then 2, and after it backwards, 2 then 1.
  CHECK_TEXT(calls, "1221");
  CHECK(first.cb_prev == &second && second.cb_next == &first);
  cleanlocks(vp.get(), 1, 2);
}

TEST("a proxy's request is queued without sleeping, until its node is removed") {
  Counted mounted;
  const VnodeRef vp = look_up("/mnt");
  // The node number sits above the low 16 bits, which hold system 7.
  constexpr int32_t ON_NODE_3 = 3 << 16 | 7;
  request(vp, 1, LockType::write, 0);
  // Bytes 5 to 14 meet system 1's lock on 0 to 9.
  CHECK_EQ(request(vp, ON_NODE_3, LockType::write, 5), LOCK_LEFT_TO_PROXY);
  CHECK_EQ(count_and_free(flk_get_sleeping_locks(ON_NODE_3, 1)), 1);
  cl_flk_delete_wyfs_locks(mounted.vfs, 3);
  CHECK(!flk_sysid_has_locks(ON_NODE_3, LockLists::active | LockLists::sleeping));
  cleanlocks(vp.get(), 1, 1);
}

TEST("which shares may stand beside which") {
  constexpr int R = 1, W = 2, ORDINARY = 8;
  const struct {
    const char* name;
    shrlock held, wanted;
    int on_writable, on_read_only;
  } rows[] = {
      {"neither denies", share(R | W, 0, "a"), share(R | W, 0, "b"), 0, 0},
      {"the old denies the new", share(R, W, "a"), share(W, 0, "b"), EAGAIN, EAGAIN},
      {"the new denies the old", share(R, 0, "a"), share(W, R, "b"), EAGAIN, EAGAIN},
      {"one owner's opens", share(W, ORDINARY, "a"), share(W, ORDINARY, "a"), 0, 0},
      {"two readers' opens", share(R, ORDINARY, "a"), share(R, ORDINARY, "b"), 0, 0},
      {"a writer's open", share(R, ORDINARY, "a"), share(R | W, ORDINARY, "b"), EAGAIN, EAGAIN},
      {"a share after an open", share(R, ORDINARY, "a"), share(R, W, "b"), EAGAIN, 0},
      {"an open after a share", share(R, 0, "a"), share(R, ORDINARY, "b"), EAGAIN, 0},
      {"no access", share(R, 0, "a"), share(0, 0, "b"), EINVAL, EINVAL},
      {"no access, remote", share(R, 0, "a"), share(0, 0, "b", 5), 0, 0},
  };
  for (const bool read_only : {false, true}) {
    Counted mounted{read_only ? "ro" : "rw"};
    const VnodeRef vp = look_up("/mnt");
    for (const auto& row : rows) {
      CHECK_EQ(add_share(vp.get(), &row.held), 0, row.name);
      CHECK_EQ(add_share(vp.get(), &row.wanted), read_only ? row.on_read_only : row.on_writable, row.name);
      CHECK_EQ(shr_has_remote_shares(vp.get(), 0), row.wanted.s_sysid != 0, row.name);
      // Both shares have pid 1, so this removes the pair and the next row starts from an empty
      // list.
      cleanshares(vp.get(), 1);
      REQUIRE_EQ(vp->v_shrlocks, nullptr);
    }
  }
}
