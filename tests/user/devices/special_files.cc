// Devices as a program meets them: through special files, modctl and device control.
#include <abi/devctl.h>
#include <abi/mman.h>
#include <abi/modctl.h>
#include <abi/stat.h>
#include <tests/check.h>
#include <tests/fixtures/devices/devices.h>
#include <tests/user/sysevent/support.h>
#include <user/lib/base.h>
#include <user/lib/files.h>

namespace {

constexpr size_t PAGE = 4096;

// Opens a special file made for the purpose, and gone again at once.
int open_device(mode_t kind, dev_t dev, int flags = O_RDWR) {
  // The process id keeps apart the names of processes that open devices at the same time, as the
  // race below does. The name is removed even if the open fails, and the caller gets the
  // descriptor or the negative error unchanged.
  char path[32];
  snprintf(path, sizeof path, "/tmp/device%d", getpid());
  CHECK_EQ(syscall(SYS_mknod, path, kind | 0600, dev), 0);
  const int fd = open(path, flags);
  unlink(path);
  return fd;
}

// Each instance owns a block of LEAF_MINORS minor numbers, so the plain minor of instance 2 is 2 *
// LEAF_MINORS + PLAIN_MINOR.
int open_leaf(int instance, minor_t which = PLAIN_MINOR) {
  return open_device(S_IFCHR, device(PSEUDO_MAJOR, instance * LEAF_MINORS + which));
}

struct stat64 status_of(int fd) {
  struct stat64 status {};
  CHECK_EQ(syscall(SYS_fstat64, fd, &status), 0);
  return status;
}

char* map(int fd, size_t length, MapFlags kind, off_t offset = 0) {
  // The raw call gives an address or an error in the same int. An error becomes nullptr, which is
  // how a caller tests that a device refuses to be mapped.
  const int result = syscall(SYS_mmap, nullptr, length, Prot::read_write, kind | MapFlags::modern, fd, offset);
  return is_error(result) ? nullptr : reinterpret_cast<char*>(result);
}

// Unloading takes an id and not a path, so the module is loaded first to learn its id, even if it
// is in memory already. The result is that of the unload alone: -EBUSY while the driver is in use.
int unload(const char* path) {
  int id;
  CHECK_EQ(syscall(SYS_modctl, ModCommand::load, 1, path, &id), 0);
  return syscall(SYS_modctl, ModCommand::unload, id);
}

uint32_t address_of(const void* object) { return reinterpret_cast<uintptr_t>(object); }

bool contains(const char* bytes, size_t size, const char* text) {
  // The text must end where a string in the bytes ends, though it may start inside one: "raw" is
  // found in "x.raw" but not in "raw2". The bound leaves room for the terminator, so a text of 3
  // in 4 bytes is tried at 0 only, and strcmp stays within size.
  for (size_t at = 0; at + strlen(text) < size; at++) {
    if (strcmp(bytes + at, text) == 0) return true;
  }
  return false;
}

// Reads system events up to the next of that subclass, which has to hold the texts.
void expect_event(const char* subclass, std::initializer_list<const char*> texts = {}) {
  alignas(8) static char event[512];
  DoorCall call;
  // Events of other subclasses are taken from the door and dropped on the way, so calls must
  // expect events in the order in which they were sent.
  do {
    // The door is told only an event's id and size; the data is then fetched by that id. Both
    // steps are retried because the event arrives on its own time.
    REQUIRE(eventually([&] { return door(DoorProbe::next_call, &call) == 0; }), subclass);
    REQUIRE(eventually([&] { return events(ModEventCommand::get_data, &call.id, sizeof event, event) == 0; }));
  } while (!contains(event, call.size, subclass));
  CHECK(contains(event, call.size, "EC_devfs") && contains(event, call.size, "ZEBK:kern:ddi"));
  for (const char* text : texts) CHECK(contains(event, call.size, text), text);
}

}  // namespace

// First, so that the door is not flooded with old events; the other cases then run with an event daemon.
TEST("device control creates a node, tells its state and removes it, and the event daemon hears of that") {
  door(DoorProbe::handles);  // loads it
  REQUIRE_EQ(events(ModEventCommand::set_door_name, "/door"), 0);
  events(ModEventCommand::flush);
  const int fd = open_leaf(0);
  char list[LIST_ROOM], answer[32] = {};
  const uint32_t size = ioctl(fd, LeafCommand::pack_node, list);
  // Results and list size vary while the list stays the same, so that each failure below has one
  // cause.
  const auto create = [&](const void* results, uint32_t list_size) {
    const devctl_request request{
        .cpyout_buf = address_of(results), .nvl_user = address_of(list), .nvl_usersz = list_size};
    return ioctl(fd, LeafCommand::create_node, &request);
  };
  DevctlDeviceState state{};
  const devctl_request named{
      .cpyout_buf = address_of(&state), .c_nodename = address_of("testleaf"), .c_unitaddr = address_of("made")};

  // An empty size, a huge one and one that cuts the packed list off after 9 bytes all fail before
  // a node exists.
  CHECK(create(answer, 0) == -EFAULT && create(answer, 0x7fffffff) == -EFAULT && create(answer, 9) == -EFAULT);
  // Here the list is good but its answer cannot be stored at address 8. The node is made by then
  // and has to be taken away again, which the four events below show: added first, then its minor
  // and the node itself removed.
  CHECK_EQ(create(reinterpret_cast<void*>(8), size), -EFAULT);
  constexpr char PATH[] = "/testbus@e,1000/testleaf@made";
  expect_event("ESC_devfs_instance_mod");
  expect_event("ESC_devfs_devi_add", {"di.path", PATH});
  expect_event("ESC_devfs_minor_remove", {PATH, "mi.name", "raw"});
  expect_event("ESC_devfs_devi_remove", {PATH});
  // The failed creation must leave nothing behind, or the same name could not be created afresh
  // below.
  CHECK_EQ(ioctl(fd, LeafCommand::node_state, &named), -ENXIO);

  REQUIRE_EQ(create(answer, size), 0);
  CHECK_TEXT(answer, "testleaf@made");
  const int made = open_device(S_IFCHR, device(LEAF_MAJOR, 2 * LEAF_MINORS));  // the first number that is free
  CHECK_EQ(ioctl(fd, LeafCommand::node_state, &named), 0);
  // The open descriptor makes the node busy as well as online. The removal is therefore refused
  // until that descriptor is closed.
  CHECK_EQ(state, DevctlDeviceState::online | DevctlDeviceState::busy);
  CHECK_EQ(ioctl(fd, LeafCommand::remove_node, &named), -EBUSY);
  close(made);
  CHECK_EQ(ioctl(fd, LeafCommand::remove_node, &named), 0);
  close(fd);
}

TEST("null is empty, zero is endless, and both swallow") {
  // One byte more than three pages, so that a transfer done page by page also has a remainder to
  // deal with.
  static char buffer[3 * PAGE + 1];
  // O_CREAT and O_TRUNC must do no harm to a special file that exists; its mode is checked below.
  const int null = open("/dev/null", O_RDWR | O_CREAT | O_TRUNC), zero = open("/dev/zero", O_RDWR);
  memset(buffer, 1, sizeof buffer);
  CHECK_EQ(read(null, buffer, sizeof buffer), 0);
  CHECK_EQ(read(zero, buffer, sizeof buffer), sizeof buffer);
  CHECK(buffer[0] == 0 && buffer[3 * PAGE] == 0);
  CHECK(write(null, buffer, 5) == 5 && write(zero, buffer, 5) == 5);
  CHECK_EQ(read(zero, nullptr, 1), -EFAULT);
  CHECK_EQ(status_of(null).st_mode, S_IFCHR | 0666);
  // A special file's access list is kept by the file system that holds its name.
  uint32_t entries[12];
  CHECK_EQ(syscall(SYS_facl, null, AclCommand::count, 0, nullptr), 4);
  REQUIRE_EQ(syscall(SYS_facl, null, AclCommand::get, 4, entries), 4);
  // An entry is three words, the last with the permissions in its upper half: 6 << 16 is the read
  // and write of one digit of 0666.
  CHECK(entries[2] == 6 << 16 && entries[5] == 6 << 16 && entries[11] == 6 << 16);
  CHECK_EQ(syscall(SYS_facl, null, AclCommand::set, 4, entries), -ENOSYS);

  char* shared = map(zero, PAGE, MapFlags::shared);
  char* own = map(zero, PAGE, MapFlags::priv);
  REQUIRE(shared != nullptr && own != nullptr && map(null, PAGE, MapFlags::priv) == nullptr);
  // The child stores 7 through both mappings. The parent then sees it in the shared page, while
  // its private page still reads as zero.
  wait_for(spawn([=] { *shared = *own = 7; }));
  CHECK(*shared == 7 && *own == 0);
  CHECK_EQ(unload("drv/null"), -EBUSY);
  close(null);
  close(zero);
  // The mappings outlive the descriptors, so they have to go too before the driver can be
  // unloaded.
  CHECK_EQ(syscall(SYS_munmap, shared, PAGE) + syscall(SYS_munmap, own, PAGE), 0);

  // Once idle, the driver goes, and the next open brings it back.
  CHECK_EQ(unload("drv/null"), 0);
  const int again = open("/dev/null", O_RDWR);
  CHECK(read(again, buffer, 1) == 0 && write(again, buffer, 2) == 2);
  pollfd entry{again, PollEvents::input | PollEvents::output | PollEvents::priority_input, {}};
  // Three events are asked for and two come back: the device is ready for input and output at
  // once, but has no priority input.
  CHECK(poll(&entry, 1, 0) == 1 && entry.revents == (PollEvents::input | PollEvents::output));
  CHECK_EQ(ioctl(again, 1), -ENOTTY);
  close(again);
}

TEST("an open loads the driver, which sees only the last close and stays until then") {
  // Three descriptors stand for two opens of instance 2, since the copy shares the first one's
  // open. The witness sits on another instance, so it can read the close count without adding to
  // the opens under test.
  const int witness = open_leaf(0), first = open_leaf(2), second = open_leaf(2), copy = dup(first);
  char instance = 0;
  CHECK(read(first, &instance, 1) == 1 && instance == 2);
  CHECK_EQ(write(first, &instance, 1), -ENXIO);
  const int closes = ioctl(witness, LeafCommand::closes);
  close(first);
  close(second);
  CHECK_EQ(ioctl(witness, LeafCommand::closes), closes);
  close(copy);
  CHECK_EQ(ioctl(witness, LeafCommand::closes), closes + 1);

  CHECK_EQ(unload("drv/testpseudo"), -EBUSY);
  close(witness);
  // The failed open of an instance that does not exist must not keep a hold on the driver, or the
  // unload after it would be refused.
  CHECK_EQ(open_leaf(9), -ENXIO);
  CHECK_EQ(unload("drv/testpseudo"), 0);
}

TEST("devices that no driver serves cannot be opened") {
  // For the clone device the minor number names the major of the driver to clone. So PSEUDO_MAJOR
  // fails there although its own devices can be opened.
  const dev_t devices[] = {device(100, 0),
                           device(0x3000, 0),
                           device(BUS_MAJOR, 0),
                           device(CLONE_MAJOR, 0x3000),
                           device(CLONE_MAJOR, PSEUDO_MAJOR),
                           device(STREAM_MAJOR, 5)};
  for (const dev_t dev : devices) CHECK_EQ(open_device(S_IFCHR, dev), -ENXIO);
  CHECK_EQ(open_device(S_IFBLK, device(STREAM_MAJOR, 0)), -ENXIO);
}

TEST("a clone open ends up on a device of its own") {
  const int plain = open_leaf(1, CLONING_MINOR);
  // The driver changes the minor number during the open: the file was made with CLONING_MINOR, but
  // the descriptor reports CLONED_MINOR of the same instance.
  CHECK_EQ(status_of(plain).st_rdev, device(PSEUDO_MAJOR, LEAF_MINORS + CLONED_MINOR));
  close(plain);

  const int first = open_device(S_IFCHR, device(CLONE_MAJOR, STREAM_MAJOR));
  const int second = open_device(S_IFCHR, device(CLONE_MAJOR, STREAM_MAJOR));
  CHECK(status_of(first).st_rdev == device(STREAM_MAJOR, 0) && status_of(second).st_rdev == device(STREAM_MAJOR, 1));
  // Opening minor 1 by its number joins the device that the second clone open made. The byte
  // written there can still be read after that descriptor closes, because this one keeps the
  // device alive.
  const int again = open_device(S_IFCHR, device(STREAM_MAJOR, 1));
  char byte = 0;
  CHECK(write(first, "1", 1) == 1 && write(second, "2", 1) == 1);
  close(second);
  CHECK(read(again, &byte, 1) == 1 && byte == '2');
  CHECK_EQ(unload("drv/testclone"), -EBUSY);
  close(again);
  close(first);
  CHECK_EQ(unload("drv/testclone"), 0);
}

TEST("opens, closes and unloads race on every processor") {
  pid_t children[5];
  for (size_t i = 0; i < 4; i++) {
    children[i] = spawn([=] {
      for (int round = 0; round < 200; round++) {
        const bool stream = round % 2 == 0;
        const int fd = stream ? open_device(S_IFCHR, device(CLONE_MAJOR, STREAM_MAJOR)) : open_leaf(i % 2);
        char byte = 'a' + i;
        REQUIRE(fd >= 0 && (!stream || write(fd, &byte, 1) == 1) && read(fd, &byte, 1) == 1);
        // A stream gives back the child's own letter and a leaf its instance number: child 3
        // expects 'd' in even rounds and 1 in odd ones. Another child's letter would mean that two
        // clone opens had shared a device.
        CHECK_EQ(byte, stream ? 'a' + i : i % 2);
        close(fd);
      }
    });
  }
  children[4] = spawn([] {
    // The results are ignored, since a driver may be busy at any moment. The opens in the other
    // children must succeed all the same, by loading the driver again.
    for (int round = 0; round < 60; round++) unload(round % 2 == 0 ? "drv/testclone" : "drv/testpseudo");
  });
  for (const pid_t child : children) CHECK_EQ(wait_for(child), 0);
  CHECK(unload("drv/testclone") == 0 && unload("drv/testpseudo") == 0);
}

TEST("a block device is a file of its size, whose writes reach the medium by the last close") {
  static char written[DISK_SIZE], seen[DISK_SIZE + 1];
  // The values run from 1 to 113, so none looks like a cleared byte. As 4096 is no multiple of
  // 113, pages differ: byte 0 holds 1 and byte 4096 holds 29.
  for (size_t i = 0; i < DISK_SIZE; i++) written[i] = 1 + i % 113;
  const int witness = open_leaf(0);
  int disk = open_device(S_IFBLK, device(PSEUDO_MAJOR, 0));
  CHECK_EQ(status_of(disk).st_size, DISK_SIZE);
  CHECK_EQ(write(disk, written, 1001), 1001);
  // Asks for the whole size from offset 1001 and is cut at the end of the device. With nothing
  // left, the next write fails instead of returning 0.
  CHECK_EQ(write(disk, written + 1001, DISK_SIZE), DISK_SIZE - 1001);
  CHECK_EQ(write(disk, written, 1), -ENOSPC);
  CHECK_EQ(close(disk), 0);
  CHECK_EQ(ioctl(witness, LeafCommand::disk_byte, DISK_SIZE - 1), written[DISK_SIZE - 1]);

  disk = open_device(S_IFBLK, device(PSEUDO_MAJOR, 0), O_RDWR | O_SYNC);
  CHECK_EQ(read(disk, seen, sizeof seen), DISK_SIZE);
  CHECK(memcmp(seen, written, DISK_SIZE) == 0);
  lseek(disk, 5, SEEK_SET);
  write(disk, "!", 1);
  // With O_SYNC the byte is on the medium as soon as the write returns, without a close.
  CHECK_EQ(ioctl(witness, LeafCommand::disk_byte, 5), '!');

  // A mapping keeps the device open.
  constexpr size_t LAST_PAGE = DISK_SIZE / PAGE * PAGE;
  char* tail = map(disk, PAGE, MapFlags::shared, LAST_PAGE);
  REQUIRE(tail != nullptr);
  const int closes = ioctl(witness, LeafCommand::closes);
  close(disk);
  CHECK(tail[0] == written[LAST_PAGE] && tail[PAGE - 1] == 0);
  // Stored after the descriptor is closed, so only the unmapping, which is now the last close, can
  // bring it to the medium.
  tail[0] = '?';
  CHECK_EQ(ioctl(witness, LeafCommand::closes), closes);
  syscall(SYS_munmap, tail, PAGE);
  CHECK_EQ(ioctl(witness, LeafCommand::closes), closes + 1);
  CHECK_EQ(ioctl(witness, LeafCommand::disk_byte, LAST_PAGE), '?');
  close(witness);
}

TEST("a device's id leads to its paths") {
  const int fd = open_leaf(1);
  char id[32], paths[256] = {};
  REQUIRE_EQ(syscall(SYS_modctl, ModCommand::get_devid, status_of(fd).st_rdev, sizeof id, id), 0);
  close(fd);
  // Goes in as the room for the paths, by address.
  size_t length = sizeof paths;
  CHECK_EQ(syscall(SYS_modctl, ModCommand::devid_to_paths, id, "raw", 0, &length, paths), 0);
  CHECK_TEXT(paths, "/pseudo/testpseudo@1:raw");
}
