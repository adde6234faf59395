// Linking a relocatable ELF file into the running kernel, and taking it out again.
//
// Nothing in the file is trusted until it has been checked against the file's size. Code and constants go to one run of
// pages and variables to another. A name that the file leaves undefined is looked for in the kernel, then in the
// modules that the file depends on.
#include <kplt/copy.h>
#include <kplt/segkmem.h>
#include <modules/modctl.h>
#include <os/guards.h>
#include <os/lib/format.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>

#include "loader.h"

// kobj_load_module reads a file into a temporary image, and a Linker turns that into a module with
// memory of its own, in a fixed chain of steps that each rely on what the earlier ones checked or
// computed. Symbols are published once all steps have succeeded, and mod_mp is set after that.
// When a step fails, the memory is freed and mod_mp is left as it was. kobj_unload_module works in
// the opposite order: it clears mod_mp, withdraws the symbols and then frees the memory.
int fwmdebug;

namespace {

constexpr size_t LARGEST_MODULE = 8 * 1024 * 1024;  // the file, and each of its two runs of memory
constexpr char DEPENDENCY_SYMBOL[] = "_depends_on";

char* allocate_memory(size_t size) {
  if (size == 0) return nullptr;
  auto* memory = static_cast<char*>(segkmem_alloc(heap_arena, round_up(size, PAGESIZE), AllocFlags::sleep));
  // These zeros are the contents of SHT_NOBITS sections, for which lay_out copies nothing.
  bzero(memory, size);
  return memory;
}

void free_memory(char* memory, size_t size) {
  // The pointer decides, not the size: lay_out can refuse a file when it has added up sizes but
  // allocated nothing.
  if (memory != nullptr) segkmem_free(heap_arena, memory, round_up(size, PAGESIZE));
}

void free_object(module* object) {
  free_memory(object->text, object->text_size);
  free_memory(object->data, object->data_size);
  kmem_delete(object);
}

bool is_loaded(const Elf32_Shdr& section) { return (section.sh_flags & SHF_ALLOC) != 0; }
bool is_variable(const Elf32_Shdr& section) { return (section.sh_flags & SHF_WRITE) != 0; }

// Meaningful for loaded sections, and not before lay_out has replaced sh_addr with an address in
// memory.
std::span<char> memory_of(const Elf32_Shdr& section) {
  return {reinterpret_cast<char*>(section.sh_addr), section.sh_size};
}

// One attempt to link one file. Each step returns false once it has reported why the file is refused.
class Linker : Immovable {
 public:
  Linker(modctl* mp, _buf* file, module* object) : mp_{mp}, file_{file}, object_{object} {}

  bool link() {
    // Requisites are named by a string in the module's loaded memory, and their symbols are needed
    // to resolve its own, so load_requisites must stand between place_symbols and resolve_symbols.
    // Relocation comes last because it uses the final symbol values.
    if (!read_file() || !check_header() || !check_sections() || !find_symbols() || !lay_out() || !place_symbols() ||
        !load_requisites() || !resolve_symbols() || !apply_relocations()) {
      return false;
    }
    // The instructions were written as data, so the instruction cache must be brought into line
    // before they can run.
    sync_icache(object_->text, object_->text_size);
    // The symbols and names must be copied out here, since the buffers behind them go away with
    // the Linker.
    publish_symbols(object_, symbols_, strings_);
    return true;
  }

 private:
  // Its result is false so that a step can report and fail in one return statement. A cause longer
  // than the buffer is cut short.
  bool refuse(const char* format, ...) const {
    char cause[MOD_NAME_MAX];
    va_list args;
    va_start(args, format);
    vsnprintf(cause, sizeof cause, format, args);
    va_end(args);
    cmn_err(Severity::warning, "%s: %s", file_->_name, cause);
    return false;
  }

  // Subtracting avoids a sum that wraps. In an image of 1000 bytes, offset 990 with size
  // 0xfffffff0 would add up to 974 in 32 bits and seem to fit; here the size is compared with 10
  // and refused.
  bool in_file(size_t offset, size_t size) const { return offset <= image_.count() && size <= image_.count() - offset; }

  template <typename T>
  bool is_table(const Elf32_Shdr& section) const {
    // The alignment test is there because SPARC traps on a misaligned word access.
    return section.sh_entsize == sizeof(T) && section.sh_size % sizeof(T) == 0 &&
           is_aligned(section.sh_offset, alignof(T));
  }

  // Checks nothing itself and returns a view into image_, so check_sections must have accepted the
  // section first.
  template <typename T>
  std::span<T> table_in(const Elf32_Shdr& section) const {
    return {reinterpret_cast<T*>(image_.get() + section.sh_offset), section.sh_size / sizeof(T)};
  }

  const char* name_of(const Elf32_Sym& symbol) const { return strings_ + symbol.st_name; }

  bool read_file() {
    const size_t size = kobj_size(file_->_file);
    if (size < sizeof(Elf32_Ehdr)) return refuse("truncated: no ELF header");
    if (size > LARGEST_MODULE) return refuse("too large");
    image_ = KmemBuffer<char>{size};
    // A short read is refused like a failed one, as the later bounds checks take the whole image
    // to be filled.
    return kobj_read(file_->_file, image_.get(), size, 0) == ssize_t(size) || refuse("cannot be read");
  }

  bool check_header() {
    // The reference is to the copy in the object, so the values checked here are the ones that
    // later steps use. read_file has made sure that the image is large enough for a header.
    const Elf32_Ehdr& header = object_->hdr = *reinterpret_cast<Elf32_Ehdr*>(image_.get());
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0) return refuse("not an ELF file");
    if (header.e_ident[EI_CLASS] != ELFCLASS32 || header.e_ident[EI_DATA] != ELFDATA2MSB ||
        header.e_machine != EM_SPARC) {
      return refuse("not for this machine");
    }
    if (header.e_type != ET_REL) return refuse("not a relocatable object");
    if (header.e_shentsize != sizeof(Elf32_Shdr) || !is_aligned(header.e_shoff, alignof(Elf32_Shdr))) {
      return refuse("bad section table");
    }
    // The product cannot overflow: e_shnum has 16 bits and an entry takes 40 bytes, which makes
    // 2621400 at most.
    if (!in_file(header.e_shoff, header.e_shnum * sizeof(Elf32_Shdr))) return refuse("truncated: no section table");
    sections_ = {reinterpret_cast<Elf32_Shdr*>(image_.get() + header.e_shoff), header.e_shnum};
    return true;
  }

  // The section table is written to, so nothing that is checked once and read later may lie over it.
  bool check_sections() const {
    const size_t table_start = object_->hdr.e_shoff, table_end = table_start + sections_.size_bytes();
    for (const Elf32_Shdr& section : sections_) {
      const size_t number = &section - sections_.data();
      if (section.sh_type == SHT_NOBITS) continue;
      if (!in_file(section.sh_offset, section.sh_size)) return refuse("truncated: section %u is incomplete", number);
      // Both ranges exclude their end. With a table of ten entries at 1000 to 1400, a section may
      // end at 1000 or start at 1400, but one from 1399 is refused.
      if (section.sh_size != 0 && section.sh_offset < table_end && section.sh_offset + section.sh_size > table_start) {
        return refuse("section %u overlaps the section table", number);
      }
    }
    return true;
  }

  // The symbols are copied for the same reason: they are about to be given their addresses.
  bool find_symbols() {
    for (const Elf32_Shdr& section : sections_) {
      if (section.sh_type != SHT_SYMTAB) continue;
      // An empty table is refused because resolve_symbols skips entry 0 without asking whether
      // there is one.
      if (!is_table<Elf32_Sym>(section) || section.sh_size == 0 || section.sh_link >= sections_.size() ||
          sections_[section.sh_link].sh_type != SHT_STRTAB) {
        return refuse("bad symbol table");
      }
      const std::span<char> names = table_in<char>(sections_[section.sh_link]);
      // The final zero byte, together with the check of each st_name below, ensures that every
      // name ends inside the table.
      if (names.empty() || names.back() != '\0') return refuse("bad string table");
      strings_ = names.data();

      symbol_copy_ = KmemBuffer<Elf32_Sym>{section.sh_size / sizeof(Elf32_Sym)};
      memcpy(symbol_copy_.get(), table_in<Elf32_Sym>(section).data(), section.sh_size);
      symbols_ = {symbol_copy_.get(), symbol_copy_.count()};
      for (const Elf32_Sym& symbol : symbols_) {
        if (symbol.st_name >= names.size()) return refuse("bad symbol name");
      }
      return true;
    }
    return refuse("no symbol table");
  }

  // Leaves each loaded section's address in its sh_addr.
  bool lay_out() {
    // The first pass can give a section just its offset within its run, as the runs are allocated
    // once their sizes are known; the second adds the base. With 10 bytes used, a section of 20
    // bytes aligned to 8 gets offset 16 and brings the size to 36.
    for (Elf32_Shdr& section : sections_) {
      if (!is_loaded(section)) continue;
      size_t& size = is_variable(section) ? object_->data_size : object_->text_size;
      const size_t align = max(section.sh_addralign, 1);
      // The runs are allocated by the page, so no stricter alignment can be kept. The second test
      // admits powers of two: 8 & 7 is 0, but 12 & 11 is 8.
      if (align > PAGESIZE || (align & (align - 1)) != 0) return refuse("bad section alignment");
      section.sh_addr = round_up(size, align);
      // The subtraction cannot wrap: the size so far is within the limit, and the limit is a
      // multiple of each alignment accepted above, so rounding up does not pass it.
      if (section.sh_size > LARGEST_MODULE - section.sh_addr) return refuse("too large");
      size = section.sh_addr + section.sh_size;
    }

    object_->text = allocate_memory(object_->text_size);
    object_->data = allocate_memory(object_->data_size);
    for (Elf32_Shdr& section : sections_) {
      if (!is_loaded(section)) continue;
      section.sh_addr += reinterpret_cast<uintptr_t>(is_variable(section) ? object_->data : object_->text);
      if (section.sh_type == SHT_NOBITS || section.sh_size == 0) continue;
      memcpy(memory_of(section).data(), table_in<char>(section).data(), section.sh_size);
    }
    return true;
  }

  bool place_symbols() {
    for (Elf32_Sym& symbol : symbols_) {
      if (symbol.st_shndx == SHN_UNDEF || symbol.st_shndx == SHN_ABS) continue;
      if (symbol.st_shndx == SHN_COMMON) return refuse("common symbol '%s' has no place", name_of(symbol));
      if (symbol.st_shndx >= sections_.size()) return refuse("symbol '%s' is in no section", name_of(symbol));
      const Elf32_Shdr& section = sections_[symbol.st_shndx];
      // A symbol of no size may stand exactly at the end of its section, as end labels do.
      if (symbol.st_value > section.sh_size || symbol.st_size > section.sh_size - symbol.st_value) {
        return refuse("symbol '%s' lies outside its section", name_of(symbol));
      }
      // Zero marks a symbol whose section is not in memory. load_requisites refuses it as a list,
      // and publish_symbols leaves it out.
      symbol.st_value = is_loaded(section) ? section.sh_addr + symbol.st_value : 0;
    }
    return true;
  }

  // Once the dependency is on record, a requisite cannot be unloaded without this module's hold, which the caller has.
  bool load_requisites() {
    for (const Elf32_Sym& symbol : symbols_) {
      if (symbol.st_shndx == SHN_UNDEF || !strings_equal(name_of(symbol), DEPENDENCY_SYMBOL)) continue;
      const auto* list = reinterpret_cast<const char*>(symbol.st_value);
      // strnlen reaches st_size when the symbol holds no terminator, so the walk below cannot run
      // past the symbol. The symbol must be the characters themselves and not a pointer to them,
      // because relocations have not been applied yet.
      if (symbol.st_shndx == SHN_ABS || list == nullptr || strnlen(list, symbol.st_size) == symbol.st_size) {
        return refuse("bad list of dependencies");
      }
      for (KmemBuffer<char> name{MOD_NAME_MAX}; kobj_next_name(&list, name.get(), name.count());) {
        modctl* requisite = mod_load_requisite(mp_, name.get());
        if (requisite == nullptr) return refuse("cannot load %s, which it needs", name.get());
        mod_release_mod(requisite, ModHold::exclusive);
      }
    }
    return true;
  }

  // The kernel is asked first, so its definition wins over a requisite's. The search does not go
  // on to what the requisites themselves depend on. Zero means that the name was not found.
  uintptr_t look_outside(const char* name) const {
    if (const uintptr_t value = kobj_lookup(modules.mod_mp, name)) return value;
    for (const modctl_list& requisite : chain<&modctl_list::modl_next>(mp_->mod_requisites)) {
      if (const uintptr_t value = kobj_lookup(requisite.modl_modp->mod_mp, name)) return value;
    }
    return 0;
  }

  // A definition that may be repeated (an inline function or variable) gives way to the kernel's, so that there is one.
  bool resolve_symbols() {
    bool complete = true;
    // Entry 0 is the null symbol that ELF reserves. It is undefined, so without the skip it would
    // be reported as missing.
    for (Elf32_Sym& symbol : symbols_.subspan(1)) {
      const bool defined = symbol.st_shndx != SHN_UNDEF;
      const bool repeatable = symbol.binding() != STB_LOCAL && symbol.binding() != STB_GLOBAL;
      // Types above STT_FUNC, such as section and file symbols, are not looked up by name; a
      // section symbol keeps the address from place_symbols.
      if (symbol.type() > STT_FUNC || (defined && !repeatable)) continue;
      if (const uintptr_t value = look_outside(name_of(symbol))) {
        symbol.st_value = value;
      } else if (!defined && !repeatable) {
        // The loop goes on after a failure, so one attempt reports all the names that are missing.
        complete = refuse("undefined symbol '%s'", name_of(symbol));
      }
    }
    return complete;
  }

  bool apply(const Elf32_Rela& entry, const Elf32_Shdr& target) const {
    if (entry.symbol() >= symbols_.size()) return refuse("relocation against no symbol");
    const Elf32_Sym& symbol = symbols_[entry.symbol()];
    switch (relocate(memory_of(target), entry, symbol.st_value)) {
      case Relocation::unknown_type: return refuse("unknown relocation type %u", entry.type());
      case Relocation::bad_place: return refuse("relocation at bad offset 0x%x", entry.r_offset);
      case Relocation::overflow: return refuse("relocation against '%s' does not fit", name_of(symbol));
      case Relocation::done: break;
    }
    return true;
  }

  bool apply_relocations() const {
    for (const Elf32_Shdr& section : sections_) {
      if (section.sh_type != SHT_RELA && section.sh_type != SHT_REL) continue;
      // An SHT_REL table ends here too, since its entries have no addend and so are smaller than
      // Elf32_Rela.
      if (!is_table<Elf32_Rela>(section) || section.sh_info >= sections_.size()) return refuse("bad relocation table");
      const Elf32_Shdr& target = sections_[section.sh_info];
      // Sections that are not loaded, such as debugging information, have no memory to patch.
      if (!is_loaded(target)) continue;
      for (const Elf32_Rela& entry : table_in<Elf32_Rela>(section)) {
        if (!apply(entry, target)) return false;
      }
    }
    return true;
  }

  modctl* mp_;
  _buf* file_;
  module* object_;
  KmemBuffer<char> image_;
  KmemBuffer<Elf32_Sym> symbol_copy_;
  // A view into image_; lay_out writes the addresses into it there.
  std::span<Elf32_Shdr> sections_;
  std::span<Elf32_Sym> symbols_;
  const char* strings_ = nullptr;
};

}  // namespace

// Failure is visible to the caller only in mod_mp, which is not written.
void kobj_load_module(modctl* mp, bool use_path) {
  _buf* file = kobj_open_path(mp->mod_filename, use_path);
  if (file == nullptr) return;
  ScopeExit close{[=] { kobj_close_file(file); }};

  auto* object = kmem_new<module>();
  if (!Linker{mp, file, object}.link()) return free_object(object);
  mp->mod_text = object->text;
  mp->mod_text_size = object->text_size;
  // Symbol lookups take a non-null mod_mp to be a complete module, so it is written after
  // everything else.
  write_once(mp->mod_mp, object);
}

void kobj_unload_module(modctl* mp) {
  module* object = mp->mod_mp;
  // With mod_mp cleared, new searches pass the module by. withdraw_symbols then waits for the
  // readers of ksyms_lock, and its memory may go after that.
  write_once(mp->mod_mp, nullptr);
  mp->mod_text_size = 0;
  mp->mod_text = nullptr;
  withdraw_symbols(object);
  free_object(object);
}
