// Device ids, and one driver's use of another's device.
#include <devices/devid.h>
#include <devices/layered.h>
#include <fs/buf.h>
#include <os/proc/cred.h>

#include "support.h"

TEST("an id has one string form, which leads back to it") {
  // An id carries the last four characters of the driver's name, so longsd shows up as ngsd.
  Node node{test_bus(), "longsd", nullptr};
  // A serial number stays text, with '_' for a space and '~' for a zero byte, while a world-wide
  // name is written in hex: 41 42 20 31 32. The last two rows turn to hex as well, under a small
  // type letter, since 0x80 is not ASCII and a literal '_' would come back as a space.
  const struct {
    DevidType type;
    const char* identity;
    size_t length;
    const char* text;
  } rows[] = {
      {DevidType::serial, "AB 1\0", 5, "id1,ngsd@SAB_1~/m"},
      {DevidType::world_wide_name, "AB 12", 5, "id1,ngsd@w4142203132/m"},
      {DevidType::encapsulated, "a\x80", 2, "id1,ngsd@e6180/m"},
      {DevidType::drive_serial, "a_b", 3, "id1,ngsd@a615f62/m"},
  };
  for (const auto& row : rows) {
    ddi_devid_t id, back;
    char* minor_name;
    REQUIRE_EQ(ddi_devid_init(node, row.type, row.length, row.identity, &id), DEV_OK);
    char* text = ddi_devid_str_encode(id, "m");
    CHECK_TEXT(text, row.text);
    REQUIRE_EQ(ddi_devid_str_decode(text, &back, &minor_name), DEV_OK);
    CHECK(memcmp(id, back, ddi_devid_sizeof(id)) == 0 && strings_equal(minor_name, "m"));
    // The driver's name is no part of the identity, so changing it must not affect the comparison.
    back->did_driver[0] = 'x';
    CHECK_EQ(ddi_devid_compare(id, back), 0);
    ddi_devid_free(id);
    ddi_devid_free(back);
    ddi_devid_str_free(text);
    ddi_devid_str_free(minor_name);
  }

  ddi_devid_t first, second;
  REQUIRE_EQ(ddi_devid_init(node, DevidType::fabricated, 0, nullptr, &first), DEV_OK);
  REQUIRE_EQ(ddi_devid_init(node, DevidType::fabricated, 0, nullptr, &second), DEV_OK);
  CHECK(ddi_devid_sizeof(first) == 26 && ddi_devid_compare(first, second) != 0);
  ddi_devid_free(first);
  ddi_devid_free(second);
  CHECK_EQ(ddi_devid_init(node, DevidType::serial, DEVID_MAX_IDENTITY + 1, "", &first), DEV_FAILED);
}

TEST("malformed id strings are refused") {
  KmemBuffer<char> huge{DEVID_MAX_IDENTITY + 16};
  // Well formed but for its length: 8 characters of prefix and the final zero leave
  // DEVID_MAX_IDENTITY + 7 for the identity.
  memset(huge.get(), 'x', huge.count());
  memcpy(huge.get(), "id1,sd@S", 8);
  huge[huge.count() - 1] = '\0';
  // Among the reasons are a wrong prefix or version, an unknown type letter, an odd number of hex
  // digits or capitals among them, a driver name that is over four characters or has a slash, and
  // a missing '@' or identity.
  const char* const texts[] = {"id",         "xd1,sd@S1",    "id2,sd@S1",  "id1,sd@x00", "id1,sd@w0", "id1,sd@wAB",
                               "id1,sd@/S1", "id1,abcde@S1", "id1,s/d@S1", "id1,sdS1",   "id1,abc@",  huge.get()};
  ddi_devid_t id;
  for (const char* text : texts) CHECK_EQ(ddi_devid_str_decode(text, &id, nullptr), DEV_FAILED, text);
  // id0 is the string for having no id: it decodes, but to a null pointer.
  CHECK(ddi_devid_str_decode("id0", &id, nullptr) == DEV_OK && id == nullptr);
}

TEST("an id finds its devices, whose driver is loaded for the search") {
  // The search has to load the driver itself, so a copy left by an earlier test must go first.
  unload("testpseudo");
  const dev_t owner = device(PSEUDO_MAJOR, LEAF_MINORS);
  ddi_devid_t id, registered;
  REQUIRE_EQ(ddi_devid_str_decode("id1,eudo@SAB_12", &id, nullptr), DEV_OK);
  const struct {
    const char* minors;
    int count;
  } rows[] = {{ALL_MINORS, 3}, {ALL_CHARACTER_MINORS, 2}, {ALL_BLOCK_MINORS, 1}, {"raw", 1}, {"nameless", 0}};
  for (const auto& row : rows) {
    int count;
    dev_t* list;
    if (!CHECK_EQ(ddi_lyr_devid_to_devlist(id, row.minors, &count, &list) == DEV_OK, row.count != 0)) continue;
    if (row.count == 0) continue;
    CHECK(count == row.count && list[0] == owner);
    ddi_lyr_free_devlist(list, count);
  }

  REQUIRE_EQ(ddi_lyr_get_devid(owner, &registered), DEV_OK);
  CHECK_EQ(ddi_devid_compare(id, registered), 0);
  ddi_devid_free(registered);
  dev_info_t* idless = ddi_find_devinfo("testpseudo", 0, true);
  CHECK_EQ(ddi_lyr_get_devid(device(PSEUDO_MAJOR, 0), &registered), DEV_FAILED);
  ndi_prop_update_string(NODEV, idless, "devid", "id0");
  CHECK_EQ(ddi_lyr_get_devid(device(PSEUDO_MAJOR, 0), &registered), DEV_FAILED);

  char* name;
  // A character and a block minor node share the owner's number, so it takes the type to pick
  // disk.
  REQUIRE_EQ(ddi_lyr_get_minor_name(owner, SpecType::block, &name), DEV_OK);
  CHECK_TEXT(name, "disk");
  string_free(name);
  ddi_devid_free(id);
  CHECK(unload("testpseudo"));
}

TEST("a driver opens another's device by file, by path or by number") {
  OpenKind kind;
  ddi_lyr_handle_t handle;
  const struct {
    const char* path;
    int error;
    int byte;
  } rows[] = {
      {"/dev/zero", 0, 0},     {"/pseudo/testpseudo@2:raw", 0, 2},        {"/pseudo/testpseudo@2:nameless", ENXIO},
      {"/etc/system", ENODEV}, {"/pseudo/testclone@0:testclone", ENODEV},
  };
  for (const auto& row : rows) {
    if (!CHECK_EQ(ddi_lyr_open_by_name(row.path, FileFlags::read, &kind, kcred, &handle), row.error, row.path)) {
      continue;
    }
    if (row.error != 0) continue;
    // Starts at a value that no row expects, so that a read which stores nothing cannot pass.
    char byte = -1;
    SimpleUio in{&byte, 1, 0, UIO_SYSSPACE};
    CHECK(ddi_lyr_read(handle, &in, kcred) == 0 && byte == row.byte && kind == OpenKind::character, row.path);
    CHECK_EQ(ddi_lyr_close(handle, kcred), 0);
  }

  dev_t dev = device(PSEUDO_MAJOR, LEAF_MINORS + CLONING_MINOR);
  REQUIRE_EQ(ddi_lyr_open_by_dev_t(&dev, FileFlags::read, &kind, kcred, &handle), 0);
  // The open replaces the number in dev: the caller asked for the cloning minor of instance 1 and
  // now has the cloned one.
  CHECK_EQ(dev, device(PSEUDO_MAJOR, LEAF_MINORS + CLONED_MINOR));
  CHECK_EQ(ddi_lyr_mmap(handle, 0, Prot::read), NO_MAPPING);
  ddi_lyr_close(handle, kcred);

  REQUIRE_EQ(ddi_lyr_open_by_name("/pseudo/testpseudo@1:disk", FileFlags::write, &kind, kcred, &handle), 0);
  char block[DEV_BSIZE] = {'L'};
  buf_t* bp = getrbuf(AllocFlags::sleep);
  bp->b_flags |= BufFlags::write;
  bp->b_un.b_addr = block;
  bp->b_bcount = sizeof block;
  bp->_b_blkno = 2;
  // The transfer may still be going on when strategy returns, so the buffer is not freed before
  // biowait. Block 2 starts at byte 2 * DEV_BSIZE, which is where the ioctl below looks for the
  // 'L'.
  CHECK(ddi_lyr_strategy(handle, bp) == 0 && biowait(bp) == 0);
  freerbuf(bp);
  int value;
  CHECK_EQ(ddi_lyr_ioctl(handle, raw(LeafCommand::disk_byte), 2 * DEV_BSIZE, FileFlags::none, kcred, &value), 0);
  CHECK_EQ(value, 'L');
  ddi_prop_update_string(device(PSEUDO_MAJOR, LEAF_MINORS), ddi_find_devinfo("testpseudo", 1, true), "label", "abc");
  // The length of 4 counts the zero that ends "abc".
  CHECK(ddi_lyr_prop_op(handle, PROP_LEN, PropFlags::own, "label", nullptr, &value) == PropResult::ok && value == 4);
  ddi_lyr_close(handle, kcred);

  dev = device(MAX_MAJOR, 0);
  CHECK_EQ(ddi_lyr_open_by_dev_t(&dev, FileFlags::read, &kind, kcred, &handle), ENXIO);
  // A handle left open above would keep its driver from unloading.
  CHECK(unload("testpseudo") && unload("testclone"));
}
