// The administrator's commands: what they refuse, what they say of devices, and a driver added while the system runs.
#include <abi/stat.h>

#include <initializer_list>

#include "modctl.h"

namespace {

using enum ModCommand;

constexpr major_t SETTINGS = 40, LATE = 41;
// Fills a buffer before a call, so that a byte written past the size that the kernel was told
// shows up as a changed value.
constexpr char GUARD = 0x55;

// The minor takes the low 18 bits and the major what is above them, so device(40, 7) is 10485767.
// The minor must stay below 1 << 18, or it runs into the major.
constexpr dev_t device(major_t major, minor_t minor) { return major << 18 | minor; }

// Gives the major, or the negative error as it came. `major` is read only after a call that
// succeeded, since nothing else sets it.
int major_of(const char* name) {
  major_t major;
  const int result = modctl(get_major, name, MOD_NAME_MAX, &major);
  return result < 0 ? result : major;
}

// Asks with one byte too few, and then with just enough.
template <typename Ask>
void check_exact_fit(const char* expected, size_t size, int refusal, Ask ask) {
  // `size` must be below 100, because the byte just after the answer is looked at too.
  char buffer[100];
  memset(buffer, GUARD, sizeof buffer);
  CHECK_EQ(ask(buffer, size - 1), -refusal, expected);
  CHECK_EQ(buffer[size - 1], GUARD, expected);
  CHECK_EQ(ask(buffer, size), 0, expected);
  // `size` counts the terminator, so the comparison covers it, and the guard after it must have
  // survived.
  CHECK(memcmp(buffer, expected, size) == 0 && buffer[size] == GUARD, expected);
}

}  // namespace

TEST("an ordinary user may only ask, and nobody has the commands that do not exist") {
  for (int command : {-1, 4, 22, 23, 25}) CHECK_EQ(modctl(ModCommand(command)), -EINVAL);
  CHECK_EQ(
      wait_for(spawn([] {
        // Done in a process of its own, because the privilege given up here could not be had back
        // for the tests that follow. Command 23, which does not exist, is EINVAL to the privileged
        // caller above but EPERM here: permission is looked at first.
        setuid(100);
        for (ModCommand command : {load, unload, major_count, add_major, remove_major, events, ModCommand(23)}) {
          CHECK_EQ(modctl(command), -EPERM);
        }
        char path[100];
        size_t length;
        CHECK(modctl(get_path, 0, path) == 0 && modctl(get_path_length, 0, &length) == 0 && length == strlen(path));
        CHECK_TEXT(path, "/kernel/first:/nowhere:/kernel");
        CHECK(is_loaded("settings") && modctl(get_framebuffer_name, path) == -ENODEV);
      })),
      0);
}

TEST("a long name is refused or cut, and a missing binding file changes nothing") {
  // The extra byte stays zero and ends the string once all the others are filled. The whole name
  // has MOD_NAME_MAX letters and is refused as too long; from its second letter on it just fits,
  // and only the file is missing.
  char name[MOD_NAME_MAX + 1] = {};
  CHECK_EQ(modload(static_cast<char*>(memset(name, 'n', MOD_NAME_MAX))), -EFAULT);
  CHECK_EQ(modload(name + 1), -ENOENT);
  // Even the failed load left an entry under the name, cut to what mi_name holds besides its
  // terminator. All letters are alike, so the tail of the long name serves as the cut one.
  CHECK_NE(info_of(name + MOD_NAME_MAX - (MODINFO_NAME_SIZE - 1)).mi_id, 0);

  CHECK_EQ(modctl(read_syscall_bindings), 0);
  CHECK(unlink("/etc/name_to_sysnum") == 0 && modctl(read_syscall_bindings) == -ENOENT);
  CHECK(modload("sys/probe") > 0);
  CHECK(modctl(reread_dacf, "/etc/nothing") == -ENOENT && modctl(load_driver_conf, -1) == 0);
}

TEST("names, ids and paths of devices fit buffers of exactly their size") {
  CHECK(major_of("known,as") == SETTINGS && major_of("beyond") == -ENODEV);
  check_exact_fit("settings", 9, ENOSPC,
                  [](char* buffer, size_t size) { return modctl(get_name, buffer, size, &SETTINGS); });

  constexpr dev_t DEVICE = device(SETTINGS, 7);
  int instance;
  CHECK(modctl(dev_to_instance, DEVICE, &instance) == 0 && instance == 7);
  check_exact_fit("raw", 4, ENOSPC,
                  [](char* buffer, size_t size) { return modctl(get_minor_name, DEVICE, S_IFCHR, size, buffer); });
  size_t name_size = 0;
  CHECK(modctl(minor_name_size, DEVICE, S_IFBLK, &name_size) == 0 && name_size == sizeof "block");

  // Static, so that the lambdas below can use it without capturing it.
  alignas(4) static char id[100];
  size_t id_size;
  REQUIRE(modctl(devid_size, DEVICE, &id_size) == 0 && modctl(get_devid, DEVICE, id_size - 1, id) == -ENOSPC);
  REQUIRE_EQ(modctl(get_devid, DEVICE, id_size, id), 0);
  // Each path ends with its own zero and the list with one more, which the literal supplies: 25 +
  // 23 + 1 = 49 bytes.
  constexpr char PATHS[] = "/pseudo/settings@7:block\0/pseudo/settings@7:raw\0";
  size_t length;
  CHECK(modctl(devid_to_paths, id, DEVID_MINORS_ALL, 0, &length, nullptr) == 0 && length == sizeof PATHS);
  check_exact_fit(PATHS, sizeof PATHS, EAGAIN, [](char* buffer, size_t size) {
    return modctl(devid_to_paths, id, DEVID_MINORS_ALL, 0, &size, buffer);
  });
  check_exact_fit("/pseudo/settings@7:raw\0", 24, EAGAIN,
                  [](char* buffer, size_t size) { return modctl(devid_to_paths, id, "raw", 0, &size, buffer); });
  CHECK_EQ(modunload(info_of("settings").mi_id), 0);  // no hold was left behind
}

TEST("a bad request to add a driver adds nothing; a good one can be opened until the driver is removed") {
  // A valid request for two aliases, linked from config to first to second. The links point into
  // the object itself, so a copy would still refer to the original; the rows change it in place.
  struct Request {
    char second_name[9] = "b\\040c";
    aliases second{nullptr, second_name, 7};
    aliases first{&second, const_cast<char*>("tardy"), 6};
    modconfig config{"late", "", LATE, 2, &first};
  };
  // The second alias is the one spoiled, so that a good one has gone before it. A length of 3
  // stops short of the terminator of its seven bytes, and a count of 3 runs off a list of two.
  const struct {
    const char* name;
    int error;
    void (*spoil)(Request&);
  } rows[] = {
      {"major too large", EINVAL, [](Request& r) { r.config.major = 20000; }},
      {"major negative", EINVAL, [](Request& r) { r.config.major = -1; }},
      {"major taken", EINVAL, [](Request& r) { r.config.major = SETTINGS; }},
      {"name taken", EINVAL, [](Request& r) { strcpy(r.config.drvname, "settings"); }},
      {"name unterminated", EINVAL, [](Request& r) { memset(r.config.drvname, 'x', MOD_NAME_MAX); }},
      {"class unterminated", EINVAL, [](Request& r) { memset(r.config.drvclass, 'x', MOD_NAME_MAX); }},
      {"alias unterminated", EINVAL, [](Request& r) { r.second.a_len = 3; }},
      {"alias length negative", EINVAL, [](Request& r) { r.second.a_len = -1; }},
      {"alias too long", EINVAL, [](Request& r) { r.second.a_len = MOD_NAME_MAX + 1; }},
      {"too few aliases", EFAULT, [](Request& r) { r.config.num_aliases = 3; }},
  };
  for (const auto& row : rows) {
    Request request;
    row.spoil(request);
    CHECK_EQ(modctl(add_major, 0, &request.config), -row.error, row.name);
    CHECK(major_of("late") == -ENODEV && major_of("tardy") == -ENODEV, row.name);
  }

  Request request;
  REQUIRE_EQ(modctl(add_major, 0, &request.config), 0);
  // The alias was given with \040, the octal code of a space, and is found under the decoded name.
  CHECK(major_of("tardy") == LATE && major_of("b c") == LATE);
  REQUIRE_EQ(syscall(SYS_xmknod, 2, "/dev/late", S_IFCHR | 0600, device(LATE, 0)), 0);
  const int fd = open("/dev/late", O_RDONLY);
  CHECK_GE(fd, 0);
  CHECK_EQ(modunload(info_of("late").mi_id), -EBUSY);
  close(fd);
  CHECK_EQ(modunload(info_of("late").mi_id), 0);
  // NOLINTNEXTLINE(misc-redundant-expression): the first removal takes the number, so the second is refused
  CHECK(modctl(remove_major, LATE) == 0 && modctl(remove_major, LATE) == -EINVAL);
  // The node is still in /dev, but its major no longer belongs to a driver.
  CHECK_EQ(open("/dev/late", O_RDONLY), -ENXIO);
}

TEST("a driver whose file is a module of another kind cannot be opened") {
  modconfig config{"impostor", "", LATE + 1};
  REQUIRE_EQ(modctl(add_major, 0, &config), 0);
  REQUIRE_EQ(syscall(SYS_xmknod, 2, "/dev/impostor", S_IFCHR | 0600, device(config.major, 0)), 0);
  CHECK_EQ(open("/dev/impostor", O_RDONLY), -ENXIO);
}
