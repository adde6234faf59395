// The kernel's symbols as one ELF image: a header, the local symbols, the global ones, and their names.
//
// Every pass walks everything and counts every part, but emits only one. So the offsets that the symbols are given in
// their passes are those at which the last pass writes the names.
#include <modules/ksyms.h>
#include <modules/modctl.h>
#include <os/guards.h>
#include <os/lib/string.h>

#include <span>

// Presents the symbols of the segments in ksyms_arena as an ELF image, passed piece by piece to a
// caller's function. ksyms_snapshot makes one pass that only counts, builds the header from the
// sizes, and then makes one pass for each part in image order. Pieces go through ksyms_emit, which
// counts them all and passes on those of the current part. The lock is held as reader over all
// passes, because sizes and name offsets agree only while the arena stays the same.
vmem_t* ksyms_arena;
krwlock_t ksyms_lock;

namespace {

// The values are indices into shdr. Entry 0 stays zeroed, as ELF reserves it.
enum Section : Elf32_Half { NO_SECTION, SYMBOL_TABLE, STRING_TABLE, SECTION_NAMES, SECTION_COUNT };

constexpr char ksyms_shstrtab[28] = "\0.symtab\0.strtab\0.shstrtab";
// Offsets into the string above: the empty name takes byte 0, ".symtab" and its terminator bytes 1
// to 8, ".strtab" bytes 9 to 16, and ".shstrtab" starts at 17.
constexpr Elf32_Word SYMBOL_TABLE_NAME = 1, STRING_TABLE_NAME = 9, SECTION_NAMES_NAME = 17;

struct ksyms_header {
  Elf32_Ehdr elf_hdr;
  Elf32_Phdr text_phdr;
  Elf32_Phdr data_phdr;
  Elf32_Shdr shdr[SECTION_COUNT];
  char shstrings[sizeof ksyms_shstrtab];
};
using ksyms_header_t = ksyms_header;
// The layout goes out as raw bytes, so it must not shift: 52 for the ELF header, two program
// headers of 32 make 116, four section headers of 40 make 276, and 28 for the names make 304.
static_assert(sizeof(ksyms_header) == 304 && offsetof(ksyms_header, text_phdr) == 52 &&
              offsetof(ksyms_header, shdr) == 116 && offsetof(ksyms_header, shstrings) == 276);

// The order is that of the image. NO_PART equals no real part, so a pass with it emits nothing.
enum Part { HEADER, LOCALS, GLOBALS, STRINGS, PART_COUNT, NO_PART = PART_COUNT };

struct ksyms_walkinfo {
  void (*kw_emit)(const void* source, void* target, size_t size);
  uintptr_t kw_target;  // of the next piece, also when it no longer fits
  int64_t kw_resid;     // the room that is left; negative once a piece has not fitted
  Part kw_actions;      // the part that this pass emits
  size_t kw_size[PART_COUNT];
};
using ksyms_walkinfo_t = ksyms_walkinfo;

void ksyms_emit(ksyms_walkinfo_t* walk, const void* source, size_t size, Part part) {
  walk->kw_size[part] += size;
  if (part != walk->kw_actions) return;
  // With room for 100, pieces of 60, 60 and 30 leave 40, -20 and -50. Once a piece has not fitted,
  // no later one is emitted, however small, yet the target still advances by 150.
  walk->kw_resid -= size;
  if (walk->kw_resid >= 0) walk->kw_emit(source, reinterpret_cast<void*>(walk->kw_target), size);
  walk->kw_target += size;
}

// A segment starts with the section header of a symbol table; its sh_link, used as an index from
// there, finds the header of the names.
void ksyms_walk_one(void* argument, void* segment, size_t) {
  auto* walk = static_cast<ksyms_walkinfo_t*>(argument);
  const auto* sections = static_cast<const Elf32_Shdr*>(segment);
  const auto* strings = reinterpret_cast<const char*>(sections[sections->sh_link].sh_addr);
  const std::span symbols{reinterpret_cast<const Elf32_Sym*>(sections->sh_addr),
                          sections->sh_size / sections->sh_entsize};

  // Skips the table's own null symbol, as ksyms_walk supplies one for the whole image. The loop
  // works on copies, so the module's symbols are not changed.
  for (Elf32_Sym symbol : symbols.subspan(1)) {
    // Swaps the old name offset for the new one, which must happen before the name is counted. The
    // first name gets 1, after the empty string; if it is "main", the next gets 6.
    const char* name = strings + std::exchange(symbol.st_name, walk->kw_size[STRINGS]);
    // The symbol's section has no counterpart in this image, so its value is marked as absolute.
    symbol.st_shndx = SHN_ABS;
    ksyms_emit(walk, &symbol, sizeof symbol, symbol.binding() == STB_LOCAL ? LOCALS : GLOBALS);
    ksyms_emit(walk, name, strlen(name) + 1, STRINGS);
  }
}

void ksyms_walk(ksyms_walkinfo_t* walk, const ksyms_header_t* header, Part part) {
  const Elf32_Sym null_symbol{};
  walk->kw_actions = part;
  // Counting starts afresh so that offsets come out the same in each pass. Target and remaining
  // room are kept, because the next part follows the last.
  bzero(walk->kw_size, sizeof walk->kw_size);
  ksyms_emit(walk, header, sizeof *header, HEADER);
  ksyms_emit(walk, &null_symbol, sizeof null_symbol, LOCALS);
  ksyms_emit(walk, "", 1, STRINGS);
  vmem_walk(ksyms_arena, VmemKinds::allocated, ksyms_walk_one, walk);
}

Elf32_Phdr load_segment(const char* start, size_t size, Elf32_Word rights) {
  // p_offset and p_filesz stay zero: the segment is described, but its contents are not in the
  // image.
  return {.p_type = PT_LOAD, .p_vaddr = reinterpret_cast<Elf32_Addr>(start), .p_memsz = size, .p_flags = rights};
}

void fill_header(ksyms_header_t* header, const size_t (&sizes)[PART_COUNT]) {
  const module* kernel = modules.mod_mp;
  // Starts from the kernel's own header, which supplies the identification and machine, then
  // replaces the fields that describe this layout.
  Elf32_Ehdr& elf = header->elf_hdr = kernel->hdr;
  elf.e_phoff = offsetof(ksyms_header, text_phdr);
  elf.e_phentsize = sizeof(Elf32_Phdr);
  elf.e_phnum = 2;
  elf.e_shoff = offsetof(ksyms_header, shdr);
  elf.e_shnum = SECTION_COUNT;
  elf.e_shstrndx = SECTION_NAMES;

  header->text_phdr = load_segment(kernel->text, kernel->text_size, PF_R | PF_X);
  header->data_phdr = load_segment(kernel->data, kernel->data_size, PF_R | PF_W | PF_X);

  // sh_info must be the index of the first global symbol. The null symbol counts as a local, so
  // with nine more the locals take 160 bytes, and 160 / 16 gives 10.
  const size_t symbols_size = sizes[LOCALS] + sizes[GLOBALS];
  header->shdr[SYMBOL_TABLE] = {.sh_name = SYMBOL_TABLE_NAME,
                                .sh_type = SHT_SYMTAB,
                                .sh_offset = sizeof *header,
                                .sh_size = symbols_size,
                                .sh_link = STRING_TABLE,
                                .sh_info = sizes[LOCALS] / sizeof(Elf32_Sym),
                                .sh_addralign = alignof(Elf32_Sym),
                                .sh_entsize = sizeof(Elf32_Sym)};
  header->shdr[STRING_TABLE] = {.sh_name = STRING_TABLE_NAME,
                                .sh_type = SHT_STRTAB,
                                .sh_offset = sizeof *header + symbols_size,
                                .sh_size = sizes[STRINGS],
                                .sh_addralign = 1};
  header->shdr[SECTION_NAMES] = {.sh_name = SECTION_NAMES_NAME,
                                 .sh_type = SHT_STRTAB,
                                 .sh_offset = offsetof(ksyms_header, shstrings),
                                 .sh_size = sizeof ksyms_shstrtab,
                                 .sh_addralign = 1};
  memcpy(header->shstrings, ksyms_shstrtab, sizeof ksyms_shstrtab);
}

}  // namespace

size_t ksyms_snapshot(void (*emit)(const void* source, void* target, size_t size), void* buffer, size_t size) {
  ksyms_walkinfo_t walk{.kw_emit = emit, .kw_target = reinterpret_cast<uintptr_t>(buffer), .kw_resid = size};
  ksyms_header_t header{};
  ReadGuard guard{ksyms_lock};
  // Must come before fill_header, which needs the sizes; the header is still blank, but only its
  // length matters here.
  ksyms_walk(&walk, &header, NO_PART);
  fill_header(&header, walk.kw_size);
  for (Part part = HEADER; part != PART_COUNT; part = Part(part + 1)) ksyms_walk(&walk, &header, part);
  // The full size of the image, even if the buffer was too small: a call with size 0 emits nothing
  // and tells how much room is needed.
  return walk.kw_target - reinterpret_cast<uintptr_t>(buffer);
}
