// Runs the floating-point operations of /tests/vectors, which tests/host/foundation/arithmetic.py makes.
#include <user/lib/memory.h>

#include "support.h"

namespace {

// The operands are in %f0 and %f4, and the result goes to %f8.
struct alignas(8) Vector {
  uint32_t first[4];
  uint32_t second[4];
  uint32_t result[4];  // as it is stored, with UNTOUCHED wherever nothing is
  uint32_t instruction;
  uint32_t fsr_before;
  uint32_t fsr_after;
  int32_t signal_code;
};

constexpr uint64_t UNTOUCHED = 0x5a5a5a5a5a5a5a5a;
constexpr uint32_t FSR_CHECKED = 0xcf800fff;

// A function for each instruction, made when it is first wanted. Vectors come grouped by instruction.
const uint32_t* function_for(uint32_t instruction) {
  constexpr uint32_t RETURN = 0x81c3e008, NOTHING = 0x01000000;
  static uint32_t* last = reinterpret_cast<uint32_t*>(
      mmap(nullptr, 4096, Prot::read | Prot::write | Prot::exec, MapFlags::priv | MapFlags::anon));
  if (*last == instruction) return last;
  last += 4;
  last[0] = instruction;
  last[1] = RETURN;
  last[2] = NOTHING;
  asm volatile("flush %0; flush %0 + 8" : : "r"(last) : "memory");
  return last;
}

bool passes(const Vector& v) {
  alignas(8) uint32_t result[4];
  uint32_t fsr;
  caught.code = 0;
  asm volatile(
      "ldd [%1], %%f0; ldd [%1 + 8], %%f2; ldd [%1 + 16], %%f4; ldd [%1 + 24], %%f6\n\t"
      "ldd %2, %%f8; ldd %2, %%f10; ld %3, %%fsr\n\t"
      "call %4; nop\n\t"
      "st %%fsr, %0; std %%f8, [%5]; std %%f10, [%5 + 8]"
      : "=m"(fsr)
      : "r"(&v), "m"(UNTOUCHED), "m"(v.fsr_before), "r"(function_for(v.instruction)), "r"(result)
      : "o7", "memory");
  if (memcmp(result, v.result, sizeof result) == 0 && (fsr & FSR_CHECKED) == v.fsr_after &&
      caught.code == v.signal_code) {
    return true;
  }
  test_note("instruction %08x, fsr %08x", v.instruction, v.fsr_before);
  for (const uint32_t* words : {v.first, v.second, v.result, static_cast<const uint32_t*>(result)}) {
    test_note("  %08x %08x %08x %08x", words[0], words[1], words[2], words[3]);
  }
  test_note("  fsr %08x, not %08x; code %d, not %d", fsr, v.fsr_after, caught.code, v.signal_code);
  return false;
}

}  // namespace

TEST("results, exceptions and traps match the reference") {
  static Vector batch[256];
  const int fd = open("/tests/vectors", O_RDONLY);
  catch_and_step_over();
  int count = 0, failures = 0;
  for (ssize_t size; failures < 5 && (size = read(fd, batch, sizeof batch)) > 0;) {
    for (size_t i = 0; i < size / sizeof(Vector) && failures < 5; i++, count++) failures += !passes(batch[i]);
  }
  test_note("%d vectors", count);
  CHECK(failures == 0 && count != 0);
}
