// The parts of the simulator and of the instruction fix-up that this processor's traps never lead to, called directly
// for the loading process.
#include <fs/syscalls.h>
#include <os/copy.h>
#include <sparc/fixup.h>
#include <sparc/fpu.h>
#include <vm/syscalls.h>

#include "support.h"

namespace {

constexpr uint32_t O0 = 8, O1 = 9;
// These are sums of the mmap protection bits: read is 1, write 2 and execute 4.
constexpr uint32_t READ = 1, READ_WRITE = 3, READ_EXECUTE = 5;

caddr_t map(uint32_t prot, MapFlags flags, int fd = -1) {
  return reinterpret_cast<caddr_t>(smmap32(nullptr, PAGESIZE, prot, flags | MapFlags::modern, fd, 0));
}

// Registers other than the program counter start at zero; a test fills in those that its
// instruction uses.
regs trapped_at(caddr_t pc) {
  regs frame{};
  frame.r_pc = reinterpret_cast<uintptr_t>(pc);
  return frame;
}

// Builds a SPARC load or store with %o1 as the data register and %o0 as the base. The second
// address register is left as %g0, so the address is exactly what %o0 holds. For example, op3 0x10
// with space 0x80 gives 0xd2821000.
constexpr uint32_t alternate(uint32_t op3, uint32_t asi) {
  return 3u << 30 | O1 << 25 | op3 << 19 | O0 << 14 | asi << 5;
}

}  // namespace

TEST("misaligned accesses through alternate address spaces") {
  constexpr uint32_t LDSHA = 0x1a, LDXA = 0x1b, LDA = 0x10, STA = 0x14, SWAPA = 0x1f;
  constexpr uint32_t LITTLE = 0x88, NO_FAULT = 0x82, UNMAPPED = 0x1001;
  // The value of %o1 before each row. Rows that fail or only store must leave it as it is.
  constexpr int64_t KEPT = 0x11223344;
  caddr_t page = map(READ_WRITE, MapFlags::priv | MapFlags::anon);
  // The odd offset misaligns accesses of 2, 4 and 8 bytes, and keeps the data clear of the
  // instruction at the start of the page.
  const auto data = reinterpret_cast<uintptr_t>(page) + 9;
  // The order of the rows matters. The loads at the top read the bytes copied out below, 00 80 02
  // and so on, and the first two of them taken as little-endian are 0x8000, or -32768. The
  // little-endian store then leaves 44 33 22 11, which the last row reads back as 0x44332211.
  const struct {
    const char* name;
    uint32_t instruction;
    uintptr_t address;
    Fixup result;
    int64_t value;
  } rows[] = {
      {"signed, little-endian", alternate(LDSHA, LITTLE), data, Fixup::done, -32768},
      {"64 bits", alternate(LDXA, 0x80), data, Fixup::done, 0x0080020304050607},
      {"no fault", alternate(LDA, NO_FAULT), UNMAPPED, Fixup::done, 0},
      {"fault", alternate(LDA, 0x81), UNMAPPED, Fixup::fault, KEPT},
      {"a kernel address", alternate(LDA, NO_FAULT), KERNELBASE + 1, Fixup::fault, KEPT},
      {"a privileged space", alternate(LDA, 0x20), data, Fixup::unhandled, KEPT},
      {"atomic", alternate(SWAPA, 0x80), data, Fixup::unhandled, KEPT},
      {"a store that must not fault", alternate(STA, NO_FAULT), data, Fixup::illegal, KEPT},
      {"little-endian store", alternate(STA, LITTLE), data, Fixup::done, KEPT},
      {"read back", alternate(LDA, 0x80), data, Fixup::done, 0x44332211},
  };
  REQUIRE_EQ(copyout("\0\x80\2\3\4\5\6\7", page + 9, 8), 0);
  for (const auto& row : rows) {
    regs frame = trapped_at(page);
    frame.r_o0 = row.address;
    frame.r_o1 = KEPT;
    // The fix-up fetches the instruction from user memory at the trapped pc, so it has to be there
    // and not only in the table.
    suword32(page, row.instruction);
    caddr_t address;
    CHECK_EQ(do_unaligned(&frame, &address), row.result, row.name);
    CHECK_EQ(frame.r_o1, row.value, row.name);
    CHECK(calc_memaddr(&frame, &address) == Fixup::misaligned && address == reinterpret_cast<caddr_t>(row.address),
          row.name);
  }
}

TEST("a reserved field is repaired at the second trap, in the process's own copy of the page only") {
  // An add of two registers does not use bits 5 to 12. SPOILED sets some of them and is otherwise
  // the same instruction.
  constexpr uint32_t ADD = 2u << 30 | O0 << 25 | O0 << 14 | O1, SPOILED = ADD | 0x55 << 5;
  caddr_t scratch = map(READ_WRITE, MapFlags::priv | MapFlags::anon);
  // Ten bytes take in the terminator of the path, which lies just after the instruction.
  copyout("/tmp/text", scratch + 4, 10);
  suword32(scratch, SPOILED);
  const int fd = open(UserPtr<const char>(scratch + 4), O_RDWR | O_CREAT, 0700);
  REQUIRE_EQ(write(fd, reinterpret_cast<uintptr_t>(scratch), 4) >> 32, 4);  // the count is the first result word
  // The two private mappings and the shared one show the same file page, so a repair that went to
  // the file or to another mapping would be seen.
  caddr_t text = map(READ_EXECUTE, MapFlags::priv, fd), other = map(READ_EXECUTE, MapFlags::priv, fd);
  caddr_t file = map(READ, MapFlags::shared, fd);

  caddr_t unused;
  regs frame = trapped_at(text);
  CHECK(simulate_unimp(&frame, &unused) == Fixup::retry && fetch_user_instr(text) == SPOILED);
  CHECK(simulate_unimp(&frame, &unused) == Fixup::retry && fetch_user_instr(text) == ADD);
  CHECK(fetch_user_instr(other) == SPOILED && fetch_user_instr(file) == SPOILED);
  CHECK_NE(suword32(text, 0), 0, "the text is still read-only");
  // The repaired word has no reserved bits left to clear, so a second trap there is illegal and
  // not another retry.
  CHECK(simulate_unimp(&frame, &unused) == Fixup::retry && simulate_unimp(&frame, &unused) == Fixup::illegal);

  frame = trapped_at(file);
  CHECK(simulate_unimp(&frame, &unused) == Fixup::retry && simulate_unimp(&frame, &unused) == Fixup::illegal);
  CHECK_EQ(fetch_user_instr(file), SPOILED);
}

TEST("the rounding controls that the unit lacks are honoured, and operations are counted") {
  // Divides the quad in doubles[0] and [1] by the one in doubles[2] and [3]. Register number 8
  // counts in single registers, so the result is in doubles[4] and [5].
  constexpr uint32_t DIVIDE_QUADS = 2u << 30 | 8 << 25 | OP3_FPOP1 << 19 | 0x4f << 5 | 4;
  constexpr uint64_t INTERVAL_MODE_UP = 1 << 27 | fp_positive << 25;
  // One third repeats the digit 5 without end, so the last digits show where each precision
  // rounds: upward rounding turns the final 5 into 6, and single precision ends in 556.
  constexpr struct {
    fp_precision_type precision;
    uint64_t gsr, high, low;
  } THIRDS[] = {
      {fp_extended, 0, 0x3ffd555555555555, 0x5555555555555555},
      {fp_extended, INTERVAL_MODE_UP, 0x3ffd555555555555, 0x5555555555555556},
      {fp_single, 0, 0x3ffd555556000000, 0},
      {fp_double, 0, 0x3ffd555555555555, 0x5000000000000000},
      {fp_precision_3, 0, 0x3ffd555555555555, 0x5556000000000000},
  };
  kfpu_t image{};
  uint64_t* doubles = image.fpu_fr.doubles;
  // As quads these are 1 and 3.
  doubles[0] = 0x3fff000000000000;
  doubles[2] = 0x4000800000000000;
  fp_simd_type fs{};
  fp_use_image(&fs, &image);
  for (const auto& row : THIRDS) {
    fsr_type fsr{};
    fsr.fields.rnp = row.precision;
    CHECK_EQ(_fp_fpu_simulator(&fs, {DIVIDE_QUADS}, &fsr, row.gsr), ftt_none);
    CHECK_EQ(doubles[4], row.high);
    CHECK_EQ(doubles[5], row.low);
  }
  uint64_t count;
  // An exact count assumes that no quad division was simulated before this test.
  CHECK(kstat_read_named("kplt", 0, "fpu_info", "fpu_sim_fdivq", &count) == 0 && count == count_of(THIRDS));
}

TEST("undefined encodings are simulated only when allowed, and an access that cannot be made is not passed over") {
  // Both operand fields are 0, so the number in doubles[0] is multiplied by itself: 3 * 3 gives 9,
  // which is 0x4022000000000000.
  constexpr uint32_t WIDENING_MULTIPLY_OF_DOUBLES = 2u << 30 | 8 << 25 | OP3_FPOP1 << 19 | 0x6a << 5;
  kfpu_t image{};
  image.fpu_fr.doubles[0] = 0x4008000000000000;  // 3
  fp_simd_type fs{};
  fp_use_image(&fs, &image);
  fsr_type fsr{};
  CHECK_EQ(_fp_fpu_simulator(&fs, {WIDENING_MULTIPLY_OF_DOUBLES}, &fsr, 0), ftt_unimplemented);
  // Zero allows the undefined encodings to be simulated. The setting is global, so it goes back to
  // 1 at once.
  fp_notp = 0;
  CHECK_EQ(_fp_fpu_simulator(&fs, {WIDENING_MULTIPLY_OF_DOUBLES}, &fsr, 0), ftt_none);
  fp_notp = 1;
  CHECK_EQ(image.fpu_fr.doubles[4], 0x4022000000000000);

  constexpr uint32_t PRIVILEGED_LOAD = alternate(OP3_LDF | OP3_ALTERNATE, 0x20);
  caddr_t page = map(READ_WRITE, MapFlags::priv | MapFlags::anon);
  suword32(page, PRIVILEGED_LOAD);
  regs frame = trapped_at(page);
  // The pc must still point at the load; had it moved on, the instruction would be skipped without
  // having been done.
  CHECK(_fp_iu_simulator(&fs, {PRIVILEGED_LOAD}, &frame, nullptr, &image) == ftt_unimplemented &&
        pc_of(&frame) == page);
}
