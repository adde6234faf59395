// Properties: their types, their order of search, and their encoding.
#include <devices/property.h>

#include "support.h"

namespace {

constexpr PropFlags ANYWHERE = PropFlags::none;
// Differs from the values that the tests store, so that getting it back means the property was not
// found.
constexpr int MISSING = -99;

int number(dev_info_t* dip, const char* name, PropFlags flags = ANYWHERE) {
  return ddi_prop_get_int(ANY_DEVICE, dip, flags, name, MISSING);
}

void store(dev_info_t* dip, const char* name, const char* bytes, int length) {
  CHECK_EQ(ddi_prop_create(NODEV, dip, PropFlags::may_sleep, name, bytes, length), PropResult::ok);
}

// The length includes the zero that ends a string. A value of more than 32 bytes does not fit the
// buffer and gives false, and the sizes are compared first, so memcmp stays within what was read.
bool holds_bytes(dev_info_t* dip, const char* name, const char* bytes, int length) {
  char buffer[32];
  int size = sizeof buffer;
  return ddi_getlongprop_buf(ANY_DEVICE, dip, ANYWHERE, name, buffer, &size) == PropResult::ok && size == length &&
         memcmp(buffer, bytes, length) == 0;
}

}  // namespace

TEST("each type is stored in the firmware's encoding, and comes back") {
  Leaf leaf;
  const int ints[] = {1, -2};
  // The first value needs more than 32 bits, so an encoding that drops the upper half would show.
  const int64_t wide[] = {int64_t{5} << 32, -1};
  const char* strings[] = {"a", "", "bc"};
  ddi_prop_update_int_array(NODEV, leaf, "ints", ints, 2);
  ddi_prop_update_int64_array(NODEV, leaf, "wide", wide, 2);
  ddi_prop_update_string_array(NODEV, leaf, "strings", strings, 3);
  ddi_prop_update_byte_array(NODEV, leaf, "bytes", reinterpret_cast<const uint8_t*>("xyz"), 3);
  // Four bytes for each integer, the most significant first: 1 is 00 00 00 01 and -2 is ff ff ff
  // fe.
  CHECK(holds_bytes(leaf, "ints", "\0\0\0\1\xff\xff\xff\xfe", 8));
  // Strings lie end to end, each with its zero: two bytes for a, one for the empty string and
  // three for bc make 6.
  CHECK(holds_bytes(leaf, "strings", "a\0\0bc", 6));

  uint32_t count;
  int* got_ints;
  REQUIRE_EQ(ddi_prop_lookup_int_array(ANY_DEVICE, leaf, ANYWHERE, "ints", &got_ints, &count), PropResult::ok);
  CHECK(count == 2 && got_ints[1] == -2);
  ddi_prop_free(got_ints);
  int64_t* got_wide;
  REQUIRE_EQ(ddi_prop_lookup_int64_array(ANY_DEVICE, leaf, ANYWHERE, "wide", &got_wide, &count), PropResult::ok);
  CHECK(count == 2 && got_wide[0] == wide[0] && got_wide[1] == -1);
  ddi_prop_free(got_wide);
  char** got_strings;
  REQUIRE_EQ(ddi_prop_lookup_string_array(ANY_DEVICE, leaf, ANYWHERE, "strings", &got_strings, &count), PropResult::ok);
  // The array has one more entry than count says, a null pointer that ends it.
  CHECK(count == 3 && *got_strings[1] == '\0' && strings_equal(got_strings[2], "bc") && got_strings[3] == nullptr);
  ddi_prop_free(got_strings);
  uint8_t* got_bytes;
  REQUIRE_EQ(ddi_prop_lookup_byte_array(ANY_DEVICE, leaf, ANYWHERE, "bytes", &got_bytes, &count), PropResult::ok);
  CHECK(count == 3 && got_bytes[2] == 'z');
  ddi_prop_free(got_bytes);

  // A look-up sees only its own type, which an update may add.
  CHECK(number(leaf, "strings") == MISSING && !ddi_prop_exists(ANY_DEVICE, leaf, ANYWHERE, "wide"));
  ddi_prop_update_int(NODEV, leaf, "strings", 8);
  CHECK_EQ(number(leaf, "strings"), 8);
}

TEST("values that are empty, cut short or too large are reported as such") {
  Leaf leaf;
  store(leaf, "empty", nullptr, 0);
  store(leaf, "six", "abcdef", 6);
  int* ints;
  char* text;
  char** strings;
  uint32_t count;
  // A property without a value reads as 1 when an integer is asked for, and not as the caller's
  // default: its presence is the answer. The array look-up below reports no_value instead.
  CHECK(number(leaf, "empty") == 1 && ddi_getprop(ANY_DEVICE, leaf, ANYWHERE, "empty", MISSING) == 1);
  CHECK_EQ(ddi_prop_lookup_int_array(ANY_DEVICE, leaf, ANYWHERE, "empty", &ints, &count), PropResult::no_value);
  // Six bytes are not a whole number of four-byte integers. As a string they fail too, because the
  // length of 6 leaves out the final zero.
  CHECK_EQ(ddi_prop_lookup_int_array(ANY_DEVICE, leaf, ANYWHERE, "six", &ints, &count), PropResult::cannot_decode);
  CHECK_EQ(ddi_prop_lookup_string(ANY_DEVICE, leaf, ANYWHERE, "six", &text), PropResult::cannot_decode);
  // The second string, b, has no zero within the three bytes, which spoils the whole array.
  store(leaf, "cut", "a\0b", 3);
  CHECK_EQ(ddi_prop_lookup_string_array(ANY_DEVICE, leaf, ANYWHERE, "cut", &strings, &count),
           PropResult::cannot_decode);

  char small[5];
  int length = sizeof small;
  CHECK_EQ(ddi_getlongprop_buf(ANY_DEVICE, leaf, ANYWHERE, "six", small, &length), PropResult::too_small);
  // On too_small the length is set to what the value needs, 6, so that a caller can try again with
  // a larger buffer.
  CHECK_EQ(length, 6);

  // ANY_DEVICE is for look-ups and NODEV for storing; the wrong one of the two is a bad argument
  // either way, as the look-up with NODEV below shows.
  CHECK_EQ(ddi_prop_update_int(ANY_DEVICE, leaf, "x", 1), PropResult::bad_argument);
  CHECK_EQ(ddi_prop_update_int(NODEV, leaf, "", 1), PropResult::bad_argument);
  CHECK_EQ(ddi_prop_update_int_array(NODEV, leaf, "x", &length, 0), PropResult::cannot_encode);
  CHECK_EQ(ddi_prop_lookup_string(NODEV, leaf, ANYWHERE, "six", &text), PropResult::bad_argument);
  CHECK_EQ(ddi_prop_modify(NODEV, leaf, ANYWHERE, "never", "", 0), PropResult::not_found);
}

TEST("nearer definitions hide farther ones, down to the options node") {
  Leaf leaf;
  CHECK_EQ(number(leaf, "level"), MISSING);
  dev_info_t* options = ddi_find_devinfo("options", NO_INSTANCE, true);
  REQUIRE(options != nullptr);
  // From the farthest place to the nearest: the options node, the root, the bus, and then the
  // leaf's three lists, the hardware's, the kernel's and the driver's.
  const struct {
    dev_info_t* dip;
    PropUpdateInt* update;
    PropRemove* remove;
  } places[] = {
      {options, ddi_prop_update_int, ddi_prop_remove},    {ddi_root_node(), ddi_prop_update_int, ddi_prop_remove},
      {test_bus(), ndi_prop_update_int, ndi_prop_remove}, {leaf, ndi_prop_update_int, ndi_prop_remove},
      {leaf, e_ddi_prop_update_int, e_ddi_prop_remove},   {leaf, ddi_prop_update_int, ddi_prop_remove},
  };
  for (int i = 0; i < int(count_of(places)); i++) {
    // Each step adds a nearer definition and leaves the farther ones in place, so the value found
    // goes from 0 up to 5. With this_node the first three steps find nothing.
    places[i].update(NODEV, places[i].dip, "level", i);
    CHECK_EQ(number(leaf, "level"), i);
    CHECK_EQ(number(leaf, "level", PropFlags::this_node), places[i].dip == leaf ? i : MISSING);
  }
  // Undefining adds a record that ends the search, although six values still lie behind it. The
  // remove below takes away that record alone, so the loop finds 5 first and then uncovers 4, 3
  // and so on down to 0.
  ddi_prop_undefine(NODEV, leaf, PropFlags::may_sleep, "level");
  CHECK(number(leaf, "level") == MISSING && !ddi_prop_exists(ANY_DEVICE, leaf, ANYWHERE, "level"));
  ddi_prop_remove(NODEV, leaf, "level");
  for (int i = count_of(places) - 1; i >= 0; i--) {
    CHECK_EQ(number(leaf, "level"), i);
    CHECK_EQ(places[i].remove(NODEV, places[i].dip, "level"), PropResult::ok);
  }

  CHECK_EQ(number(leaf, "bus-speed"), 25);         // from its parent's line of a configuration file
  CHECK(holds_bytes(leaf, "colour", "green", 6));  // its driver's, for all its nodes
}

TEST("a property may belong to one device number") {
  Leaf leaf;
  const dev_t dev = leaf.device();
  // Stored under the bare minor number, yet found under the full device number, so the major comes
  // from the node. The neighbouring number, dev + 1, does not match.
  ddi_prop_update_int(getminor(dev), leaf, "size", -4);
  CHECK_EQ(ddi_prop_get_int(dev, leaf, ANYWHERE, "size", MISSING), -4);
  CHECK_EQ(ddi_prop_get_int(dev + 1, leaf, ANYWHERE, "size", MISSING), MISSING);
  CHECK_EQ(cdev_size(dev), -4);
  CHECK_EQ(e_ddi_getprop_int64(dev, VCHR, "size", ANYWHERE, MISSING), -4);
  // A regular file has no device number to search by, so the default comes back.
  CHECK_EQ(e_ddi_getprop(dev, VREG, "size", ANYWHERE, MISSING), MISSING);
}

TEST("the firmware answers for its own nodes") {
  dev_info_t* serial = ddi_find_devinfo("zs", NO_INSTANCE, false);
  REQUIRE(serial != nullptr);
  CHECK_EQ(number(serial, "intr"), 0x2c);
  // The value is not copied into the node's own lists: with the firmware left out of the search it
  // is gone.
  CHECK_EQ(number(serial, "intr", PropFlags::no_firmware), MISSING);
  CHECK(holds_bytes(serial, "name", "zs", 3));
  CHECK(ddi_prop_exists(ANY_DEVICE, serial, ANYWHERE, "ranges"));  // its bus's
}

TEST("the kernel's own list holds untyped and wide values, hides the hardware's, and is emptied at once") {
  Leaf leaf;
  const dev_t dev = leaf.device();
  CHECK_EQ(e_ddi_prop_create(NODEV, leaf, PropFlags::may_sleep, "label", "abc", 4), PropResult::ok);
  int length = 0;
  CHECK(ddi_getproplen(ANY_DEVICE, leaf, ANYWHERE, "label", &length) == PropResult::ok && length == 4);
  // A new value may differ in length from the old one, here 3 bytes after 4.
  CHECK_EQ(e_ddi_prop_modify(NODEV, leaf, PropFlags::may_sleep, "label", "xy", 3), PropResult::ok);
  CHECK(holds_bytes(leaf, "label", "xy", 3));

  // By device number, through the driver, for a record of that number.
  CHECK_EQ(e_ddi_prop_create(getminor(dev), leaf, PropFlags::may_sleep, "numbered", "pq", 3), PropResult::ok);
  CHECK(e_ddi_getproplen(dev, VCHR, "numbered", ANYWHERE, &length) == PropResult::ok && length == 3);
  char* value = nullptr;
  length = 0;
  REQUIRE_EQ(e_ddi_getlongprop(dev, VCHR, "numbered", PropFlags::may_sleep, &value, &length), PropResult::ok);
  CHECK(length == 3 && memcmp(value, "pq", 3) == 0);
  // The look-up allocated the value, and kmem_free needs the same length that it returned.
  kmem_free(value, length);
  // label was stored for no device number in particular, so a search for one number does not find
  // it.
  CHECK_EQ(e_ddi_getproplen(dev, VCHR, "label", ANYWHERE, &length), PropResult::not_found);

  const int64_t wide[] = {int64_t{3} << 40, -5};
  CHECK_EQ(e_ddi_prop_update_int64(NODEV, leaf, "wide", wide[0]), PropResult::ok);
  // Written later, but to the hardware's list, so the kernel's value still wins.
  CHECK_EQ(ndi_prop_update_int64(NODEV, leaf, "wide", 1), PropResult::ok);
  CHECK_EQ(ddi_prop_get_int64(ANY_DEVICE, leaf, ANYWHERE, "wide", MISSING), wide[0]);
  CHECK_EQ(e_ddi_prop_update_int64_array(NODEV, leaf, "pair", wide, 2), PropResult::ok);
  CHECK_EQ(ndi_prop_update_int64_array(NODEV, leaf, "hardware-pair", wide, 2), PropResult::ok);
  for (const char* name : {"pair", "hardware-pair"}) {
    int64_t* got;
    uint32_t count;
    REQUIRE_EQ(ddi_prop_lookup_int64_array(ANY_DEVICE, leaf, ANYWHERE, name, &got, &count), PropResult::ok, name);
    CHECK(count == 2 && got[0] == wide[0] && got[1] == wide[1], name);
    ddi_prop_free(got);
  }

  ndi_prop_update_int(NODEV, leaf, "hidden", 1);
  CHECK_EQ(e_ddi_prop_undefine(NODEV, leaf, PropFlags::may_sleep, "hidden"), PropResult::ok);
  CHECK(number(leaf, "hidden") == MISSING && !ddi_prop_exists(ANY_DEVICE, leaf, ANYWHERE, "hidden"));
  e_ddi_prop_remove_all(leaf);
  // Emptying the kernel's list also removes its undefined mark, so hidden is 1 again, and wide
  // falls back from 3 << 40 to the hardware's 1.
  CHECK(number(leaf, "hidden") == 1 && ddi_prop_get_int64(ANY_DEVICE, leaf, ANYWHERE, "wide", MISSING) == 1);
  CHECK(!ddi_prop_exists(ANY_DEVICE, leaf, ANYWHERE, "label") && !ddi_prop_exists(ANY_DEVICE, leaf, ANYWHERE, "pair"));
  for (const char* name : {"hidden", "wide", "hardware-pair"}) ndi_prop_remove(NODEV, leaf, name);
}
