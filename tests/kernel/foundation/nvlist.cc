// Name-value lists, their packed forms, and the XDR streams under them.
#include <os/lib/nvlist.h>
#include <os/lib/xdr.h>

#include <span>

#include "support.h"

namespace {

// Checks name-value lists by building them, packing them in both encodings, unpacking them and
// looking the values up again, then checks the XDR memory and message-block streams on their own.
// add_every_type fills the list that the lookup, copying and corruption tests share, and
// unpack_and_use takes the damaged or deeply nested bytes. Tests that look for leaks read
// bytes_allocated before and after, so what they allocate in between must be freed by the second
// reading.
constexpr NvEncoding ENCODINGS[] = {NvEncoding::native, NvEncoding::xdr};

// Owns one list for the length of a scope. The conversion lends the pointer without giving it up,
// so whoever receives it must not free it.
struct List : Immovable {
  explicit List(NvFlags flags = NvFlags::unique_name) { nvlist_alloc(&nvl, flags, AllocFlags::sleep); }
  ~List() { nvlist_free(nvl); }
  operator nvlist_t*() const { return nvl; }

  nvlist_t* nvl = nullptr;
};

// The null pointer makes nvlist_pack allocate a buffer of the size it needs, which the KmemBuffer
// then takes over and frees.
KmemBuffer<char> packed(const nvlist_t* nvl, NvEncoding encoding) {
  char* bytes = nullptr;
  size_t size = 0;
  CHECK_EQ(nvlist_pack(nvl, &bytes, &size, encoding, AllocFlags::sleep), 0);
  return KmemBuffer<char>::adopt(bytes, size);
}

bool same_bytes(const KmemBuffer<char>& a, const KmemBuffer<char>& b) {
  return a.count() == b.count() && memcmp(a.get(), b.get(), a.count()) == 0;
}

int count_pairs(const nvlist_t* nvl) {
  int count = 0;
  for (nvpair_t* nvp = nullptr; (nvp = nvlist_next_nvpair(nvl, nvp)) != nullptr;) count++;
  return count;
}

// Braced initialisers run from left to right, so the pairs' order, and with it the packed bytes,
// is the same each time. inner and empty are freed on return, so the list must hold copies of
// them.
void add_every_type(nvlist_t* nvl) {
  List inner, empty{NvFlags::none};
  nvlist_add_string(inner, "in", "side");
  const uint8_t bytes[] = {1, 2, 3, 4, 0xff};
  const int16_t shorts[] = {-1, 2, -3};
  const int32_t words[] = {-5};
  const int64_t hypers[] = {-1, 0x123456789};
  const char* const strings[] = {"x", "", "yz"};
  const nvlist_t* const lists[] = {inner, empty};
  const int errors[] = {
      nvlist_add_boolean(nvl, "b"),
      nvlist_add_byte(nvl, "byte", 0x80),
      nvlist_add_int16(nvl, "i16", -2),
      nvlist_add_uint16(nvl, "u16", 0xfffe),
      nvlist_add_int32(nvl, "i32", -3),
      nvlist_add_uint32(nvl, "a name of some length", 4),
      nvlist_add_int64(nvl, "i64", -5),
      nvlist_add_uint64(nvl, "u64", 6),
      nvlist_add_hrtime(nvl, "time", 7),
      nvlist_add_string(nvl, "string", "12345678"),
      nvlist_add_byte_array(nvl, "bytes", bytes, 5),
      nvlist_add_int16_array(nvl, "shorts", shorts, 3),
      nvlist_add_uint16_array(nvl, "ushorts", reinterpret_cast<const uint16_t*>(shorts), 3),
      nvlist_add_int32_array(nvl, "words", words, 1),
      nvlist_add_uint32_array(nvl, "none", nullptr, 0),
      nvlist_add_int64_array(nvl, "hypers", hypers, 2),
      nvlist_add_uint64_array(nvl, "uhypers", reinterpret_cast<const uint64_t*>(hypers), 2),
      nvlist_add_string_array(nvl, "strings", strings, 3),
      nvlist_add_nvlist(nvl, "list", inner),
      nvlist_add_nvlist_array(nvl, "lists", lists, 2),
  };
  for (const int error : errors) CHECK_EQ(error, 0);
}

// Returns the first match whatever its type, so it is exact only where names do not repeat.
const nvpair_t* pair_named(const nvlist_t* nvl, const char* name) {
  for (nvpair_t* nvp = nullptr; (nvp = nvlist_next_nvpair(nvl, nvp)) != nullptr;) {
    if (strings_equal(nvpair_name(nvp), name)) return nvp;
  }
  return nullptr;
}

// Whether the pair called `name` holds `expected`, found both by name and through the pair itself.
template <typename T>
bool holds(const nvlist_t* nvl, const char* name, int (*lookup)(const nvlist_t*, const char*, T*),
           int (*value)(const nvpair_t*, T*), T expected) {
  T by_name{}, by_pair{};
  // The lookup by name comes first: for a missing name it fails before the null from pair_named
  // could reach `value`.
  return lookup(nvl, name, &by_name) == 0 && by_name == expected && value(pair_named(nvl, name), &by_pair) == 0 &&
         by_pair == expected;
}

template <typename T>
bool holds_array(const nvlist_t* nvl, const char* name, int (*lookup)(const nvlist_t*, const char*, T**, uint32_t*),
                 int (*value)(const nvpair_t*, T**, uint32_t*), std::span<const T> expected) {
  T *by_name = nullptr, *by_pair = nullptr;
  // No expected array has this count, so a function that succeeds without setting it fails the
  // check even for an empty array.
  uint32_t named_count = ~0u, pair_count = ~0u;
  // Both ways must give the same address, that of the elements inside the list and not of a fresh
  // copy. An empty array must give null, and is kept away from memcmp.
  return lookup(nvl, name, &by_name, &named_count) == 0 && value(pair_named(nvl, name), &by_pair, &pair_count) == 0 &&
         named_count == expected.size() && pair_count == expected.size() && by_name == by_pair &&
         (expected.empty() ? by_name == nullptr : memcmp(by_name, expected.data(), expected.size_bytes()) == 0);
}

// Unpacks from a buffer of exactly that size, so that the allocator's checks see a stray access; and uses the result.
int unpack_and_use(const char* bytes, size_t size) {
  KmemBuffer<char> exact{size};
  memcpy(exact.get(), bytes, size);
  nvlist_t* nvl;
  const int error = nvlist_unpack(exact.get(), size, &nvl, AllocFlags::sleep);
  // On failure nvl is neither read nor freed, so nvlist_unpack must itself release what it had
  // built.
  if (error != 0) return error;
  // Packing walks the pairs and nested lists, so a bad pointer or length that unpacking let
  // through is touched here.
  for (const NvEncoding encoding : ENCODINGS) packed(nvl, encoding);
  nvlist_free(nvl);
  return 0;
}

mblk_t* block_of(const char* bytes, size_t size) {
  // The extra byte makes up for the one skipped at the front: 4 bytes of data need a block of 5.
  mblk_t* mp = allocb(size + 1);
  mp->b_wptr = ++mp->b_rptr;  // misaligned
  mp->append(bytes, size);
  return mp;
}

}  // namespace

TEST("a new pair replaces what the list's flags say, even the pair that its value lies in") {
  List by_name, by_type{NvFlags::unique_name_and_type}, plain{NvFlags::none};
  for (nvlist_t* nvl : {by_name.nvl, by_type.nvl, plain.nvl}) {
    // by_name ends with 2 alone; by_type with "text" and 2, as the second int32 replaces the
    // first; plain with all three.
    nvlist_add_int32(nvl, "a", 1);
    nvlist_add_string(nvl, "a", "text");
    nvlist_add_int32(nvl, "a", 2);
  }
  int32_t number;
  CHECK(count_pairs(by_name) == 1 && count_pairs(by_type) == 2 && count_pairs(plain) == 3);
  CHECK(nvlist_lookup_int32(by_type, "a", &number) == 0 && number == 2);
  // Without a uniqueness rule one name may stand for several pairs, so the lookup is refused
  // instead of picking one.
  CHECK_EQ(nvlist_lookup_int32(plain, "a", &number), ENOTSUP);
  CHECK_EQ(nvlist_lookup_boolean(by_name, "a"), ENOENT);

  char* text;
  REQUIRE_EQ(nvlist_lookup_string(by_type, "a", &text), 0);
  // Name and value both point into the list's own pairs, and this add replaces the string pair.
  // The new pair must be complete before the old one is freed, or "ext" would be read from freed
  // memory.
  CHECK_EQ(nvlist_add_string(by_type, nvpair_name(nvlist_next_nvpair(by_type, nullptr)), text + 1), 0);
  CHECK(nvlist_lookup_string(by_type, "a", &text) == 0 && strings_equal(text, "ext"));
  // Only the first int32 goes: of 1, "text" and 2 there remain "text" and 2, with the string in
  // front.
  CHECK(nvlist_remove(plain, "a", DATA_TYPE_INT32) == 0 && nvlist_remove(plain, "a", DATA_TYPE_BYTE) == ENOENT);
  CHECK(count_pairs(plain) == 2 && nvpair_type(nvlist_next_nvpair(plain, nullptr)) == DATA_TYPE_STRING);
  // The name lies in a pair that this call removes, so it must not be read once that pair is
  // freed, although another "a" follows.
  CHECK_EQ(nvlist_remove_all(plain, nvpair_name(nvlist_next_nvpair(plain, nullptr))), 0);
  CHECK_EQ(count_pairs(plain), 0);
}

TEST("each type's own lookup finds what was added to it, and another type's finds nothing") {
  List list;
  add_every_type(list);
  CHECK(holds<uint8_t>(list, "byte", nvlist_lookup_byte, nvpair_value_byte, 0x80));
  CHECK(holds<int16_t>(list, "i16", nvlist_lookup_int16, nvpair_value_int16, -2));
  CHECK(holds<uint16_t>(list, "u16", nvlist_lookup_uint16, nvpair_value_uint16, 0xfffe));
  CHECK(holds<int32_t>(list, "i32", nvlist_lookup_int32, nvpair_value_int32, -3));
  CHECK(holds<uint32_t>(list, "a name of some length", nvlist_lookup_uint32, nvpair_value_uint32, 4));
  CHECK(holds<int64_t>(list, "i64", nvlist_lookup_int64, nvpair_value_int64, -5));
  CHECK(holds<uint64_t>(list, "u64", nvlist_lookup_uint64, nvpair_value_uint64, 6));
  CHECK(holds<hrtime_t>(list, "time", nvlist_lookup_hrtime, nvpair_value_hrtime, 7));

  const uint8_t bytes[] = {1, 2, 3, 4, 0xff};
  const int16_t shorts[] = {-1, 2, -3};
  // The same bits as shorts, read without a sign: -1 is 0xffff and -3 is 0xfffd.
  const uint16_t ushorts[] = {0xffff, 2, 0xfffd};
  const int32_t words[] = {-5};
  const int64_t hypers[] = {-1, 0x123456789};
  const uint64_t uhypers[] = {~0ull, 0x123456789};
  CHECK(holds_array<uint8_t>(list, "bytes", nvlist_lookup_byte_array, nvpair_value_byte_array, bytes));
  CHECK(holds_array<int16_t>(list, "shorts", nvlist_lookup_int16_array, nvpair_value_int16_array, shorts));
  CHECK(holds_array<uint16_t>(list, "ushorts", nvlist_lookup_uint16_array, nvpair_value_uint16_array, ushorts));
  CHECK(holds_array<int32_t>(list, "words", nvlist_lookup_int32_array, nvpair_value_int32_array, words));
  CHECK(holds_array<uint32_t>(list, "none", nvlist_lookup_uint32_array, nvpair_value_uint32_array, {}));
  CHECK(holds_array<int64_t>(list, "hypers", nvlist_lookup_int64_array, nvpair_value_int64_array, hypers));
  CHECK(holds_array<uint64_t>(list, "uhypers", nvlist_lookup_uint64_array, nvpair_value_uint64_array, uhypers));

  nvlist_t *by_name = nullptr, *by_pair = nullptr, **lists = nullptr;
  uint32_t count = 0;
  char* text;
  CHECK(nvlist_lookup_nvlist(list, "list", &by_name) == 0 &&
        nvpair_value_nvlist(pair_named(list, "list"), &by_pair) == 0);
  // The embedded list is handed out by address and still belongs to the outer one, so it is not
  // freed here.
  CHECK(by_name == by_pair && nvlist_lookup_string(by_name, "in", &text) == 0 && strings_equal(text, "side"));
  CHECK(nvpair_value_nvlist_array(pair_named(list, "lists"), &lists, &count) == 0 && count == 2);
  CHECK(count_pairs(lists[1]) == 0);

  uint16_t u16;
  int64_t i64;
  // A lookup treats a pair of the wrong type as no match, ENOENT, even if only the sign or being
  // an array differs. Reading a pair already in hand reports EINVAL instead.
  CHECK_EQ(nvlist_lookup_uint16(list, "i16", &u16), ENOENT);
  CHECK_EQ(nvlist_lookup_nvlist(list, "lists", &by_name), ENOENT);
  CHECK_EQ(nvpair_value_int64(pair_named(list, "u64"), &i64), EINVAL);
  CHECK_EQ(nvpair_value_byte_array(pair_named(list, "bytes"), nullptr, &count), EINVAL);
}

TEST("a value that cannot be added leaves the list as it was") {
  List list;
  nvlist_add_boolean(list, "a");
  const int64_t hyper = 0;
  const char* const no_string = nullptr;
  // With its terminator the name takes 40000 bytes, more than the 32767 that a pair's signed
  // 16-bit name size can hold.
  KmemBuffer<char> long_name{40000};
  memset(long_name.get(), 'n', long_name.count());
  long_name[long_name.count() - 1] = '\0';
  // All but the last reuse the name "a", so an add that dropped the old pair before finding its
  // value unfit would show in the final check. 0x20000001 elements of 8 bytes come to 0x100000008,
  // which cut to 32 bits is 8, the size of the one hyper present.
  for (const int error :
       {nvlist_add_nvlist(list, "a", list), nvlist_add_int64_array(list, "a", &hyper, 0x20000001),
        nvlist_add_int64_array(list, "a", &hyper, -1), nvlist_add_int64_array(list, "a", nullptr, 1),
        nvlist_add_string_array(list, "a", &no_string, 1), nvlist_add_boolean(list, long_name.get())}) {
    CHECK_EQ(error, EINVAL);
  }
  CHECK(count_pairs(list) == 1 && nvlist_lookup_boolean(list, "a") == 0);
}

// The tables are host words compared as bytes, so they hold on a big-endian machine. A native pair
// starts with its length: for "s", 24 bytes of header and padded name, two 8-byte pointer slots
// packed as zeros and 8 bytes of padded text make 48. An embedded list's pairs follow its own
// pair, are not counted in that pair's length, and end with a zero word.
TEST("the packed forms are these bytes") {
  List list, inner{NvFlags::unique_name_and_type};
  const char* const strings[] = {"x", "yz"};
  const int16_t shorts[] = {-2};
  nvlist_add_int16_array(inner, "h", shorts, 1);
  nvlist_add_string_array(list, "s", strings, 2);
  nvlist_add_nvlist(list, "l", inner);

  // clang-format off
  const uint32_t native[] = {
      0, 0, 1,
      48, 2 << 16, 2, 17, 's' << 24, 0, 0, 0, 0, 0, 0x7800797a, 0,
      48, 2 << 16, 1, 19, 'l' << 24, 0, 0, 2, 0, 0, 0, 0,
        32, 2 << 16, 1, 11, 'h' << 24, 0, 0xfffe0000, 0,
        0,
      0, 0, 0};
  // An XDR pair starts with two sizes, the bytes it takes here and those of its native form: "s"
  // fills ten words, 40 bytes, against 48. For "l" the first size also covers the embedded list:
  // 32 + 32 for "h" + 8 of closing zeros = 72. The short -2 is widened to a full word.
  const uint32_t xdr[] = {
      1 << 24, 0, 1,
      40, 48, 1, 's' << 24, 17, 2, 1, 'x' << 24, 2, 0x797a0000,
      72, 48, 1, 'l' << 24, 19, 1, 0, 2,
        32, 32, 1, 'h' << 24, 11, 1, 1, 0xfffffffe,
        0, 0,
      0, 0};
  // clang-format on
  const auto as_native = packed(list, NvEncoding::native), as_xdr = packed(list, NvEncoding::xdr);
  CHECK(as_native.count() == sizeof native && memcmp(as_native.get(), native, sizeof native) == 0);
  CHECK(as_xdr.count() == sizeof xdr && memcmp(as_xdr.get(), xdr, sizeof xdr) == 0);
}

TEST("every type survives copying, and packing at any address") {
  List original;
  add_every_type(original);
  const auto reference = packed(original, NvEncoding::native);
  for (const NvEncoding encoding : ENCODINGS) {
    size_t size;
    nvlist_size(original, &size, encoding);
    KmemBuffer<char> room{size + 1};
    // An odd address puts the packed words off their alignment, so neither packing nor unpacking
    // may rely on it. Being non-null, it also makes nvlist_pack write here and not allocate.
    char* odd = room.get() + 1;
    size_t too_few = size - 40;
    CHECK_EQ(nvlist_pack(original, &odd, &too_few, encoding, AllocFlags::sleep), EFAULT);
    CHECK_EQ(nvlist_pack(original, &odd, &size, encoding, AllocFlags::sleep), 0);

    nvlist_t *unpacked, *copy;
    REQUIRE_EQ(nvlist_unpack(odd, size, &unpacked, AllocFlags::sleep), 0);
    REQUIRE_EQ(nvlist_dup(unpacked, &copy, AllocFlags::sleep), 0);
    // The source goes before the copy is used, so a pointer still shared between them would lead
    // into freed memory.
    nvlist_free(unpacked);
    // Compared in native form for both encodings, so a trip through XDR must keep order, flags and
    // values alike.
    CHECK(same_bytes(packed(copy, NvEncoding::native), reference));

    char **strings, *text;
    nvlist_t** lists;
    uint32_t count;
    CHECK(nvlist_lookup_string_array(copy, "strings", &strings, &count) == 0 && strings_equal(strings[2], "yz"));
    CHECK(nvlist_lookup_nvlist_array(copy, "lists", &lists, &count) == 0 && count == 2);
    CHECK(nvlist_lookup_string(lists[0], "in", &text) == 0 && strings_equal(text, "side"));
    nvlist_free(copy);
  }
}

TEST("cut or corrupted input fails or makes a sound list, and leaks nothing") {
  List original;
  add_every_type(original);
  // Read after the original is filled, because that list is still alive at the second reading.
  const uint64_t before = bytes_allocated();
  for (const NvEncoding encoding : ENCODINGS) {
    const auto good = packed(original, encoding);
    // Cuts within the last 32 bytes, and empty input, are not tried.
    for (size_t size = 1; size < good.count() - 32; size++) CHECK_EQ(unpack_and_use(good.get(), size), EFAULT);

    for (uint32_t& word : std::span{reinterpret_cast<uint32_t*>(good.get()), good.count() / 4}) {
      const uint32_t right = word;
      // Steps of 8 keep a size aligned, flipping 0x10000 turns a name size of 2 into 3, and
      // 0x20000000 elements of 8 bytes wrap to 0 in 32 bits.
      for (const uint32_t wrong : {0u, 1u, 19u, 20u, right + 8, right - 8, right ^ 0x10000, 0x08000001u, 0x20000000u,
                                   0x7ffffff8u, 0xf0004000u, ~0u}) {
        word = wrong;
        const int error = unpack_and_use(good.get(), good.count());
        // Success is allowed because the word may be plain data, such as an integer's value, where
        // any bits will do.
        CHECK(error == 0 || error == EFAULT || error == ENOTSUP);
      }
      word = right;
    }
  }
  CHECK_EQ(bytes_allocated(), before);
}

TEST("nesting is followed only so deep") {
  // One native pair of 48 bytes that holds a list. Its last six words are that list's header, with
  // non-zero words where the packing test's table has zeros; unpacking must not take them for
  // pointers or state.
  const uint32_t nested_pair[] = {48, 2 << 16, 1, 19, 'l' << 24, 0, 0, 0, 0xdead0000, 0, 1, 0};
  for (const auto& [depth, result] : {std::pair{16, 0}, {17, EFAULT}, {2000, EFAULT}}) {
    // Three header words, twelve for each pair, then a zero to end each nested list and one for
    // the outer: 4 + 16 * 13 = 212 words for a depth of 16.
    auto words = KmemBuffer<uint32_t>::zeroed(4 + depth * (count_of(nested_pair) + 1));
    for (int i = 0; i < depth; i++) memcpy(&words[3 + i * count_of(nested_pair)], nested_pair, sizeof nested_pair);
    CHECK_EQ(unpack_and_use(reinterpret_cast<char*>(words.get()), words.bytes()), result);
  }
}

TEST("a memory stream stays inside its buffer, and no count is believed beyond it") {
  const uint64_t before = bytes_allocated();
  XDR xdrs;
  uint32_t input[3];
  // Restarts the stream at the head of fresh input, so each check begins with a count and 8 bytes
  // of data.
  const auto decoding = [&](uint32_t count, uint32_t data = 0x61626364) {
    input[0] = count;
    input[1] = input[2] = data;
    xdrmem_create(&xdrs, input, sizeof input, XDR_DECODE);
    return &xdrs;
  };
  char* text = nullptr;
  void* elements = nullptr;
  uint32_t count = 0;
  // Each claim exceeds the input, and some sums wrap in 32 bits: 0x40000000 elements of 4 bytes
  // come to 0, as do 0xfffffffc plus a count word and ~0u plus a terminator. The limits of ~0u
  // below leave the refusal to the stream.
  for (uint32_t claim : {13u, 0x40000000u, 0xfffffffcu, ~0u}) {
    CHECK(!xdr_wrapstring(decoding(claim), &text) && !xdr_bytes(decoding(claim), &text, &count, ~0u));
    CHECK(!xdr_array(decoding(claim), &elements, &count, ~0u, 4, xdr_proc<xdr_int>));
    CHECK(xdrs.x_ops->x_inline(decoding(0), claim) == nullptr && !xdrs.x_ops->x_setpostn(&xdrs, claim));
    // After these refusals the stream gives no further word, though none of its 12 bytes has been
    // read.
    CHECK(!xdrs.x_ops->x_control(&xdrs, XdrControl::skip, &claim) && !xdr_u_int(&xdrs, &count));
  }
  // The first string exceeds its limit of 3; the second has a zero byte inside, so its C length
  // would disagree with its count.
  CHECK(!xdr_string(decoding(4), &text, 3) && !xdr_wrapstring(decoding(4, 0x61006364), &text));
  CHECK(text == nullptr && elements == nullptr);

  // Five bytes are padded to eight, which uses up the input. The padding here is "bcd", not zeros,
  // and is accepted.
  CHECK(xdr_wrapstring(decoding(5), &text) && strings_equal(text, "abcda"));
  xdr_free(xdr_proc<xdr_wrapstring>, &text);
  CHECK_EQ(bytes_allocated(), before);
}

TEST("the simple filters write the bytes of the standard, and read them back") {
  const uint64_t before = bytes_allocated();
  struct Values {
    long signed_long;
    ulong_t unsigned_long;
    int enumerator;
    int32_t signed_word;
    uint32_t unsigned_word;
    int64_t signed_hyper;
    uint64_t unsigned_hyper;
    netobj object;
  };
  const auto filter = [](XDR* xdrs, Values& v) {
    return xdr_long(xdrs, &v.signed_long) && xdr_u_long(xdrs, &v.unsigned_long) && xdr_enum(xdrs, &v.enumerator) &&
           xdr_void(xdrs, nullptr, 0) && xdr_int32_t(xdrs, &v.signed_word) && xdr_uint32_t(xdrs, &v.unsigned_word) &&
           xdr_longlong_t(xdrs, &v.signed_hyper) && xdr_u_longlong_t(xdrs, &v.unsigned_hyper) &&
           xdr_netobj(xdrs, &v.object);
  };
  // Five words, two hypers, then the object's length and "abc" padded to a word: 20 + 16 + 8 = 44
  // bytes. xdr_void adds nothing.
  static constexpr uint8_t BYTES[] = {
      0xff, 0xff, 0xff, 0xfe, 0x01, 0x02, 0x03, 0x04, 0, 0, 0, 7, 0x7f, 0xff, 0xff, 0xff, 0x80, 0, 0,   0,   0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xfd, 1,    2,    3, 4, 5, 6, 7,    8,    0,    0,    0,    3, 'a', 'b', 'c',  0,
  };
  char abc[] = "abc";
  Values out{-2, 0x01020304, 7, INT32_MAX, 0x80000000, -3, 0x0102030405060708, {3, abc}}, in{};
  // The stream is told of 44 bytes only; the marked ones behind them show a write past its end.
  uint8_t buffer[sizeof BYTES + 4];
  memset(buffer, 0xee, sizeof buffer);
  XDR xdrs;
  xdrmem_create(&xdrs, buffer, sizeof BYTES, XDR_ENCODE);
  CHECK(filter(&xdrs, out) && memcmp(buffer, BYTES, sizeof BYTES) == 0 && buffer[sizeof BYTES] == 0xee);
  CHECK(!xdr_enum(&xdrs, &out.enumerator), "the stream is full");

  xdrmem_create(&xdrs, buffer, sizeof BYTES, XDR_DECODE);
  REQUIRE(filter(&xdrs, in));
  CHECK(in.signed_long == -2 && in.unsigned_long == out.unsigned_long && in.enumerator == 7);
  CHECK(in.signed_word == INT32_MAX && in.unsigned_word == out.unsigned_word && in.signed_hyper == -3);
  CHECK(in.unsigned_hyper == out.unsigned_hyper && in.object.n_len == 3 && memcmp(in.object.n_bytes, abc, 3) == 0);
  xdr_free(xdr_proc<xdr_netobj>, &in.object);

  // An object longer than the standard's 1,024 bytes is refused before anything is allocated for it.
  alignas(4) uint8_t too_long[] = {0, 0, 0x04, 0x01, 'a', 'b', 'c', 'd'};
  xdrmem_create(&xdrs, too_long, sizeof too_long, XDR_DECODE);
  netobj refused{};
  CHECK(!xdr_netobj(&xdrs, &refused) && refused.n_bytes == nullptr);
  CHECK_EQ(bytes_allocated(), before);
}

TEST("a record goes through a chain of small message blocks and back") {
  struct Record {
    int64_t hyper;
    char* name;
    void* optional;
    int kind;
    int16_t arm;
  };
  constexpr xdrproc_t filter = [](XDR* xdrs, void* object, uint32_t) {
    // A kind of 3 runs xdr_short on r->arm. The null procedure ends the table, and with no default
    // any other kind fails.
    static constexpr xdr_discrim ARMS[] = {{3, xdr_proc<xdr_short>}, {0, nullptr}};
    auto* r = static_cast<Record*>(object);
    return xdr_int64_t(xdrs, &r->hyper) && xdr_wrapstring(xdrs, &r->name) &&
           xdr_pointer(xdrs, &r->optional, sizeof(int), xdr_proc<xdr_int>) &&
           xdr_union(xdrs, &r->kind, &r->arm, ARMS, nullptr);
  };
  int seven = 7;
  char name[] = "longer than one block";
  Record out{-2, name, &seven, 3, -4}, in{};
  mblk_t* mp = allocb(1);
  // The first block has no room at all, so the very first word already needs a new block.
  mp->b_rptr = mp->b_wptr = mp->b_datap->db_lim;
  XDR xdrs;
  xdrmblk_init(&xdrs, mp, XDR_ENCODE, 10);
  mblk_t* attached = block_of("abcd", 4);
  attached->b_cont = block_of("efgh", 4);
  // xdrmblk_putmblk writes the length 8 and links the blocks into the chain, so freemsg(mp) frees
  // them too.
  CHECK(filter(&xdrs, &out, 0) && xdrmblk_putmblk(&xdrs, attached, 8) && xdr_int(&xdrs, &seven));

  xdrmblk_init(&xdrs, mp, XDR_DECODE, 0);
  REQUIRE(filter(&xdrs, &in, 0));
  CHECK(in.hyper == -2 && strings_equal(in.name, name) && *static_cast<int*>(in.optional) == 7 && in.arm == -4);
  // This also sets in.name back to null, so the next decode allocates a buffer and does not write
  // to a freed one.
  xdr_free(filter, &in);
  // A length and the attached blocks have the layout of an XDR string, so they read back as one,
  // gathered from both blocks.
  CHECK(xdr_wrapstring(&xdrs, &in.name) && strings_equal(in.name, "abcdefgh") && xdr_int(&xdrs, &in.kind) &&
        in.kind == 7);
  CHECK(!xdr_int(&xdrs, &in.kind));
  string_free(in.name);
  freemsg(mp);

  mp = block_of("123456", 6);
  mp->b_cont = block_of("7890", 4);
  xdrmblk_init(&xdrs, mp, XDR_DECODE, 0);
  // The first word leaves "56" in its block. Six bytes remain in the chain, but the next word
  // would start in one block and end in the other.
  CHECK(xdr_int(&xdrs, &in.kind) && !xdr_int(&xdrs, &in.kind), "a word does not straddle blocks");
  freemsg(mp);
}

TEST(
    "a chain of blocks can be gone back in, peeked at, skipped through, and taken over if it is as long as it claims") {
  for (const uint32_t claim : {4, 5}) {
    mblk_t* mp = block_of("abcdef", 6);
    // The length word comes after 8 bytes of data, and four bytes follow it, so a claim of 5 is
    // one too many.
    mp->b_cont = block_of(claim == 4 ? "gh\0\0\0\4rest" : "gh\0\0\0\5rest", 10);
    XDR xdrs;
    xdrmblk_init(&xdrs, mp, XDR_DECODE, 0);
    uint32_t word, five = 5;
    const uint32_t start = xdrs.x_ops->x_getpostn(&xdrs);
    // x_inline needs its bytes in one block, and the first has 6. Success moves the stream past
    // them, hence the return to start.
    CHECK(xdrs.x_ops->x_inline(&xdrs, 7) == nullptr && xdrs.x_ops->x_inline(&xdrs, 6) != nullptr);
    CHECK(!xdrs.x_ops->x_setpostn(&xdrs, start + 7) && xdrs.x_ops->x_setpostn(&xdrs, start));
    CHECK(xdrs.x_ops->x_control(&xdrs, XdrControl::peek, &word) && word == 0x61626364);
    // The skip is rounded up to whole words: 5 becomes 8, which passes "abcdef" and "gh" across
    // the block boundary and stops at the length word.
    CHECK(xdrs.x_ops->x_control(&xdrs, XdrControl::skip, &five));
    mblk_t* rest;
    // The length and the block are set even when the claim is refused, as the next check relies
    // on.
    CHECK_EQ(xdrmblk_getmblk(&xdrs, &rest, &word), claim == 4);
    CHECK(word == claim && memcmp(rest->b_rptr, "rest", 4) == 0);
    freemsg(mp);
  }
}
