// Formatting, strings, bits, containers and the compressor.
#include <devices/driver.h>
#include <kplt/boot.h>
#include <kplt/copy.h>
#include <os/lib/avl.h>
#include <os/lib/bitmap.h>
#include <os/lib/compress.h>
#include <os/lib/format.h>
#include <os/lib/list.h>
#include <os/lib/misc.h>
#include <os/lib/modhash.h>
#include <os/lib/refstr.h>
#include <os/resource/exacct_object.h>

#include "support.h"

namespace {

// Checks both the returned length and the text, and gives the format as the label of a failure. An
// expected text has to fit in 80 bytes with its terminator.
template <typename... Arguments>
void formats(const char* expected, const char* format, Arguments... arguments) {
  char text[80];
  CHECK_EQ(snprintf(text, sizeof text, format, arguments...), strlen(expected), format);
  CHECK_TEXT(text, expected, format);
}

// Both kinds of links are embedded, so one record can be in the tree and in the list at the same
// time. The present flag is the model that both are checked against.
struct Node {
  int key;
  bool present;
  avl_node_t in_tree;
  list_node_t in_list;
};

int compare_keys(const void* a, const void* b) {
  const int x = static_cast<const Node*>(a)->key, y = static_cast<const Node*>(b)->key;
  return three_way(x, y);
}

// Checks the links and balances of a subtree, and returns its height.
int checked_height(const avl_node_t* node, const avl_node_t* parent, AvlSide side) {
  if (node == nullptr) return 0;
  const int smaller = checked_height(node->avl_child[AVL_SMALLER], node, AVL_SMALLER);
  const int larger = checked_height(node->avl_child[AVL_LARGER], node, AVL_LARGER);
  // The root has no parent, so its child index means nothing and is not compared.
  CHECK(node->avl_parent == parent && (parent == nullptr || node->avl_child_index == side));
  // Subtrees of heights 1 and 2 give a balance of 1. A difference of more than one either way
  // breaks the tree's rule even if the stored balance agrees.
  CHECK(node->avl_balance == larger - smaller && node->avl_balance >= -1 && node->avl_balance <= 1);
  return max(smaller, larger) + 1;
}

Node* next_present(const KmemBuffer<Node>& nodes, int from, int step) {
  // One bound serves both directions: stepping down from 0 wraps the unsigned index to a huge
  // value, which ends the loop.
  for (size_t i = from + step; i < nodes.count(); i += step) {
    if (nodes[i].present) return &nodes[i];
  }
  return nullptr;
}

}  // namespace

TEST("the formatter's conversions") {
  // The width takes in the sign, and zeros go after it: -42 in five places is -0042.
  formats("-42|  -42|-0042", "%d|%5d|%05d", -42, -42, -42);
  formats("-2147483648 4294967295", "%ld %lu", INT32_MIN, UINT32_MAX);
  // The int after the 64-bit argument comes out right only if exactly 64 bits were taken before
  // it.
  formats("-9223372036854775808 7", "%lld %d", INT64_MIN, 7);
  formats("fedcba9876543210 1777777777777777777777", "%llx %llo", 0xfedcba9876543210, UINT64_MAX);
  formats("beef BEEF 0000beef f0001000", "%x %X %08x %p", 0xbeef, 0xbeef, 0xbeef, 0xf0001000);
  // A width on %s is accepted but does not pad the string, and a null string is printed as a fixed
  // text.
  formats("c ab <null string> %", "%c %9s %s %%", 'c', "ab", nullptr);
  // The first byte of a %b string is the base, and each name follows the number of its bit,
  // counted from 1. So 5 has bits 1 and 3 and prints A and C, 2 has a bit without a name and gets
  // no brackets, and 8 in base 8 prints as 10 with bit 4 named.
  formats("5<A,C> 0 2 10<high>", "%b %b %b %b", 5, "\20\1A\3C", 0, "\20\1A", 2, "\20\1A", 8, "\10\4high");
  // An unknown conversion prints nothing and takes no argument, so %d still gets the 1. A single
  // percent sign at the end is dropped.
  formats("1", "%q%d%", 1);
}

TEST("the formatter counts what does not fit, and writes none of it") {
  char text[8] = "#######";
  // The result is the full length, 6, though only three characters and the terminator are written.
  // The marks after them must survive.
  CHECK_EQ(snprintf(text, 4, "%s", "abcdef"), 6);
  CHECK_EQ(memcmp(text, "abc\0###", sizeof text), 0);
  // As a size, -1 is the largest unsigned value, and it is treated as no room at all: both calls
  // return 2, and the text is still the earlier one.
  CHECK_EQ(snprintf(text, -1, "xy") + snprintf(nullptr, 0, "xy"), 4);
  CHECK_TEXT(text, "abc");
  CHECK_EQ(sprintf(text, "%d", 12), text);
  CHECK_TEXT(text, "12");
  // The limit of 3 counts the terminator, so 1234 is cut to 12.
  CHECK_EQ(sprintf_len(3, text, "%d", 1234), text);
  CHECK_EQ(memcmp(text, "12\0\0###", sizeof text), 0);
}

TEST("strings compare as unsigned, and searches treat the terminator as their kind does") {
  const char* s = "a,b,c";
  // With signed characters \x80 would be negative and sort before \x7f.
  CHECK(strcmp("a\x80", "a\x7f") > 0 && strncmp("abc", "abd", 2) == 0 && strncmp("ab", "abc", 9) < 0);
  // The bytes 0xc1 and 0xe1 differ only in the bit that separates upper from lower case in ASCII,
  // but they are not ASCII letters and must stay different.
  CHECK(strcasecmp("ABC", "abd") < 0 && strncasecmp("aBx", "Aby", 2) == 0 && strcasecmp("\xc1", "\xe1") != 0);
  // A search for 0 finds the terminator, at s + 5. The limit of 3 hides the comma at s + 3, so the
  // one at s + 1 is found.
  CHECK(strchr(s, 0) == s + 5 && strrchr(s, 0) == s + 5 && strrchr(s, ',') == s + 3 && strnrchr(s, ',', 3) == s + 1);
  CHECK(strstr(s, ",c") == s + 3 && strstr(s, "") == s && strstr(s, "c,") == nullptr);
  char padded[] = "####";
  // strncpy fills its three bytes with zeros and leaves the fourth alone.
  CHECK_EQ(memcmp(strncpy(padded, "a", 3), "a\0\0#", 4), 0);
  // A copy that does not fit is reported as false, yet it is still terminated: size 3 keeps two
  // characters.
  CHECK(!copy_string(padded, "abcdef", 3) && strings_equal(padded, "ab"));
}

TEST("option lists are taken apart and put together") {
  // The index in this table is what getsubopt returns. As r is a prefix of ro, only a comparison
  // of whole names gives 1 for the first option.
  const char* const tokens[] = {"r", "ro", "size", nullptr};
  char text[20] = "ro";
  char* end = append_subopt(text, sizeof text, text + 2, "size=10");
  // The text is 10 characters long by now. A comma and nine more make 20, which leaves no room in
  // the 20 bytes for the terminator, so the append is refused.
  end = append_subopt(text, sizeof text, end, "what=ever");
  CHECK(end == nullptr);
  // The refused append returned null, so the end is found again from the text, which must not have
  // been changed.
  append_subopt(text, sizeof text, text + strlen(text), "odd=1");

  char *rest = text, *value;
  CHECK(getsubopt(&rest, tokens, &value) == 1 && value == nullptr);
  // stoi moves value past the digits it reads, which is why it points at the terminator
  // afterwards.
  CHECK(getsubopt(&rest, tokens, &value) == 2 && stoi(&value) == 10 && *value == '\0');
  // An unknown option and the end of the list both return -1. They are told apart by value, which
  // is the whole option or null.
  CHECK(getsubopt(&rest, tokens, &value) == -1 && strings_equal(value, "odd=1"));
  CHECK(getsubopt(&rest, tokens, &value) == -1 && value == nullptr);
}

TEST("bit searches agree with looking at every bit") {
  Random random{1};
  // Bit positions are counted from 1, which leaves 0 to mean that no bit is set.
  for (int bit = 0; bit < 32; bit++) CHECK(highbit(~0u >> bit) == 32 - bit && lowbit(~0u << bit) == bit + 1);
  CHECK(highbit(0) == 0 && lowbit(0) == 0 && odd_parity(0x80010100) && !odd_parity(0x80000001));

  for (int round = 0; round < 2000; round++) {
    uint32_t map[3];
    // About half the words are all zeros or all ones, so runs often cross word borders. In the
    // others about a quarter of the bits are set.
    for (uint32_t& word : map) word = random.below(2) != 0 ? -random.below(2) : random.next() & random.next();
    const auto first = [&](size_t from, size_t limit, bool value) {
      while (from < limit && bitmap_test(map, from) != value) from++;
      return from < limit ? int(from) : -1;
    };
    // The start may lie at or beyond the limit, in which case the model finds nothing and returns
    // -1.
    size_t start = random.below(96), end;
    const size_t limit = random.below(97);
    const int set = first(start, limit, true);
    CHECK_EQ(bt_availbit(map, limit), first(0, limit, false));
    // The last argument is the highest bit to look at, itself included, so a limit of 0 cannot be
    // expressed.
    if (limit != 0) CHECK_EQ(bt_getlowbit(map, start, limit - 1), set);
    if (CHECK_EQ(bt_range(map, &start, &end, limit), set >= 0) && set >= 0) {
      // If no clear bit follows, the model's -1 becomes the largest size_t, and min then picks the
      // limit.
      CHECK(start == size_t(set) && end == min<size_t>(first(set, limit, false), limit));
    }
    // The second argument is the index of the last word, not a count. For an empty map the result
    // is -1, and the scan above it starts at bit 0.
    const int highest = bt_gethighbit(map, 2);
    CHECK((highest == -1 || bitmap_test(map, highest)) && first(highest + 1, 96, true) == -1);
  }
}

TEST("a tree and a sorted list follow a model through random changes, and both searches agree") {
  auto nodes = KmemBuffer<Node>::zeroed(300);
  avl_tree_t tree;
  list_t sorted;
  avl_create(&tree, compare_keys, sizeof(Node), offsetof(Node, in_tree));
  list_create(&sorted, sizeof(Node), offsetof(Node, in_list));
  CHECK(avl_first(&tree) == nullptr && avl_nearest(&tree, 0, AVL_LARGER) == nullptr && list_head(&sorted) == nullptr);

  Random random{2};
  for (int step = 0; step < 4000; step++) {
    // The first 300 steps insert the keys in rising order, which keeps the tree rebalancing on one
    // side; later steps add or remove at random.
    const int key = step < 300 ? step : random.below(300);
    Node& node = nodes[key];
    node.key = key;
    avl_index_t where = 0, searched_where = 0;
    // The node serves as its own search key even when it is not in the tree, which is why its key
    // is set first.
    REQUIRE_EQ(avl_find(&tree, &node, &where), node.present ? &node : nullptr);
    // The inline search finds the same record, or on a miss gives the same place.
    const auto sorts = [key](const Node& other) { return three_way(key, other.key); };
    CHECK(avl_search<Node>(&tree, sorts, &searched_where) == avl_find(&tree, &node, nullptr));
    // The place is only meaningful after a miss, when it tells where the record belongs.
    if (!node.present) CHECK_EQ(searched_where, where);
    Node *before = next_present(nodes, key, -1), *after = next_present(nodes, key, 1);
    if (node.present) {
      CHECK(avl_walk(&tree, &node, AVL_SMALLER) == before && avl_walk(&tree, &node, AVL_LARGER) == after);
      CHECK(list_prev(&sorted, &node) == before && list_next(&sorted, &node) == after);
      avl_remove(&tree, &node);
      list_remove(&sorted, &node);
    } else {
      CHECK(avl_nearest(&tree, where, AVL_SMALLER) == before && avl_nearest(&tree, where, AVL_LARGER) == after);
      // The place found above is valid only as long as the tree has not changed since the search.
      avl_insert(&tree, &node, where);
      // Both ways of inserting are used in turn. A record with no neighbour before it goes in
      // front of the next one, or at the tail if the list is empty.
      if (before != nullptr && step % 2 == 0) {
        list_insert_after(&sorted, before, &node);
      } else {
        after != nullptr ? list_insert_before(&sorted, after, &node) : list_insert_tail(&sorted, &node);
      }
    }
    node.present = !node.present;
    int height = checked_height(tree.avl_root, nullptr, AVL_SMALLER);
    // Each node on the way from the deepest record to the root takes one off, so 0 is left only if
    // that path is as long as the tree is high.
    for (auto* n = &static_cast<Node*>(avl_deepest(&tree))->in_tree; n != nullptr; n = n->avl_parent) height--;
    CHECK_EQ(height, 0);
    CHECK(avl_first(&tree) == list_head(&sorted) && avl_last(&tree) == list_tail(&sorted));
  }
  for (Node& node : avl_of<Node>(&tree)) avl_remove(&tree, &node);
  CHECK_EQ(avl_numnodes(&tree), 0);
}

TEST("a hash table follows a model, and destroys each key and value once") {
  // Counts the values that the table owns. It is static because the destructor passed to the table
  // captures nothing.
  static int live_values;
  const uint64_t before = bytes_allocated();
  // With a single chain all keys collide, so finding one depends entirely on comparing keys.
  for (const size_t chains : {1, 2, 17}) {
    mod_hash_t* hash = mod_hash_create_strhash("test", chains, [](mod_hash_val_t) { live_values--; });
    // Zero stands for an absent key, which is why the stored values start at 1.
    uintptr_t model[40] = {};
    Random random{chains};
    for (uintptr_t value = 1; value < 1500; value++) {
      const uint32_t n = random.below(count_of(model));
      char key[12];
      sprintf(key, "\xe9%u", n);
      const int if_present = model[n] != 0 ? 0 : MOD_HASH_NOT_FOUND;
      CHECK_EQ(mod_hash_lookup<void>(hash, key), model[n]);
      if (value % 3 == 0) {
        CHECK_EQ(mod_hash_destroy(hash, key), if_present);
        model[n] = 0;
      } else if (value % 3 == 1 && model[n] != 0) {
        // A refused insert takes over neither key nor value, so memory on the stack will do for
        // both.
        CHECK_EQ(mod_hash_insert(hash, key, &model), MOD_HASH_DUPLICATE);
      } else {
        // The table takes over the copied key and the new value, and a value that was there before
        // goes to the destructor. Absent keys also come this way and are simply added.
        CHECK_EQ(mod_hash_replace(hash, string_dup(key), reinterpret_cast<void*>(model[n] = value)), 0);
        live_values++;
      }
    }
    // The entries still in the table are destroyed with it, which brings the count of values back
    // to zero.
    mod_hash_destroy_hash(hash);
    CHECK_EQ(live_values, 0);
  }
  CHECK_EQ(bytes_allocated(), before);
}

TEST("an entry reserved ahead is used once, or stays the caller's to cancel") {
  const uint64_t before = buffers_in_use("mod_hash_entries");
  int keys[2], value;
  // The destructor fails the test if it is ever called: a removed value is handed to the caller
  // and not destroyed.
  mod_hash_t* hash = mod_hash_create_ptrhash(
      "test", 8, [](mod_hash_val_t) { CHECK(false); }, sizeof(int));
  mod_hash_hndl_t used, spare;
  REQUIRE(mod_hash_reserve(hash, &used) == 0 && mod_hash_reserve(hash, &spare) == 0);
  CHECK_EQ(mod_hash_insert_reserve(hash, &keys[0], &value, used), 0);
  CHECK_EQ(mod_hash_insert_reserve(hash, &keys[0], nullptr, spare), MOD_HASH_DUPLICATE);
  // The duplicate was refused without using up the reserved entry, so the caller still has to give
  // it back.
  mod_hash_cancel(hash, &spare);

  mod_hash_val_t removed;
  CHECK_EQ(mod_hash_remove(hash, &keys[1], &removed), MOD_HASH_NOT_FOUND);
  CHECK(mod_hash_remove(hash, &keys[0], &removed) == 0 && removed == &value);
  mod_hash_destroy_ptrhash(hash);
  CHECK_EQ(buffers_in_use("mod_hash_entries"), before);
}

TEST("when the unused major numbers run out, a nameless slot of the driver table is handed out, once") {
  LogReader log;
  major_t major = getudev();
  // Fresh numbers come in sequence, so taking them up to MAX_MAJOR leaves only the driver table to
  // draw from.
  for (major_t next = major + 1; next <= MAX_MAJOR; next++) REQUIRE_EQ(getudev(), next);
  major = getudev();
  REQUIRE(major < devcnt);
  CHECK(devnamesp[major].dn_name == nullptr && log.find("Reusing device major number") && getudev() != major);
}

TEST("a range is in a memory list only if one span holds all of it") {
  // The two spans touch at 0x100002000 without being merged.
  memlist high{0x100002000, 0x1000, nullptr};
  const memlist low{0x100001000, 0x1000, &high};
  CHECK(address_in_memlist(&low, 0x100002000, 0x1000) && !address_in_memlist(&low, 0x100002001, 0x1000));
  // Both bytes from 0x100001fff are listed, but in different spans. The address 0x1000 equals the
  // start of the low span in its lower 32 bits, so it would match if the upper half were lost.
  CHECK(!address_in_memlist(&low, 0x100001fff, 2) && !address_in_memlist(&low, 0x1000, 1));
}

TEST("a counted string goes with its last hold; the named store keeps its own copy of a key") {
  const uint64_t before = bytes_allocated();
  refstr_t* shared = refstr_alloc("text");
  refstr_hold(shared);
  refstr_rele(shared);
  CHECK_TEXT(refstr_value(shared), "text");
  refstr_rele(shared);

  char key[] = "key";
  // A second store under the same key and a store under an empty key are both refused, and the
  // first value stays.
  CHECK(space_store(key, 7) == 0 && space_store("key", 8) == -1 && space_store("", 1) == -1);
  key[0] = '#';
  CHECK_EQ(space_fetch("key"), 7);
  space_free("key");
  CHECK_EQ(space_fetch("key"), 0);
  CHECK_EQ(bytes_allocated(), before);

  const ether_addr first{{0, 1, 2, 0xa, 0x10, 0xbc}}, second{};
  ether_addr known;
  // The order counts: no address is known at first, the first one given is kept, and a later one
  // does not replace it.
  CHECK(!localetheraddr(nullptr, &known) && localetheraddr(&first, nullptr) && localetheraddr(&second, &known));
  CHECK_TEXT(ether_sprintf(&known), "0:1:2:a:10:bc");
}

// The attribute keeps the compiler from inlining the function or relying on its result, either of
// which could hide the patch from the second call.
extern "C" [[gnu::noipa]] int patched_function() { return 1; }

TEST("kernel text can be patched while it is in use") {
  constexpr uint32_t RETURN = 0x81c3e008, MOVE_TO_RESULT = 0x90102000;
  auto* text = reinterpret_cast<caddr_t>(patched_function);
  CHECK_EQ(patched_function(), 1);
  hot_patch_kernel_text(text, RETURN, 4);
  // This instruction is in the delay slot of the return, so it still runs before the caller goes
  // on and sets the result.
  hot_patch_kernel_text(text + 4, MOVE_TO_RESULT, 4);
  // The word is big-endian, so byte 7 is the lowest byte of the second instruction, the low part
  // of its immediate value. It turns the 0 into 42.
  hot_patch_kernel_text(text + 7, 42, 1);
  CHECK_EQ(patched_function(), 42);
}

TEST("what is compressed comes back, and what would grow is stored as it is") {
  auto input = KmemBuffer<uint8_t>::zeroed(PAGESIZE);
  KmemBuffer<uint8_t> packed{PAGESIZE}, output{PAGESIZE};
  Random random{3};
  for (const uint32_t alphabet : {1, 2, 5, 20, 256}) {
    for (uint8_t& byte : input) byte = random.below(alphabet);
    const size_t size = compress(input.get(), packed.get(), PAGESIZE);
    // Bytes drawn from all 256 values do not shrink, so the result is as large as the page. A page
    // of one repeated byte must come out below 300 bytes, and the alphabets in between only have
    // to survive the round trip.
    CHECK(alphabet == 256 ? size == PAGESIZE : alphabet != 1 || size < 300);
    CHECK_EQ(decompress(packed.get(), output.get(), size, PAGESIZE), PAGESIZE);
    CHECK_EQ(memcmp(input.get(), output.get(), PAGESIZE), 0);
  }
  // The bits of the first byte, lowest first, mark the items that are references: here the third
  // and fourth. The third goes back 2 bytes and copies 5, reading bytes it has just written, which
  // turns ab into abababa. The fourth goes back 9 when only 7 bytes exist, so output stops at 7.
  const uint8_t by_hand[] = {0b1100, 'a', 'b', 2 << 2, 2, 0, 9};  // the last reference is to before the start
  CHECK_EQ(decompress(by_hand, output.get(), sizeof by_hand, PAGESIZE), 7);
  CHECK_EQ(memcmp(output.get(), "abababa", 7), 0);
}

TEST("an accounting item keeps its own copy of a value, is picked by its tag's fields, and frees what it owns") {
  constexpr ea_catalog_t OURS = 0x01000000;  // a catalog nibble
  const uint64_t before = bytes_allocated();
  ea_object_t* text = exacct_object_alloc();
  ea_object_t* bytes = exacct_object_alloc();
  ea_object_t* word = exacct_object_alloc();
  char name[] = "kivra";
  const uint32_t value = 0x01020304;
  // No size is given for a string; the item works it out as 6, the five letters and the
  // terminator.
  CHECK_EQ(ea_set_item(text, ea_tag(EaType::string, EaId::proc_command) | OURS, name, 0), 0);
  CHECK_EQ(ea_set_item(bytes, ea_tag(EaType::raw, EaId::proc_host_name), "xyz", 3), 0);
  CHECK_EQ(ea_set_item(word, ea_tag(EaType::uint32, EaId::proc_pid) | OURS, &value, sizeof value), 0);
  name[0] = 'K';
  CHECK(strings_equal(text->eo_u.eo_u_item.ei_u.ei_u_string, "kivra") && text->eo_u.eo_u_item.ei_size == 6);
  // Only a group can hold other objects, and text is an item.
  CHECK_EQ(ea_attach_to_object(text, word), -1);

  ea_object_t* list = nullptr;
  // Each object is put at the head, so the last one attached comes first.
  for (ea_object_t* object : {word, bytes, text}) ea_attach_object(&list, object);
  CHECK(list == text && text->eo_next == bytes && bytes->eo_next == word && word->eo_next == nullptr);

  // A field that is zero in the mask is not compared, so an empty mask matches everything. A field
  // that is set has to be equal: the right type with another id does not match.
  const struct {
    const char* name;
    ea_catalog_t mask;
    bool text, bytes, word;
  } rows[] = {
      {"no fields", 0, true, true, true},
      {"a type", static_cast<uint32_t>(EaType::uint32), false, false, true},
      {"a catalog", OURS, true, false, true},
      {"every field", ea_tag(EaType::uint32, EaId::proc_pid) | OURS, false, false, true},
      {"another id", ea_tag(EaType::uint32, EaId::proc_uid), false, false, false},
      {"an id", static_cast<uint32_t>(EaId::proc_host_name), false, true, false},
  };
  for (const auto& row : rows) {
    CHECK_EQ(ea_match_object_catalog(text, row.mask), row.text, row.name);
    CHECK_EQ(ea_match_object_catalog(bytes, row.mask), row.bytes, row.name);
    CHECK_EQ(ea_match_object_catalog(word, row.mask), row.word, row.name);
  }
  // Freeing the head frees the whole chain along with the copied values.
  ea_free_object(list, EaValues::owned);
  char* copy = ea_strdup("abc");
  CHECK(copy != nullptr && strings_equal(copy, "abc"));
  ea_strfree(copy);
  CHECK_EQ(bytes_allocated(), before);
}
