// The 32-bit ELF format: programs, core files, modules and symbol tables.
#pragma once

#include <abi/types.h>

using Elf32_Addr = uint32_t;
using Elf32_Off = uint32_t;
using Elf32_Half = uint16_t;
using Elf32_Word = uint32_t;
using Elf32_Sword = int32_t;

// e_ident
constexpr int EI_CLASS = 4, EI_DATA = 5, EI_VERSION = 6, EI_NIDENT = 16;
// An octal escape takes at most three digits, so the E stays a letter of its own. The array has
// five bytes with its NUL, and a file has only the first four: compare SELFMAG bytes, not sizeof.
constexpr char ELFMAG[] = "\177ELF";
constexpr size_t SELFMAG = 4;
constexpr uint8_t ELFCLASS32 = 1, ELFDATA2MSB = 2, EV_CURRENT = 1;

constexpr Elf32_Half ET_REL = 1, ET_EXEC = 2, ET_DYN = 3, ET_CORE = 4;
constexpr Elf32_Half EM_SPARC = 2, EM_SPARC32PLUS = 18, EM_SPARCV9 = 43;
constexpr Elf32_Word EF_SPARC_32PLUS = 0x100, EF_SPARC_EXT_MASK = 0xffff00;

struct Elf32_Ehdr {
  uint8_t e_ident[EI_NIDENT];
  Elf32_Half e_type;
  Elf32_Half e_machine;
  Elf32_Word e_version;
  Elf32_Addr e_entry;
  Elf32_Off e_phoff;
  Elf32_Off e_shoff;
  Elf32_Word e_flags;
  Elf32_Half e_ehsize;
  Elf32_Half e_phentsize;
  Elf32_Half e_phnum;
  Elf32_Half e_shentsize;
  Elf32_Half e_shnum;
  Elf32_Half e_shstrndx;
};
// 16 bytes of e_ident, five words and eight halves make 52 with no padding, so the struct can lie
// directly over the bytes of a file whose byte order is the machine's.
static_assert(sizeof(Elf32_Ehdr) == 52);

constexpr Elf32_Word PT_NULL = 0, PT_LOAD = 1, PT_DYNAMIC = 2, PT_INTERP = 3, PT_NOTE = 4, PT_PHDR = 6;
constexpr Elf32_Word PF_X = 1, PF_W = 2, PF_R = 4;

struct Elf32_Phdr {
  Elf32_Word p_type;
  Elf32_Off p_offset;
  Elf32_Addr p_vaddr;
  Elf32_Addr p_paddr;
  Elf32_Word p_filesz;
  // May exceed p_filesz: the bytes beyond those in the file start as zeros.
  Elf32_Word p_memsz;
  Elf32_Word p_flags;
  Elf32_Word p_align;
};
static_assert(sizeof(Elf32_Phdr) == 32);

constexpr Elf32_Word SHT_NULL = 0, SHT_PROGBITS = 1, SHT_SYMTAB = 2, SHT_STRTAB = 3, SHT_RELA = 4, SHT_NOBITS = 8,
                     SHT_REL = 9;
constexpr Elf32_Word SHF_WRITE = 1, SHF_ALLOC = 2, SHF_EXECINSTR = 4;
// Values of st_shndx from SHN_LORESERVE up are markers and not indices, so test for them before
// looking up a section header.
constexpr Elf32_Half SHN_UNDEF = 0, SHN_LORESERVE = 0xff00, SHN_ABS = 0xfff1, SHN_COMMON = 0xfff2;

struct Elf32_Shdr {
  Elf32_Word sh_name;
  Elf32_Word sh_type;
  Elf32_Word sh_flags;
  Elf32_Addr sh_addr;
  Elf32_Off sh_offset;
  Elf32_Word sh_size;
  Elf32_Word sh_link;
  Elf32_Word sh_info;
  Elf32_Word sh_addralign;
  Elf32_Word sh_entsize;
};
static_assert(sizeof(Elf32_Shdr) == 40);

constexpr uint8_t STB_LOCAL = 0, STB_GLOBAL = 1, STB_WEAK = 2;
constexpr uint8_t STT_NOTYPE = 0, STT_OBJECT = 1, STT_FUNC = 2, STT_SECTION = 3, STT_FILE = 4;

struct Elf32_Sym {
  Elf32_Word st_name;
  Elf32_Addr st_value;
  Elf32_Word st_size;
  uint8_t st_info;
  uint8_t st_other;
  Elf32_Half st_shndx;

  // An st_info of 0x12 gives binding 1, STB_GLOBAL, and type 2, STT_FUNC.
  constexpr uint8_t binding() const { return st_info >> 4; }
  constexpr uint8_t type() const { return st_info & 0xf; }
};
static_assert(sizeof(Elf32_Sym) == 16);

struct Elf32_Rela {
  Elf32_Addr r_offset;
  Elf32_Word r_info;
  Elf32_Sword r_addend;

  // The upper 24 bits are an index into the symbol table: an r_info of 0x503 gives symbol 5 and
  // type 3.
  constexpr Elf32_Word symbol() const { return r_info >> 8; }
  constexpr uint8_t type() const { return r_info & 0xff; }
};
static_assert(sizeof(Elf32_Rela) == 12);

// A note: this header, then the name and the contents, each padded to four bytes.
struct Elf32_Nhdr {
  // Both sizes leave out the padding, so round each up to step over a note: a name of 6 bytes
  // takes up 8.
  Elf32_Word n_namesz;
  Elf32_Word n_descsz;
  Elf32_Word n_type;
};
static_assert(sizeof(Elf32_Nhdr) == 12);

// The auxiliary vector follows the environment on a new program's stack.
enum class AuxType : int32_t {
  // The vector carries no count; a reader stops at this entry.
  end = 0,
  program_headers = 3,
  program_header_size = 4,
  program_header_count = 5,
  page_size = 6,
  flags = 8,
  entry = 9,
  platform_name = 2008,
  capabilities = 2009,
  path = 2014,
};

struct auxv_t {
  AuxType a_type;
  uint32_t a_val;
};
static_assert(sizeof(auxv_t) == 8);
