// What the files of the object loader ask of each other.
#pragma once

#include <kplt/kobj.h>

#include <span>

// ---- symbols.cc

// Gives the module a table of the symbols that lie in its own memory, and enters that in ksyms_arena.
void publish_symbols(module* object, std::span<const Elf32_Sym> symbols, const char* strings);
void withdraw_symbols(module* object);

// ---- relocate.cc

enum class Relocation { done, unknown_type, bad_place, overflow };

// Applies one relocation to a section that has been loaded.
Relocation relocate(std::span<char> section, const Elf32_Rela& entry, uintptr_t symbol_value);
