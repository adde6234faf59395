// The relocations that 32-bit SPARC code and data use.
#include "loader.h"

namespace {

// Each supported relocation type is a row of RULES, and relocate is driven by the row it finds: it
// computes the value, has fits test it against the width of the field, and has store_field merge
// it into the bytes already there. Nothing is written unless every check has passed.
enum class Fit : uint8_t { truncated, is_signed, is_unsigned };

// How one type of relocation computes its value, and where that goes: in the low `bits` of `size` bytes.
struct Rule {
  uint8_t type;
  uint8_t size;
  // Must be from 1 to 32, and below 32 for is_unsigned, because fits shifts by the full count.
  uint8_t bits;
  uint8_t shift = 0;
  bool relative = false;
  Fit fit = Fit::truncated;
  bool aligned = true;
};

constexpr uint8_t R_SPARC_NONE = 0;

// HI22 and LO10 split an address between two instructions: 0xf0123456 gives 0x3c048d and 0x56, and
// 0x3c048d << 10 plus 0x56 is the address again.
constexpr Rule RULES[] = {
    {.type = 1, .size = 1, .bits = 8, .fit = Fit::is_unsigned},                               // R_SPARC_8
    {.type = 2, .size = 2, .bits = 16, .fit = Fit::is_unsigned},                              // R_SPARC_16
    {.type = 3, .size = 4, .bits = 32},                                                       // R_SPARC_32
    {.type = 6, .size = 4, .bits = 32, .relative = true},                                     // R_SPARC_DISP32
    {.type = 7, .size = 4, .bits = 30, .shift = 2, .relative = true},                         // R_SPARC_WDISP30
    {.type = 8, .size = 4, .bits = 22, .shift = 2, .relative = true, .fit = Fit::is_signed},  // R_SPARC_WDISP22
    {.type = 9, .size = 4, .bits = 22, .shift = 10},                                          // R_SPARC_HI22
    {.type = 10, .size = 4, .bits = 22, .fit = Fit::is_unsigned},                             // R_SPARC_22
    {.type = 11, .size = 4, .bits = 13, .fit = Fit::is_signed},                               // R_SPARC_13
    {.type = 12, .size = 4, .bits = 10},                                                      // R_SPARC_LO10
    {.type = 18, .size = 4, .bits = 30, .shift = 2, .relative = true},                        // R_SPARC_WPLT30
    {.type = 23, .size = 4, .bits = 32, .aligned = false},                                    // R_SPARC_UA32
};

const Rule* rule_for(uint8_t type) {
  for (const Rule& rule : RULES) {
    if (rule.type == type) return &rule;
  }
  return nullptr;
}

bool fits(const Rule& rule, int32_t value) {
  switch (rule.fit) {
    // The bits above the field must all repeat its sign bit. With 13 bits, -4096 to 4095 pass, and
    // 4096 fails because 4096 >> 12 is 1 while 4096 >> 31 is 0.
    case Fit::is_signed: return value >> (rule.bits - 1) == value >> 31;
    case Fit::is_unsigned: return value >> rule.bits == 0;
    case Fit::truncated: break;
  }
  return true;
}

// Byte by byte, most significant first.
void store_field(char* place, const Rule& rule, uint32_t value) {
  uint32_t mask = UINT32_MAX >> (32 - rule.bits);
  // The mask moves along with the value, so bits outside the field survive: storing 0xabc in 13
  // bits of 0x82106000 gives 0x82106abc.
  for (size_t i = rule.size; i-- != 0; value >>= 8, mask >>= 8) place[i] = char((place[i] & ~mask) | (value & mask));
}

}  // namespace

Relocation relocate(std::span<char> section, const Elf32_Rela& entry, uintptr_t symbol_value) {
  if (entry.type() == R_SPARC_NONE) return Relocation::done;
  const Rule* rule = rule_for(entry.type());
  if (rule == nullptr) return Relocation::unknown_type;
  if (entry.r_offset > section.size() || rule->size > section.size() - entry.r_offset) return Relocation::bad_place;
  char* place = &section[entry.r_offset];
  if (rule->aligned && !is_aligned(place, rule->size)) return Relocation::bad_place;

  const uintptr_t origin = rule->relative ? reinterpret_cast<uintptr_t>(place) : 0;
  // The sum may wrap, and the signed shift then keeps a backward distance negative: from 0x1000 to
  // 0xf00 with a shift of 2 is -64.
  const int32_t value = int32_t(symbol_value + entry.r_addend - origin) >> rule->shift;
  if (!fits(*rule, value)) return Relocation::overflow;
  store_field(place, *rule, value);
  return Relocation::done;
}
