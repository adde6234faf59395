// Instructions that the processor refuses, and that a program can run all the same.
#include <abi/trap.h>

#include "support.h"

namespace {

// Runs instructions that the kernel has to complete for the processor, and checks the registers,
// memory or signals they leave. Many are given as raw words built at compile time, so the helpers
// take their fields as template parameters. Signals are recorded by the handler from
// catch_and_step_over and collected by take_caught, which a test calls after each expected fault
// so that the next one starts clean.
constexpr uint32_t O0 = 8, O1 = 9, L0 = 16;
constexpr uint32_t FITOQ = 0xcc, FMOVD = 0x02, FCMPQ = 0x53;

struct alignas(8) Quad {
  uint32_t word[4];
};

// Sets condition code `cc` by comparing two integers as quads.
template <uint32_t cc>
void compare_as_quads(int a, int b) {
  // Converts `a` into the quad at %f4 and `b` into the one at %f8, then compares them. The
  // destination field of the compare holds the number of the condition code.
  asm volatile("ld %0, %%f0; ld %1, %%f1; .word %2, %3, %4"
               :
               : "m"(a), "m"(b), "n"(fpop(FITOQ, 4, 0, 0)), "n"(fpop(FITOQ, 8, 0, 1)),
                 "n"(arithmetic(0x35, cc, 4, FCMPQ << 5 | 8)));
}

// Which of the delay slot (1), the next instruction (2) and the target (4) a branch on fcc3 lets run.
template <uint32_t condition, bool annul>
int path_of_branch() {
  int path = 0;
  // The displacement of 3 words leads to the last `or`. A taken branch gives 1 + 4 = 5, an untaken
  // one 7, an untaken one that annuls 6, and an unconditional one that annuls 4.
  asm volatile(".word %1; or %0, 1, %0; or %0, 2, %0; or %0, 4, %0"
               : "+r"(path)
               : "n"(annul << 29 | condition << 25 | 5 << 22 | 3 << 20 | 3));
  return path;
}

// What a move of the form `instruction` from %f1 leaves in %f0: whether it happened. `value` is in %o0, and in icc.
template <uint32_t instruction>
bool moves(int value) {
  // Pinned to %o0, because a move on a register's value has that register's number fixed in its
  // instruction word.
  register int tested asm("o0") = value;
  int before = 0, after = 1;
  asm volatile("ld %1, %%f0; ld %0, %%f1; tst %2; .word %3; st %%f0, %0"
               : "+m"(after)
               : "m"(before), "r"(tested), "n"(instruction)
               : "cc");
  return after == 1;
}

constexpr uint32_t move_on_codes(uint32_t codes, uint32_t condition) {
  return arithmetic(0x35, 0, condition, codes << 11 | 1 << 5 | 1);
}
constexpr uint32_t move_on_register(uint32_t condition) {
  return arithmetic(0x35, 0, O0, condition << 10 | 5 << 5 | 1);
}

template <uint32_t op3>
void quad_access(const void* address) {
  register const void* base asm("o0") = address;
  asm volatile(".word %1" : : "r"(base), "n"(memory(op3, 1, O0)) : "memory");  // %f32
}

// Sums a series, with loads, branches and conversions between its operations.
[[gnu::noipa]] double series(int terms) {
  // Volatile, so that the sum is really computed at run time and not folded into the constant it
  // is compared with.
  volatile float step = 0.1f;
  double sum = 0;
  for (int n = 1; n <= terms; n++) sum += sum < 3.0 ? step / double(n) : -float(n) * step;
  return sum;
}

}  // namespace

TEST("a new process starts with a clear FSR and with NaNs in its registers") {
  uint64_t bits;
  // All ones is a NaN, whether the pair is read as one double or as two floats.
  asm volatile("std %%f30, %0" : "=m"(bits));
  CHECK(bits == ~uint64_t{0} && (get_fsr() & 0xcf800fff) == 0);
}

TEST("ordinary arithmetic gives what the compiler works out") {
  constexpr double EXPECTED = [] {
    double sum = 0;
    for (int n = 1; n <= 500; n++) sum += sum < 3.0 ? 0.1f / double(n) : -float(n) * 0.1f;
    return sum;
  }();
  CHECK(series(500) == EXPECTED);
}

TEST("an enabled exception signals with the pc past the instruction and the destination intact") {
  catch_and_step_over();
  float value = 1, zero = 0;
  uintptr_t instruction;
  set_fsr(FSR_DIVISION << FSR_TRAP_SHIFT);
  // The label lets the test know the address of the division, which the signal must report while
  // the pc is already 4 bytes further.
  asm volatile("set 1f, %1\n1: fdivs %0, %2, %0" : "+f"(value), "=r"(instruction) : "f"(zero));
  // Only the current exception bit may be set: an exception that traps is not added to the accrued
  // ones.
  CHECK((get_fsr() & 0x3ff) == FSR_DIVISION && value == 1);
  set_fsr(0);
  CHECK(take_caught() == SIGFPE && caught.code == FPE_FLTDIV && caught.address == instruction &&
        caught.pc == instruction + 4);

  // The processor overwrites a double operand as it traps; the signal must come all the same.
  double huge = 1e300;
  set_fsr((FSR_OVERFLOW | FSR_INEXACT) << FSR_TRAP_SHIFT);
  asm volatile("fmuld %0, %0, %0" : "+e"(huge));
  // The product is inexact as well, and both traps are enabled, but only the overflow is to be
  // reported.
  CHECK_EQ(get_fsr() & 0x3ff, FSR_OVERFLOW);
  set_fsr(0);
  CHECK(take_caught() == SIGFPE && caught.code == FPE_FLTOVF);

  // Unlike an arithmetic exception, an unknown operation is reported with the pc still on it.
  asm volatile("set 1f, %0\n1: .word %1" : "=r"(instruction) : "n"(fpop(0x3d, 0, 0, 0)));
  CHECK(take_caught() == SIGILL && caught.pc == instruction, "no such operation");
}

TEST("branches and moves go by the condition code that they name") {
  constexpr uint32_t LESS = 4, GREATER = 6, ALWAYS = 8, EQUAL = 9;
  // Codes 0, 3 and 2 are left at equal, less and greater, so an instruction that looks at the
  // wrong one gives a different result.
  compare_as_quads<0>(1, 1);
  compare_as_quads<3>(1, 2);
  compare_as_quads<2>(2, 1);
  CHECK_EQ((path_of_branch<LESS, false>()), 5);
  CHECK_EQ((path_of_branch<LESS, true>()), 5);
  CHECK_EQ((path_of_branch<EQUAL, false>()), 7);
  CHECK_EQ((path_of_branch<EQUAL, true>()), 6);
  CHECK_EQ((path_of_branch<ALWAYS, true>()), 4);

  CHECK(moves<move_on_codes(0, EQUAL)>(0) && moves<move_on_codes(2, GREATER)>(0) &&
        !moves<move_on_codes(3, GREATER)>(0));
  constexpr uint32_t ICC = 4, ZERO = 1, NEGATIVE = 6;
  CHECK(moves<move_on_codes(ICC, ZERO)>(0) && moves<move_on_codes(ICC, NEGATIVE)>(-1) &&
        !moves<move_on_codes(ICC, ZERO)>(1));
  CHECK(moves<move_on_register(1)>(0) && !moves<move_on_register(5)>(0) && moves<move_on_register(6)>(7));

  int moved, kept;
  // The first move goes by code 3, which says less, and extends the 11-bit constant 0x7ff to -1.
  // The second goes by code 2, which says greater, and must leave the zero.
  asm volatile("clr %%l0; .word %2; mov %%l0, %0; clr %%l0; .word %3; mov %%l0, %1"
               : "=&r"(moved), "=&r"(kept)
               : "n"(arithmetic(0x2c, L0, LESS, 1 << 13 | 3 << 11 | 0x7ff)),
                 "n"(arithmetic(0x2c, L0, LESS, 1 << 13 | 2 << 11 | 1))
               : "l0");
  CHECK(moved == -1 && kept == 0);
}

TEST("quads are loaded and stored, in registers that the processor does not have") {
  constexpr uint32_t LOAD = 0x22, STORE = 0x26;
  catch_and_step_over();
  const uint32_t source[] = {0, 1, 2, 3, 4};
  Quad copy{};
  quad_access<LOAD>(source + 1);
  in_child([&] {
    quad_access<STORE>(&copy);
    CHECK_EQ(memcmp(&copy, source + 1, sizeof copy), 0, "a child has them too");
  });
  // Register number 3 means %f34, the second half of the quad loaded at %f32, so words 3 and 4 of
  // the source arrive in %f0 and %f1.
  asm volatile(".word %1; std %%f0, %0" : "=m"(copy) : "n"(fpop(FMOVD, 0, 0, 3)));
  CHECK(copy.word[0] == 3 && copy.word[1] == 4 && take_caught() == 0);

  quad_access<LOAD>(reinterpret_cast<const char*>(source) + 2);
  CHECK_EQ(take_caught(), SIGBUS);
  quad_access<STORE>(reinterpret_cast<void*>(0xf0004000));
  CHECK(take_caught() == SIGSEGV && caught.address == 0xf0004000);
}

TEST("POPC counts the ones of a register, or of a constant taken as 64 bits") {
  register uint32_t first asm("o0") = 0xf0f00001, second asm("o1");
  // In the first, 0xf0f00001 has 4 + 4 + 1 = 9 ones. In the second, 0x3fff is the immediate flag
  // and a 13-bit -1, which has 64 ones when extended.
  asm volatile(".word %2, %3"
               : "+r"(first), "=r"(second)
               : "n"(arithmetic(0x2e, O0, 0, O0)), "n"(arithmetic(0x2e, O1, 0, 0x3fff)));
  CHECK(first == 9 && second == 64);
}

TEST("a misaligned access is a bus error until the process asks to have them completed") {
  in_child([] {
    catch_and_step_over();
    alignas(8) uint8_t bytes[16] = {0, 0x81, 2, 3, 4, 5, 6, 7, 8};
    uint8_t* odd = bytes + 1;
    uint32_t word, half, high, low;
    asm volatile("ld [%1], %0" : "=r"(word) : "r"(odd));
    CHECK(take_caught() == SIGBUS && caught.address == reinterpret_cast<uintptr_t>(odd));

    // The request holds for the whole process, which is why this test runs in a child.
    asm volatile("ta %0" : : "n"(SOFT_TRAP_FIX_ALIGNMENT));
    asm volatile(
        "mov %4, %%l1; ld [%%l1], %%g1; mov %%g1, %0; ldsh [%%l1], %1; ldd [%%l1], %%l2; mov %%l2, %2; mov %%l3, %3"
        : "=&r"(word), "=&r"(half), "=&r"(high), "=&r"(low)
        : "r"(odd)
        : "g1", "l1", "l2", "l3", "memory");
    // The halfword 0x8102 has its top bit set, so the signed load fills the upper half with ones.
    CHECK(word == 0x81020304 && half == 0xffff8102 && high == word && low == 0x05060708);

    asm volatile("ldd [%0], %%f0; std %%f0, [%0 + 6]; sth %1, [%0]; st %1, [%0 + 2]"
                 :
                 : "r"(odd), "r"(0xa1b2c3d4)
                 : "memory");
    // The double lands at bytes 6 to 13, the low half of the register at 0 and 1, and the whole
    // word at 2 to 5.
    CHECK_EQ(memcmp(odd, "\xc3\xd4\xa1\xb2\xc3\xd4\x81\2\3\4\5\6\7\10", 14), 0);
    CHECK_EQ(take_caught(), 0);

    // Completing an access on the program's behalf must not give it the kernel's reach, even
    // though this address is misaligned too.
    asm volatile("ld [%1], %0" : "=r"(word) : "r"(0xf0004001));
    CHECK_EQ(take_caught(), SIGSEGV, "a kernel address");
    asm volatile("swap [%1], %0" : "+r"(word) : "r"(odd) : "memory");
    CHECK_EQ(take_caught(), SIGBUS, "an atomic access cannot be made in pieces");
  });
}
