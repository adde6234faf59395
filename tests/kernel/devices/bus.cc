// Registers, interrupts and DMA: through the test bus, and through the machine's own buses.
#include <fs/buf.h>
#include <kplt/devices.h>
#include <os/proc/proc.h>
#include <os/time/clock.h>
#include <vm/as.h>

#include <initializer_list>

#include "support.h"

namespace {

constexpr ddi_device_acc_attr_t BIG{.devacc_attr_endian_flags = DeviceByteOrder::big};
constexpr ddi_device_acc_attr_t LITTLE{.devacc_attr_endian_flags = DeviceByteOrder::little};

// A leaf on a real bus, with one register set and one interrupt.
struct RealLeaf : Node {
  // The properties are what a bus reads to place the node: the regspec goes in as its three
  // integers, and the interrupt as 0x20 with the level in the low bits, 0x25 for level 5. They are
  // set before the node goes online.
  RealLeaf(dev_info_t* bus, regspec registers, int level = 5) : Node{bus, "testleaf", nullptr} {
    const int intr[] = {0x20 | level, 0};
    ndi_prop_update_int_array(NODEV, *this, "reg", reinterpret_cast<int*>(&registers), 3);
    ndi_prop_update_int_array(NODEV, *this, "intr", intr, 2);
    CHECK_EQ(online(), DEV_OK);
  }
};

dev_info_t* onboard_bus() { return ddi_find_devinfo("obio", NO_INSTANCE, false); }

// Looks at the bytes in memory, past any handle, so that a mistake made alike in writing and
// reading cannot hide. The length is given because the expected bytes may include zeros.
bool registers_are(const char* bytes, size_t length) { return memcmp(lab.registers, bytes, length) == 0; }

}  // namespace

TEST("a handle keeps the device's byte order, in every width") {
  Leaf leaf;
  caddr_t base;
  ddi_acc_handle_t little, big;
  // The leaf has only register set 0. A refused setup must also leave the handle null.
  CHECK_EQ(ddi_regs_map_setup(leaf, 1, &base, 0, 0, &BIG, &big), MAP_NO_SUCH_REGISTER);
  CHECK(big == nullptr);
  REQUIRE_EQ(ddi_regs_map_setup(leaf, 0, &base, 0, 0, &LITTLE, &little), DEV_OK);
  // Overwrites `base`, and the accesses below use this one address with both handles, so that the
  // handle alone decides the byte order.
  REQUIRE_EQ(ddi_regs_map_setup(leaf, 0, &base, 0, 0, &BIG, &big), DEV_OK);

  ddi_putll(little, reinterpret_cast<uint64_t*>(base), 0x0102030405060708);
  CHECK(registers_are("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  CHECK_EQ(ddi_getl(little, reinterpret_cast<uint32_t*>(base)), 0x05060708);
  uint16_t words[2];
  // Without advancing, both reads take the first two bytes, 08 07, which is 0x0807 in big-endian
  // order.
  ddi_rep_getw(big, words, reinterpret_cast<uint16_t*>(base), 2, false);
  CHECK(words[0] == 0x0807 && words[1] == 0x0807);

  // Reads upwards and writes downwards, two bytes at a time. The first unit, 08 07, is 0x0708
  // through the little-endian handle and is written at 14 as 07 08; the last is 0x0102, written at
  // 8. Bytes 8 to 15 thus become 01 to 08.
  CHECK_EQ(ddi_device_copy(little, base, 1, big, base + 14, -1, 8, 2), DEV_OK);
  CHECK_EQ(ddi_getll(big, reinterpret_cast<uint64_t*>(base + 8)), 0x0102030405060708);
  // Sizes 0 and 3 are not access widths, and 6 bytes are not a whole number of 4-byte units.
  for (const uint32_t size : {0, 3, 4}) CHECK_EQ(ddi_device_zero(big, base, 6, 1, size), DEV_FAILED);
  // Two units of 2 bytes with a step of 2 units: bytes 0, 1, 4 and 5 are cleared, and those
  // between them stay.
  CHECK_EQ(ddi_device_zero(big, base, 4, 2, 2), DEV_OK);
  CHECK(registers_are("\0\0\x06\x05\0\0\x02\x01", 8));

  uint32_t hat_flags;
  CHECK_EQ(ddi_device_mapping_check(leaf.device(), &BIG, 0, &hat_flags), DEV_OK);
  CHECK_EQ(ddi_device_mapping_check(leaf.device(), &BIG, 1, &hat_flags), DEV_FAILED);
  // The checks, the failed one included, must give back any hold that they took on the driver.
  CHECK_EQ(devopsp[LEAF_MAJOR]->devo_refcnt, 0);

  ddi_regs_map_free(&little);
  ddi_regs_map_free(&big);
  // Both mappings are gone, and the setup that was refused counted none.
  CHECK_EQ(lab.mappings, 0);
}

TEST("a repeated access moves along the registers, or stays on one, in the device's byte order") {
  Leaf leaf;
  caddr_t base;
  ddi_acc_handle_t little, big;
  REQUIRE_EQ(ddi_regs_map_setup(leaf, 0, &base, 0, 0, &LITTLE, &little), DEV_OK);
  REQUIRE_EQ(ddi_regs_map_setup(leaf, 0, &base, 0, 0, &BIG, &big), DEV_OK);
  const uint8_t bytes[] = {1, 2, 3};
  const uint16_t halves[] = {0x0a0b, 0x0c0d};
  const uint32_t words[] = {0x11223344, 0x55667788};
  ddi_rep_putb(big, bytes, reinterpret_cast<uint8_t*>(base), 3, true);
  // Three writes to the same byte, of which the last, 3, remains.
  ddi_rep_putb(big, bytes, reinterpret_cast<uint8_t*>(base + 3), 3, false);
  // Each half is stored low byte first, 0x0a0b as 0b 0a, while the order of the halves themselves
  // is kept.
  ddi_rep_putw(little, halves, reinterpret_cast<uint16_t*>(base + 4), 2, true);
  ddi_rep_putl(big, words, reinterpret_cast<uint32_t*>(base + 8), 2, false);
  CHECK(registers_are("\x01\x02\x03\x03\x0b\x0a\x0d\x0c\x55\x66\x77\x88", 12));

  uint8_t got_bytes[3] = {};
  uint32_t got_words[2] = {};
  ddi_rep_getb(big, got_bytes, reinterpret_cast<uint8_t*>(base + 1), 3, true);
  // Both reads stay on the bytes 55 66 77 88, which are 0x88776655 in little-endian order.
  ddi_rep_getl(little, got_words, reinterpret_cast<uint32_t*>(base + 8), 2, false);
  CHECK(got_bytes[0] == 2 && got_bytes[1] == 3 && got_bytes[2] == 3);
  CHECK(got_words[0] == 0x88776655 && got_words[1] == 0x88776655);
  ddi_regs_map_free(&little);
  ddi_regs_map_free(&big);
}

TEST("registers are found through the bus's ranges, and only inside them") {
  // The first set starts 8 bytes before a page boundary and ends at 0x202000, so it touches two
  // pages. The second lies outside the bus's ranges.
  RealLeaf clock_chip{onboard_bus(), {0, 0x200ff8, 0x1008}}, astray{onboard_bus(), {0, 0x7000000, 4}};
  CHECK_TEXT(NodePath{clock_chip}.text(), "/obio/testleaf@0,200ff8");
  off_t size;
  CHECK(ddi_dev_regsize(clock_chip, 0, &size) == DEV_OK && size == 0x1008);
  CHECK_EQ(ddi_btopr(clock_chip, size), 2);

  caddr_t addr;
  REQUIRE_EQ(ddi_map_regs(clock_chip, 0, &addr, 0, 0), DEV_OK);
  // The first 8 bytes are on one physical page, and the next byte is on the page after it.
  CHECK(kvtoppid(addr) == 0xff1200 && kvtoppid(addr + 8) == 0xff1201);
  CHECK_EQ(ddi_peekc(clock_chip, reinterpret_cast<int8_t*>(addr), nullptr), DEV_OK);
  ddi_unmap_regs(clock_chip, 0, &addr, 0, 0);
  // From offset 0x1000 only 8 of the 0x1008 bytes are left, so 9 is one too many.
  CHECK_EQ(ddi_map_regs(clock_chip, 0, &addr, 0x1000, 9), MAP_OUT_OF_RANGE);
  CHECK_EQ(ddi_map_regs(astray, 0, &addr, 0, 0), MAP_OUT_OF_RANGE);
}

TEST("probing an address where nothing answers fails, and probing memory moves its bytes") {
  RealLeaf nothing{ddi_root_node(), {0x9, 0, 16}};
  caddr_t empty;
  // Mapping succeeds although nothing answers; it is the accesses that must report the failure
  // instead of bringing the kernel down.
  REQUIRE_EQ(ddi_map_regs(nothing, 0, &empty, 0, 0), DEV_OK);
  int32_t word;
  CHECK_EQ(ddi_peekl(nothing, reinterpret_cast<int32_t*>(empty), &word), DEV_FAILED);
  CHECK_EQ(ddi_pokec(nothing, reinterpret_cast<int8_t*>(empty), 1), DEV_FAILED);
  char text[] = "0123456789";
  SimpleUio refused{text, 8, 0, UIO_SYSSPACE};
  CHECK_EQ(ddi_peekpokeio(nothing, &refused, UIO_READ, empty, 8, 4), DEV_FAILED);
  ddi_unmap_regs(nothing, 0, &empty, 0, 0);

  bzero(lab.registers, sizeof lab.registers);
  // From here on the target is ordinary memory. No handle is involved, so values appear in the
  // processor's own big-endian order, and bytes 2 and 3 stay zero between the first two pokes.
  uint8_t* const at = lab.registers;
  CHECK_EQ(ddi_pokes(nothing, reinterpret_cast<int16_t*>(at), 0x0102), DEV_OK);
  CHECK_EQ(ddi_pokel(nothing, reinterpret_cast<int32_t*>(at + 4), 0x03040506), DEV_OK);
  CHECK_EQ(ddi_poked(nothing, reinterpret_cast<int64_t*>(at + 8), 0x0708090a0b0c0d0e), DEV_OK);
  CHECK(registers_are("\1\2\0\0\3\4\5\6\7\x08\x09\x0a\x0b\x0c\x0d\x0e", 16));
  int16_t half;
  int64_t wide;
  CHECK(ddi_peeks(nothing, reinterpret_cast<int16_t*>(at + 4), &half) == DEV_OK && half == 0x0304);
  CHECK(ddi_peekd(nothing, reinterpret_cast<int64_t*>(at + 8), &wide) == DEV_OK && wide == 0x0708090a0b0c0d0e);

  // Nine bytes starting at an odd address suit neither units of 2 nor of 8, yet the outcome must
  // be the same as with single bytes.
  for (const uint32_t unit : {1, 2, 8}) {
    bzero(lab.registers, sizeof lab.registers);
    SimpleUio out{text, 9, 0, UIO_SYSSPACE};
    CHECK_EQ(ddi_peekpokeio(nothing, &out, UIO_WRITE, reinterpret_cast<caddr_t>(lab.registers + 1), 9, unit), DEV_OK);
    // The literal is split because \0 followed directly by digits would be read as a longer octal
    // escape. Its 11 bytes include the zeros on either side, which must not have been written.
    CHECK(
        registers_are("\0"
                      "012345678",
                      11));
  }
}

TEST("asking for an interrupt's cookie leaves its handler in place") {
  RealLeaf low{onboard_bus(), {0, 0x200000, 4}, 5}, high{onboard_bus(), {0, 0x200010, 4}, 12};
  CHECK(!ddi_intr_hilevel(low, 0) && ddi_intr_hilevel(high, 0));
  // Serves mainly as a known address to look for in the interrupt's specification.
  const InterruptHandler handler = [](caddr_t) { return INTERRUPT_UNCLAIMED; };
  ddi_iblock_cookie_t level = 0;
  // The leaf has a single interrupt, number 0, so number 1 is refused.
  CHECK_EQ(ddi_add_intr(low, 1, &level, nullptr, handler, nullptr), DEV_FAILED);
  REQUIRE_EQ(ddi_add_intr(low, 0, nullptr, nullptr, handler, nullptr), DEV_OK);
  CHECK(ddi_get_iblock_cookie(low, 0, &level) == DEV_OK && level == 5);
  CHECK(impl_ddi_vexbus_intrspec(low, 0)->intrspec_func == handler);
  // Only the removal clears the handler; asking for the cookie above did not.
  ddi_remove_intr(low, 0, level);
  CHECK(impl_ddi_vexbus_intrspec(low, 0)->intrspec_func == nullptr);
}

TEST("a soft interrupt runs at the level of its cookie") {
  ddi_iblock_cookie_t level;
  // by_cookie means that the caller already has a cookie, so it cannot be used to ask for one.
  CHECK_EQ(ddi_get_soft_iblock_cookie(ddi_root_node(), SoftPreference::by_cookie, &level), DEV_FAILED);
  REQUIRE_EQ(ddi_get_soft_iblock_cookie(ddi_root_node(), SoftPreference::high, &level), DEV_OK);
  // Static because the handler captures nothing. Zero means that it has not run yet, so the level
  // it notes must not be 0.
  static int seen;
  const InterruptHandler note = [](caddr_t) { return write_once(seen, getpil()), INTERRUPT_CLAIMED; };
  ddi_softintr_t id;
  REQUIRE_EQ(ddi_add_softintr(ddi_root_node(), SoftPreference::by_cookie, &id, &level, nullptr, note, nullptr), DEV_OK);
  // The handler need not have run when this returns, which is why the loop after it polls.
  ddi_trigger_softintr(id);
  while (read_once(seen) == 0) delay(1);
  CHECK_EQ(seen, level);
  ddi_remove_softintr(id);
}

TEST("the nexus is told where a buffer's memory really is") {
  Leaf leaf;
  const ddi_dma_attr_t attributes;
  ddi_dma_handle_t handle;
  REQUIRE_EQ(ddi_dma_alloc_handle(leaf, &attributes, DMA_SLEEP, nullptr, &handle), DEV_OK);
  static as space;
  static proc_t owner;
  static page* locked[1];
  owner.p_as = &space;
  // The expected address space and page list are null unless the buffer is a process's own memory
  // with a shadow list. Remapping cancels both, and page I/O that is not remapped is described by
  // its pages instead.
  const struct {
    BufFlags flags;
    proc_t* process;
    ddi_dma_atyp_t type;
    as* space;
    page** pages;
  } rows[] = {
      {BufFlags::none, nullptr, DMA_OTYP_VADDR, nullptr, nullptr},
      {BufFlags::physical, &p0, DMA_OTYP_VADDR, nullptr, nullptr},
      {BufFlags::physical | BufFlags::shadow, &owner, DMA_OTYP_VADDR, &space, locked},
      {BufFlags::physical | BufFlags::shadow | BufFlags::remapped, &owner, DMA_OTYP_VADDR, nullptr, nullptr},
      {BufFlags::page_io | BufFlags::remapped, nullptr, DMA_OTYP_VADDR, nullptr, nullptr},
      {BufFlags::page_io, nullptr, DMA_OTYP_PAGES},
  };
  for (const auto& row : rows) {
    buf_t buffer{.b_flags = row.flags, .b_bcount = 700, .b_un = {reinterpret_cast<caddr_t>(0x12345)}};
    buffer.b_proc = row.process;
    // Set in every row, also where the flags do not mention it, to show that the flags decide
    // whether the list is used.
    buffer.b_shadow = locked;
    CHECK_EQ(ddi_dma_buf_bind_handle(handle, &buffer, DmaFlags::to_device, DMA_SLEEP, nullptr, nullptr, nullptr),
             DEV_OK);
    const ddi_dma_obj_t& object = lab.request.dmar_object;
    CHECK(object.dmao_size == 700 && object.dmao_type == row.type);
    if (row.type == DMA_OTYP_PAGES) {
      // The offset is the part of the address within its page: 0x12345 gives 0x345.
      CHECK_EQ(object.dmao_obj.pp_obj.pp_offset, 0x345);
    } else {
      CHECK(object.dmao_obj.virt_obj.v_as == row.space && object.dmao_obj.virt_obj.v_priv == row.pages);
    }
  }
  ddi_dma_free_handle(&handle);

  char memory[8];
  // Nothing to map is reported as such, not as a mapping of length zero.
  CHECK_EQ(ddi_dma_addr_setup(leaf, nullptr, memory, 0, DmaFlags::none, DMA_SLEEP, nullptr, nullptr, &handle),
           DMA_NO_MAPPING);
  REQUIRE_EQ(ddi_dma_addr_setup(leaf, nullptr, memory, 8, DmaFlags::none, DMA_SLEEP, nullptr, nullptr, &handle),
             DEV_OK);
  CHECK(lab.request.dmar_object.dmao_obj.virt_obj.v_addr == memory && lab.limits.dlim_addr_hi == UINT32_MAX);
  // The mapping is not a partial one, so it has no windows to ask about.
  CHECK_EQ(ddi_dma_curwin(handle, nullptr, nullptr), DEV_FAILED);
  ddi_dma_free(handle);
}

TEST("the old controls reach the nexus with the pointers that it will use, and a fault is announced once") {
  Leaf leaf;
  char memory[8];
  ddi_dma_handle_t handle, next;
  REQUIRE_EQ(ddi_dma_addr_setup(leaf, nullptr, memory, 8, DmaFlags::none, DMA_SLEEP, nullptr, nullptr, &handle),
             DEV_OK);
  static int notices;
  // Marks the mapping as partial by hand, so that the calls about windows are let through.
  handle->dmai_rflags = DmaFlags::partial;
  handle->dmai_fault_notify = [](ddi_dma_handle_t) { notices++; };
  // Setting a fault that is already set is silent; clearing it is the second notice.
  for (int twice = 0; twice < 2; twice++) i_ddi_dma_set_fault(handle);
  CHECK(notices == 1 && ddi_check_dma_handle(handle) != 0);
  i_ddi_dma_clr_fault(handle);
  CHECK(notices == 2 && ddi_check_dma_handle(handle) == 0);

  // Tells whether a call succeeded, which control reached the nexus, and which of the three
  // pointers were not null. The call is an argument, so it has run by the time `lab` is read here.
  const auto asked = [](int result, DmaControl control, const bool(&pointers)[3]) {
    return result == DEV_OK && lab.control == control && memcmp(lab.control_pointers, pointers, sizeof pointers) == 0;
  };
  off_t offset;
  size_t length;
  caddr_t addr;
  ddi_dma_cookie_t cookie;
  CHECK(asked(ddi_dma_htoc(handle, 0, &cookie), DDI_DMA_HTOC, {true, false, true}));
  CHECK(asked(ddi_dma_kvaddrp(handle, 0, 8, &addr), DDI_DMA_KVADDR, {true, true, true}));
  CHECK(asked(ddi_dma_curwin(handle, &offset, &length), DDI_DMA_REPWIN, {true, true, false}));
  // The window to start from is null, yet the first pointer that arrives is not: the nexus does
  // not simply get the caller's null in that place.
  CHECK(asked(ddi_dma_nextwin(handle, nullptr, &next), DDI_DMA_NEXTWIN, {true, false, true}));
  CHECK(asked(ddi_dma_nextseg(handle, nullptr, &next), DDI_DMA_NEXTSEG, {true, true, true}));
  CHECK(asked(ddi_dma_set_sbus64(handle, 0), DDI_DMA_SET_SBUS64, {false, true, false}));
  CHECK(asked(ddi_dma_movwin(handle, &offset, &length, &cookie), DDI_DMA_MOVWIN, {true, true, true}));
  CHECK(asked(ddi_dma_coff(handle, &cookie, &offset), DDI_DMA_COFF, {true, false, true}));
  off_t segment_length;
  CHECK(asked(ddi_dma_segtocookie(handle, &offset, &segment_length, &cookie), DDI_DMA_SEGTOC, {true, true, true}));

  // The windows and cookies that the nexus left in the handle are handed out in turn.
  uint32_t windows = 0;
  handle->dmai_nwin = 3;
  CHECK(ddi_dma_numwin(handle, &windows) == DEV_OK && windows == 3);
  ddi_dma_cookie_t cookies[] = {{.dmac_laddress = 0x1000, .dmac_size = 8}, {.dmac_laddress = 0x3000, .dmac_size = 4}};
  // The handle refers to the local array, and each call for the next cookie moves it on by one, so
  // there must be no more calls than entries.
  handle->dmai_cookie = cookies;
  for (const auto& expected : cookies) {
    ddi_dma_nextcookie(handle, &cookie);
    CHECK(cookie.dmac_laddress == expected.dmac_laddress && cookie.dmac_size == expected.dmac_size);
  }
  // Without the partial flag the count is refused, although dmai_nwin is still 3, and the caller's
  // variable keeps its value.
  handle->dmai_rflags = DmaFlags::none;
  windows = 0;
  CHECK(ddi_dma_numwin(handle, &windows) == DEV_FAILED && windows == 0, "a whole mapping has no windows");
  // The empty list stands for three false values: freeing passes no pointers.
  CHECK(asked(ddi_dma_free(handle), DDI_DMA_FREE, {}));

  // The oldest setup calls pass the request on as it is, with the standard limits if none are given.
  ddi_dma_lim_t narrow{.dlim_addr_hi = 0xffffff};
  ddi_dma_req request{.dmar_limits = &narrow, .dmar_object = {.dmao_size = 8}};
  REQUIRE_EQ(ddi_dma_setup(leaf, &request, &handle), DEV_OK);
  CHECK(lab.request.dmar_object.dmao_size == 8 && lab.limits.dlim_addr_hi == 0xffffff);
  ddi_dma_free(handle);
  buf_t buffer{.b_bcount = 6, .b_un = {memory}};
  REQUIRE_EQ(ddi_dma_buf_setup(leaf, &buffer, DmaFlags::none, DMA_SLEEP, nullptr, nullptr, &handle), DEV_OK);
  CHECK(lab.request.dmar_object.dmao_size == 6 && lab.request.dmar_object.dmao_obj.virt_obj.v_addr == memory);
  CHECK_EQ(lab.limits.dlim_addr_hi, UINT32_MAX);
  ddi_dma_free(handle);
}

TEST("memory for DMA is aligned, and a failed request is called back after a free") {
  Leaf leaf;
  const ddi_dma_attr_t attributes{.dma_attr_align = 1024, .dma_attr_minxfer = 16};
  ddi_dma_handle_t handle;
  REQUIRE_EQ(ddi_dma_alloc_handle(leaf, &attributes, DMA_SLEEP, nullptr, &handle), DEV_OK);
  caddr_t addr;
  size_t length;
  ddi_acc_handle_t memory, refused;
  REQUIRE_EQ(ddi_dma_mem_alloc(handle, 100, &BIG, DmaFlags::streaming, DMA_SLEEP, nullptr, &addr, &length, &memory),
             DEV_OK);
  // 100 bytes are rounded up to a multiple of the least transfer: 7 * 16 = 112.
  CHECK(is_aligned(addr, 1024) && length == 112);
  ddi_dma_attr_t kept;
  CHECK(ddi_dma_get_attr(handle, &kept) == DEV_OK && kept.dma_attr_align == 1024 && kept.dma_attr_minxfer == 16);
  CHECK_EQ(ddi_dma_get_attr(handle, nullptr), DEV_FAILED);

  // The old calls for memory take limits instead of attributes, and the standard ones if none are given.
  caddr_t old_style;
  size_t real_length = 0;
  REQUIRE_EQ(ddi_mem_alloc(leaf, nullptr, 100, true, &old_style, &real_length), DEV_OK);
  CHECK_GE(real_length, 100);
  memset(old_style, 0x5a, real_length);
  ddi_mem_free(old_style);
  REQUIRE_EQ(ddi_iopb_alloc(leaf, nullptr, 50, &old_style), DEV_OK);
  memset(old_style, 0x5a, 50);
  ddi_iopb_free(old_style);
  memset(addr, 0xee, length);

  static int retries;
  // Returns a value other than zero, which by the DDI's convention means that the callback is done
  // and need not be called again.
  const auto retry = [](void*) { return ++retries; };
  // Asks for 2 GiB, which cannot be had. The handle must come back null, and the callback must not
  // run from within the failing call.
  CHECK_EQ(ddi_dma_mem_alloc(handle, 1u << 31, &BIG, DmaFlags::consistent, retry, nullptr, &addr, &length, &refused),
           DEV_FAILED);
  CHECK(refused == nullptr && retries == 0);
  // This free is what sets off the callback. It may come later, so the count is polled before the
  // DMA handle is freed.
  ddi_dma_mem_free(&memory);
  while (read_once(retries) == 0) delay(1);
  ddi_dma_free_handle(&handle);
}

TEST("merged attributes are the stricter of each pair") {
  // The values differ in which side is stricter. Some addresses exceed 32 bits, so a comparison of
  // their low halves alone would choose wrongly: 1 << 32 would seem less than 1, and 1 << 40 less
  // than 99.
  ddi_dma_attr_t merged{0, 1, uint64_t{1} << 40, 9, 4, 0x3c, 4, 7, 5, -1, 1, 0};
  const ddi_dma_attr_t other{0, uint64_t{1} << 32, 99, 10, 8, 0x0f, 16, 6, 6, 17, 512, 0};
  ddi_dma_attr_merge(&merged, &other);
  CHECK(merged.dma_attr_addr_lo == other.dma_attr_addr_lo && merged.dma_attr_addr_hi == 99);
  // A larger alignment is stricter but a smaller count is, and the burst sizes are those that both
  // allow: 0x3c & 0x0f = 0x0c.
  CHECK(merged.dma_attr_count_max == 9 && merged.dma_attr_align == 8 && merged.dma_attr_burstsizes == 0x0c);
  CHECK(merged.dma_attr_minxfer == 16 && merged.dma_attr_maxxfer == 6 && merged.dma_attr_seg == 5);
  // A list length of -1 gives way to 17, so it counts as no limit and not as the smaller number.
  CHECK(merged.dma_attr_sgllen == 17 && merged.dma_attr_granular == 512);

  ddi_dma_impl_t handle{.dmai_burstsizes = 0x00f00003, .dmai_rflags = DmaFlags::wide_bus};
  uint32_t alignment, least;
  CHECK(ddi_dma_devalign(&handle, &alignment, &least) == DEV_OK && alignment == 32);
}
