// Extended accounting, read back from its file.
#include <abi/exacct.h>
#include <abi/mount.h>
#include <tests/fixtures/sched/accounting.h>
#include <user/lib/controls.h>

#include "../sched/support.h"

namespace {

// Filled by account and read through Object and find_record after it has returned. Objects are
// mere offsets into it, so the next account makes the old ones meaningless.
uint8_t contents[16384];
size_t length;

// The most significant byte comes first: 00 00 03 00 gives 0x300. A size of 0 gives 0, and one
// above 8 would lose the leading bytes.
uint64_t number_at(size_t offset, size_t size) {
  uint64_t value = 0;
  while (size-- != 0) value = value << 8 | contents[offset++];
  return value;
}

// A packed object in `contents`.
struct Object {
  // Offset 0 belongs to the first record of the file and to no member, which is why it can stand
  // for "none".
  size_t start;

  uint32_t tag() const { return number_at(start, 4); }
  size_t fixed_size() const {
    // The tag's top four bits are the type, and types 1 to 4 take 1, 2, 4 and 8 bytes. Tag
    // 0x30001020 has type 3 and so 4 bytes. The result 0 means that the object states its own
    // size.
    const uint32_t type = tag() >> 28;
    return type <= 4 ? 1 << (type - 1) : 0;
  }
  size_t end() const {
    // Tag, value and a closing size: a 4-byte number takes 12 bytes in all. In other objects an
    // 8-byte size follows the tag and counts from offset 12, but for a group it falls four bytes
    // short of the end.
    if (fixed_size() != 0) return start + 4 + fixed_size() + 4;
    return start + 12 + number_at(start + 4, 8) + (ea_type_of(tag()) == EaType::group ? 4 : 0);
  }
  // Gives 0 for a group, and therefore also for a member that was not found.
  uint64_t number() const { return number_at(start + 4, fixed_size()); }
  const char* text() const { return reinterpret_cast<const char*>(contents + start + 12); }

  // Of a group; one that starts at 0 if there is none.
  Object member(uint32_t wanted) const {
    Object item{start + EA_GROUP_HEADER_SIZE};
    // Goes through as many items as the group's count says and steps over inner groups whole. The
    // last four bytes of an item must repeat its full size.
    for (uint32_t left = number_at(start + 12, 4); left != 0; left--, item = {item.end()}) {
      CHECK_EQ(number_at(item.end() - 4, 4), item.end() - item.start);
      if (item.tag() == wanted) return item;
    }
    // Reached when nothing matched: after the last item just the group's own closing size may
    // remain.
    CHECK_EQ(item.start + 4, end());
    return {0};
  }
};

// Runs `body` with accounting on, then reads the file and checks that it is whole in both directions.
template <typename Body>
void account(const char* path, Body body) {
  const int fd = open(path, O_RDWR | O_CREAT);
  REQUIRE_EQ(syscall(SYS_accounting, Accounting::start, fd), 0);
  body();
  // Accounting has to stop before the file is read, or records could still be added to it.
  syscall(SYS_accounting, Accounting::stop);
  length = read(fd, contents, sizeof contents);
  close(fd);
  unlink(path);

  int records = 0;
  size_t position = 0;
  // Each end must be the next start, and the last must fall exactly on the file's length. The way
  // back then uses the closing sizes, until it meets the 0 that closes the header.
  for (; position < length; position = Object{position}.end()) records++;
  REQUIRE_EQ(position, length);
  while (const size_t skip = number_at(position - 4, 4)) position -= skip, records--;
  CHECK_EQ(records, 1, "only the header is left");
}

// The first record with that tag in which an item has that value.
Object find_record(uint32_t tag, uint32_t item, uint64_t value) {
  for (Object record{0}; record.start < length; record = {record.end()}) {
    if (record.tag() == tag && record.member(item).number() == value) return record;
  }
  // No caller looks for tag 0, so this fails whenever it is reached.
  CHECK_EQ(tag, 0, "there is no such record");
  return {0};
}

}  // namespace

TEST("processes, tasks, tags and flows leave their records") {
  struct Family {
    pid_t child[2];
    taskid_t task;
  };
  constexpr int DEPTH = 9;
  // In shared memory, because a child process fills it in and the parent looks the numbers up
  // afterwards.
  volatile Family* family = shared_with_children<Family>();
  account("/tmp/accounts", [=] {
    as_user(0, [=] {
      family->task = new_task(9);
      family->child[0] = spawn([] {
        // Uses up 5 ticks of 10 ms, the 50,000,000 ns that the task's record has to show at least.
        for (tms used{}; used.tms_utime < 5; times(&used)) continue;
        exit(3);
      });
      family->child[1] = spawn([] { kill(getpid(), SIGTERM); });
      for (const pid_t child : family->child) wait_for(child);
      // Comes after the waits, so the children's time is included; the second call reports just
      // what has been used since.
      CHECK_GE(syscall(SYS_accounting, Accounting::interval), 5);
      const int since_then = syscall(SYS_accounting, Accounting::interval);
      tms own;
      times(&own);
      CHECK_LE(since_then, own.tms_utime, "the children's are not counted again");
      // Taken while the task is still alive, for the records of live processes and tasks checked
      // below.
      CHECK_EQ(syscall(SYS_accounting, Accounting::snapshot), 0);
    });
    // Its last member has let go of the task only some time after it could be waited for.
    CHECK(eventually([] { return syscall(SYS_tasksys, TaskCall::list_projects, 0, 0, nullptr, 0) == 1; }));
    CHECK_EQ(syscall(SYS_accounting, Accounting::tag), 0);
    syscall(SYS_accounting, Accounting::flow);
    CHECK_EQ(syscall(SYS_accounting, Accounting::nested, DEPTH), 0);
  });
  CHECK_EQ(syscall(SYS_accounting, Accounting::tag), -ENOTACTIVE);

  CHECK_TEXT(find_record(0xf00000ff, 0x30000001, 1).member(0x60000003).text(), "Kivra");
  const Object worker = find_record(0xf0000100, 0x30001000, family->child[0]);
  // Exit code 3 stands in the second byte of the status: 3 << 8 is 0x300.
  CHECK_EQ(worker.member(0x30001020).number(), 0x300);
  CHECK_EQ(worker.member(0x30001003).number(), family->task);
  CHECK_GT(worker.member(0x4000101c).number(), 0, "system calls");
  CHECK_TEXT(worker.member(0x60001006).text(), "resource");
  CHECK_EQ(find_record(0xf0000100, 0x30001000, family->child[1]).member(0x30001020).number(), SIGTERM);

  const Object task = find_record(0xf0000101, 0x30002000, family->task);
  CHECK_EQ(task.member(0x30002001).number(), 9);
  CHECK_GE(task.member(0x40002007).number() * NANOSEC + task.member(0x40002008).number(), 50'000'000);
  CHECK_GE(task.member(0x40002005).number(), task.member(0x40002003).number(), "ends after its start");

  // Compared by length, as raw bytes need not end in a null.
  CHECK_EQ(memcmp(find_record(0xf0000103, 0x30001000, getpid()).member(0x7000101e).text(), "mark", 4), 0);
  CHECK_EQ(memcmp(find_record(0xf0000104, 0x30002000, family->task).member(0x80002017).text(), "mark", 4), 0);
  CHECK_GT(find_record(0xf0000106, 0x30001003, family->task).member(0x4000101c).number(), 0, "a live process's calls");
  CHECK_EQ(find_record(0xf0000107, 0x30002000, family->task).member(0x40002005).number(), 0, "a live task has no end");

  Object level = find_record(NESTED_GROUP, NESTED_DEPTH, DEPTH);
  // Each group holds the next one as a member, so the depths run from 9 outside down to 1.
  for (int depth = DEPTH - 1; depth > 0; depth--) {
    level = level.member(NESTED_GROUP);
    CHECK_EQ(level.member(NESTED_DEPTH).number(), depth);
  }

  const Object flow = find_record(0xf0000109, 0x30003000, 0x7f000001);
  CHECK_EQ(flow.member(0x20003004).number(), 80);
  CHECK_EQ(flow.member(0x3000300c).start, 0, "no project");
}

TEST("a full file system leaves no part of a record") {
  mkdir("/tmp/small");
  char options[64] = "size=8k";
  const auto flags = MountFlags::type_given | MountFlags::data_given | MountFlags::options_given;
  REQUIRE_EQ(syscall(SYS_mount, "small", "/tmp/small", flags, "memfs", nullptr, 0, options, sizeof options), 0);
  account("/tmp/small/accounts", [] {
    // Exiting processes leave records but cannot report a full file system. The tags after them
    // can, and their loop ends at the first error.
    for (int n = 0; n < 25; n++) as_user(0, [] {});
    int result = 0;
    for (int n = 0; n < 100 && result == 0; n++) result = syscall(SYS_accounting, Accounting::tag);
    CHECK_EQ(result, -ENOSPC);
  });
  CHECK_GT(length, 2048, "the records that fitted are kept");
}
