// User and group ids.
#include "support.h"

namespace {

struct Ids {
  id_t real, effective, saved;
};

// The calls for user ids, or those for group ids.
struct Family {
  int get, set, set_effective, set_pair;
};
constexpr Family USER{SYS_getuid, SYS_setuid, SYS_seteuid, SYS_setreuid};
constexpr Family GROUP{SYS_getgid, SYS_setgid, SYS_setegid, SYS_setregid};

// Only a process that is not the superuser reveals its saved id, by being allowed to take it.
void check_ids(const Family& family, Ids ids, const char* row) {
  // One call answers twice: the real id first and the effective id second.
  const SyscallResult now = syscall_pair(family.get);
  CHECK_EQ(now.first, ids.real, row);
  CHECK_EQ(now.second, ids.effective, row);
  for (const id_t id : {0, 1, 2, 3, 9}) {
    const bool own = id == ids.real || id == ids.effective || id == ids.saved;
    // Each try has a process of its own, because one that succeeds changes the effective id.
    isolated([&] { CHECK_EQ(syscall(family.set_effective, id), own ? 0 : -EPERM, row); });
  }
}

// Groups {1, 2, 3}; or users {2, 2, 3}, as only a set-id program could give three different ones. Not the superuser.
void become_mixed(const Family& family) {
  // For groups, the pair gives {1, 3, 3} and the next call {1, 2, 3}. For users it gives {2, 3,
  // 3}, which already drops the superuser's rights, so the next call is allowed only because 2 is
  // the real id.
  syscall(family.set_pair, &family == &USER ? 2 : 1, 3);
  syscall(family.set_effective, 2);
  if (&family == &GROUP) setuid(50);
}

}  // namespace

TEST("ids change as the rules allow") {
  struct Row {
    const char* name;
    // A reference, not a copy: become_mixed tells the families apart by address.
    const Family& family;
    // Chooses which of the family's calls the row makes. A call of one argument ignores second.
    int Family::*call;
    id_t first, second;
    int result;
    Ids after;
  };
  // In a pair, -1 leaves an id alone. The saved id follows the new effective one if a real id is
  // given or the effective id differs from the real: {1, 2, 3} with (-1, 2) gives {1, 2, 2}, but
  // with (-1, 1) keeps the 3 and gives {1, 1, 3}.
  const Row rows[] = {
      {"setgid to the saved id", GROUP, &Family::set, 3, 0, 0, {1, 3, 3}},
      {"setgid to the real id", GROUP, &Family::set, 1, 0, 0, {1, 1, 3}},
      {"setgid to the effective id", GROUP, &Family::set, 2, 0, -EPERM, {1, 2, 3}},
      {"setegid to a stranger", GROUP, &Family::set_effective, 9, 0, -EPERM, {1, 2, 3}},
      {"setregid of the saved id as real", GROUP, &Family::set_pair, 3, -1, 0, {3, 2, 2}},
      {"setregid to the real id keeps the saved", GROUP, &Family::set_pair, -1, 1, 0, {1, 1, 3}},
      {"setregid to another id saves it", GROUP, &Family::set_pair, -1, 2, 0, {1, 2, 2}},
      {"setgid to a negative id", GROUP, &Family::set, -1, 0, -EINVAL, {1, 2, 3}},
      {"setuid to the saved id", USER, &Family::set, 3, 0, 0, {2, 3, 3}},
      {"setuid to the superuser", USER, &Family::set, 0, 0, -EPERM, {2, 2, 3}},
      {"setreuid of the saved id as real", USER, &Family::set_pair, 3, -1, -EPERM, {2, 2, 3}},
      {"setreuid of the real id drops the saved", USER, &Family::set_pair, 2, -1, 0, {2, 2, 2}},
      {"setreuid of nothing", USER, &Family::set_pair, -1, -1, 0, {2, 2, 3}},
      {"setreuid to a negative id", USER, &Family::set_pair, -2, -1, -EINVAL, {2, 2, 3}},
  };
  for (const Row& row : rows) {
    isolated([&] {
      become_mixed(row.family);
      CHECK_EQ(syscall(row.family.*row.call, row.first, row.second), row.result, row.name);
      check_ids(row.family, row.after, row.name);
    });
  }
  for (const uid_t uid : {1, 2, 3}) CHECK_EQ(inspect(Inspect::processes_of_user, 0, uid), 0);
}

TEST("the superuser's setuid is for good, and every LWP sees it") {
  isolated([] {
    const id_t other = start_lwp([](void*) {
      // Waits until the change made by the first LWP shows here, then finds that the saved id
      // offers no way back either.
      wait_until([] { return syscall(SYS_getuid) == 9; });
      CHECK_EQ(setuid(0), -EPERM);
    });
    CHECK_EQ(setuid(9), 0);
    join_lwp(other);
    check_ids(USER, {9, 9, 9}, "after setuid");
    CHECK_EQ(inspect(Inspect::processes_of_user, 0, 9), 1);
  });
}

TEST("only the superuser sets groups, and a refused list changes nothing") {
  isolated([] {
    // Neither sorted nor free of duplicates, since the memcmp below wants the list back just as it
    // was given.
    const gid_t groups[] = {30, 10, 30}, negative[] = {5, -5};
    gid_t seen[3];
    CHECK_EQ(syscall(SYS_setgroups, 3, groups), 0);
    CHECK_EQ(syscall(SYS_setgroups, 2, negative), -EINVAL);
    CHECK_EQ(syscall(SYS_setgroups, 1000, groups), -EINVAL);
    CHECK_EQ(syscall(SYS_setgroups, 1, BAD_ADDRESS), -EFAULT);
    setuid(5);
    // The same oversized list was -EINVAL for the superuser, so the right to call is judged before
    // the count.
    CHECK_EQ(syscall(SYS_setgroups, 1000, groups), -EPERM);
    CHECK_EQ(syscall(SYS_getgroups, 0, nullptr), 3);
    CHECK_EQ(syscall(SYS_getgroups, 2, seen), -EINVAL);
    CHECK_EQ(syscall(SYS_getgroups, 3, seen), 3);
    CHECK_EQ(memcmp(seen, groups, sizeof seen), 0);
  });
}
