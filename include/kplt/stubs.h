// Stubs: functions of a loadable module that the kernel can call whether or not the module is loaded.
//
//   asm(STUB_TABLE(sys, doorfs)
//       STUB(door_exit, nomod_zero, STUB_WEAK)
//       STUB(door_upcall, nomod_einval, STUB_LOADS)
//       STUB_TABLE_END);
//
// defines door_exit and door_upcall, and the table `doorfs_modinfo`. A stub holds the module around the call, passing
// on up to twelve words of arguments and two of result. When the module is not to be had it calls the error function,
// with the same arguments; with 0 for one, that is a panic.
#pragma once

// The values of StubFlags (<modules/stubs.h>), as the assembler needs them.
#define STUB_LOADS "0"
#define STUB_WEAK "1"

// clang-format off
#define STUB_TABLE(directory, name) \
  ".pushsection .rodata\n"          \
  "7: .asciz \"" #directory "/" #name "\"\n" \
  ".popsection\n"                   \
  ".pushsection .data\n"            \
  ".align 4\n"                      \
  ".global " #name "_modinfo\n"     \
  ".type " #name "_modinfo, #object\n" \
  ".size " #name "_modinfo, 8\n"    \
  #name "_modinfo:\n"               \
  "8: .word 7b, 0\n"

#define STUB(function, error_function, flags) \
  "9: .word mod_hold_stub, 8b, " #function ", " #error_function ", " flags "\n" \
  ".pushsection .text\n"                      \
  ".align 4\n"                                \
  ".global " #function "\n"                   \
  ".type " #function ", #function\n"          \
  #function ":\n"                             \
  "  sethi %hi(9b), %g1\n"                    \
  "  b stub_call\n"                           \
  "   or %g1, %lo(9b), %g1\n"                 \
  ".size " #function ", . - " #function "\n"  \
  ".popsection\n"

#define STUB_TABLE_END \
  ".word 0\n"          \
  ".popsection\n"
// clang-format on
