// The symbols of the kernel and of the loaded modules.
//
// The kernel's stay where they are in the boot archive. A module's are copied into its segment of ksyms_arena, and
// appear and vanish under ksyms_lock. Only global symbols are found by name; all are found by address.
#include <kplt/archive.h>
#include <kplt/boot.h>
#include <kplt/prom.h>
#include <kplt/segkmem.h>
#include <modules/ksyms.h>
#include <modules/modctl.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>

#include <bit>

#include "loader.h"

namespace {

// Answers lookups by name, through a hash table in each module, and by address, through a scan of
// its symbols. kobj_init points kernel_object at the tables in the boot archive, which is enough
// for lookups in the kernel before there is an allocator; kobj_sync later creates ksyms_arena and
// the kernel's hash table, and must run before a module is published. Modules then enter through
// publish_symbols and leave through withdraw_symbols, while searches across them normally hold
// ksyms_lock as reader.
constexpr char KERNEL_SYMBOL_FILE[] = "kernel/kivra.sym";

module kernel_object;

// The start of a segment of ksyms_arena.
struct SymbolSections {
  Elf32_Shdr symbols;
  Elf32_Shdr strings;
};

uint32_t hash_of(const char* name) {
  uint32_t hash = 0;
  while (*name != '\0') hash = hash * 33 + uint8_t(*name++);
  return hash;
}

bool is_exported(const Elf32_Sym& symbol) { return symbol.binding() != STB_LOCAL && symbol.st_shndx != SHN_UNDEF; }

bool names_a_place(const Elf32_Sym& symbol) {
  return symbol.st_name != 0 && symbol.type() <= STT_FUNC && symbol.st_shndx != SHN_UNDEF;
}

// One unsigned comparison tests both ends. For base 0x1000 and size 0x100, address 0xfff wraps to
// 0xffffffff and 0x1100 gives 0x100, so both fail. An empty run holds nothing.
bool holds(const char* base, size_t size, uintptr_t addr) { return addr - reinterpret_cast<uintptr_t>(base) < size; }

bool holds(const module* object, uintptr_t addr) {
  return holds(object->text, object->text_size, addr) || holds(object->data, object->data_size, addr);
}

// Symbol 0 is never a real one, so it ends the chains.
void hash_symbols(module* object) {
  // A power of two lets a mask pick the bucket: 1000 symbols give bit_ceil(501), which is 512. The
  // chains share the allocation with the buckets, so withdraw_symbols must free the sum of both
  // counts.
  const size_t nbuckets = std::bit_ceil(object->nsymbols / 2 + 1);
  auto* buckets = kmem_new_array<uint32_t>(nbuckets + object->nsymbols);
  object->chains = buckets + nbuckets;
  object->nbuckets = nbuckets;
  for (size_t i = 1; i < object->nsymbols; i++) {
    const Elf32_Sym& symbol = object->symbols[i];
    if (!is_exported(symbol)) continue;
    // Each symbol goes to the head of its chain, so of several with one name the last in the table
    // is found first. The backward scan in find_by_name gives the same answer before hashing.
    object->chains[i] = std::exchange(buckets[hash_of(object->strings + symbol.st_name) & (nbuckets - 1)], i);
  }
  // Stored last, because find_by_name takes non-null buckets as the sign that the chains are
  // ready.
  object->buckets = buckets;
}

const Elf32_Sym* find_by_name(const module* object, const char* name) {
  if (object == nullptr) return nullptr;
  const bool hashed = object->buckets != nullptr;  // the kernel's are not, until there is an allocator
  // Needs at least symbol 0, or the subtraction would wrap. kobj_init panics on an empty table,
  // and publish_symbols always adds that entry.
  size_t i = hashed ? object->buckets[hash_of(name) & (object->nbuckets - 1)] : object->nsymbols - 1;
  for (; i != 0; i = hashed ? object->chains[i] : i - 1) {
    const Elf32_Sym& symbol = object->symbols[i];
    if (is_exported(symbol) && strings_equal(object->strings + symbol.st_name, name)) return &symbol;
  }
  return nullptr;
}

// A symbol with a size must cover the address, and is better than a mere label before it.
const char* find_by_address(const module* object, uintptr_t addr, size_t* offset) {
  const Elf32_Sym* best = nullptr;
  for (const Elf32_Sym& symbol : std::span{object->symbols, object->nsymbols}) {
    if (!names_a_place(symbol) || symbol.st_value > addr || !holds(object, symbol.st_value)) continue;
    if (addr - symbol.st_value < symbol.st_size) {
      best = &symbol;
      break;
    }
    // With a function at 0x100 of size 0x20 and a label at 0x110, address 0x118 is the function
    // plus 0x18, while 0x130 lies past the function and is the label plus 0x20.
    if (symbol.st_size == 0 && (best == nullptr || symbol.st_value > best->st_value)) best = &symbol;
  }
  if (best == nullptr) return nullptr;
  *offset = addr - best->st_value;
  return object->strings + best->st_name;
}

// The caller holds ksyms_lock as writer until the segment is filled. `extra` bytes follow the headers.
SymbolSections* add_segment(module* object, size_t extra) {
  // The size is kept because withdraw_symbols needs it to free the segment.
  object->ksyms_size = sizeof(SymbolSections) + extra;
  object->ksyms = vmem_alloc(ksyms_arena, object->ksyms_size, AllocFlags::best_fit);
  return static_cast<SymbolSections*>(object->ksyms);
}

// The headers hold addresses in memory, not offsets in a file. The sh_link of 1 is the position of
// the strings header in SymbolSections.
SymbolSections describe(const module* object) {
  return {.symbols = {.sh_type = SHT_SYMTAB,
                      .sh_addr = reinterpret_cast<Elf32_Addr>(object->symbols),
                      .sh_size = object->nsymbols * sizeof(Elf32_Sym),
                      .sh_link = 1,
                      .sh_entsize = sizeof(Elf32_Sym)},
          .strings = {.sh_type = SHT_STRTAB, .sh_addr = reinterpret_cast<Elf32_Addr>(object->strings)}};
}

}  // namespace

// The ring starts as the kernel linked to itself, so a walk over the modules covers the kernel
// without a special case.
modctl modules = {.mod_next = &modules,
                  .mod_prev = &modules,
                  .mod_mp = &kernel_object,
                  .mod_filename = "corekrn",
                  .mod_modname = "corekrn",
                  .mod_loaded = true,
                  .mod_installed = true,
                  .mod_loadcnt = 1};

void kobj_init() {
  ArchiveEntry file;
  if (!archive_find(KERNEL_SYMBOL_FILE, &file)) prom_panic("the boot archive lacks the kernel's symbols");

  module& kernel = kernel_object;
  kernel.hdr = *reinterpret_cast<const Elf32_Ehdr*>(file.data);
  const std::span sections{reinterpret_cast<const Elf32_Shdr*>(file.data + kernel.hdr.e_shoff), kernel.hdr.e_shnum};
  for (const Elf32_Shdr& section : sections) {
    if (section.sh_type != SHT_SYMTAB) continue;
    kernel.symbols = reinterpret_cast<const Elf32_Sym*>(file.data + section.sh_offset);
    kernel.nsymbols = section.sh_size / sizeof(Elf32_Sym);
    kernel.strings = file.data + sections[section.sh_link].sh_offset;
  }
  if (kernel.nsymbols == 0) prom_panic("the kernel's symbol file has no symbols");

  // Subtracts integers, since the two ends are separate objects to the language and a difference
  // between pointers to them would be undefined.
  const auto distance = [](const char* from, const char* to) { return uintptr_t(to) - uintptr_t(from); };
  modules.mod_text = kernel.text = kernel_text;
  modules.mod_text_size = kernel.text_size = distance(kernel_text, kernel_text_end);
  kernel.data = kernel_data;
  kernel.data_size = distance(kernel_data, kernel_end);
}

void kobj_sync() {
  ksyms_arena = vmem_create("ksyms", nullptr, 0, alignof(uint64_t), segkmem_alloc, segkmem_free, heap_arena, 0,
                            AllocFlags::sleep);
  hash_symbols(&kernel_object);
  // The kernel's segment consists of the headers alone, which point to the tables in the archive.
  WriteGuard guard{ksyms_lock};
  *add_segment(&kernel_object, 0) = describe(&kernel_object);
}

void publish_symbols(module* object, std::span<const Elf32_Sym> symbols, const char* strings) {
  // A repeatable symbol that resolve_symbols bound to the kernel's definition lies outside this
  // module's memory, and so is left out. Both loops must use this same test, or the second would
  // overrun the space that the first counted.
  const auto is_kept = [&](const Elf32_Sym& symbol) { return names_a_place(symbol) && holds(object, symbol.st_value); };
  // Both start at 1 for the null symbol and the empty name at offset 0. Keeping "ab" and "c" gives
  // 3 symbols and 6 bytes of names.
  size_t count = 1, strings_size = 1;
  for (const Elf32_Sym& symbol : symbols) {
    if (!is_kept(symbol)) continue;
    count++;
    strings_size += strlen(strings + symbol.st_name) + 1;
  }

  WriteGuard guard{ksyms_lock};
  SymbolSections* sections = add_segment(object, count * sizeof(Elf32_Sym) + strings_size);
  auto* table = reinterpret_cast<Elf32_Sym*>(sections + 1);
  auto* names = reinterpret_cast<char*>(table + count);
  object->symbols = table;
  object->nsymbols = count;
  object->strings = names;
  *sections = describe(object);

  *table++ = {};
  *names++ = '\0';
  for (const Elf32_Sym& symbol : symbols) {
    if (!is_kept(symbol)) continue;
    *table = symbol;
    // Names move to a new string table, so st_name must be rewritten: in the example above "ab" is
    // at 1 and "c" at 4.
    table++->st_name = names - object->strings;
    names += strlen(strcpy(names, strings + symbol.st_name)) + 1;
  }
  hash_symbols(object);
}

// Whoever found the module before it left the list is done with it by the time the lock is had.
void withdraw_symbols(module* object) {
  WriteGuard guard{ksyms_lock};
  vmem_free(ksyms_arena, object->ksyms, object->ksyms_size);
  kmem_delete_array(object->buckets, object->nbuckets + object->nsymbols);
}

bool kobj_addrcheck(const module* object, uintptr_t addr) { return holds(object->text, object->text_size, addr); }

void kobj_getmodinfo(const module* object, modinfo* info) {
  // The size covers both runs of memory but the base is that of the text, so the two do not
  // describe one range of addresses.
  info->mi_base = object->text;
  info->mi_size = object->text_size + object->data_size;
}

// Takes no lock, so the caller must keep the module from going away. A null object is accepted and
// gives 0, which serves the walk in kobj_getsymvalue when a module on the ring has no mod_mp.
uintptr_t kobj_lookup(const module* object, const char* name) {
  const Elf32_Sym* symbol = find_by_name(object, name);
  return symbol == nullptr ? 0 : symbol->st_value;
}

uintptr_t kobj_getelfsym(const char* name, const module* object, size_t* size) {
  const Elf32_Sym* symbol = find_by_name(object != nullptr ? object : &kernel_object, name);
  // When the name is not found, *size is left unset.
  if (symbol == nullptr) return 0;
  *size = symbol->st_size;
  return symbol->st_value;
}

uintptr_t kobj_getsymvalue(const char* name, bool kernel_only) {
  if (kernel_only) return kobj_lookup(&kernel_object, name);
  ReadGuard guard{ksyms_lock};
  // The walk starts at the kernel, so its definition wins over one of the same name in a module.
  for (const modctl& mp : ring<&modctl::mod_next>(&modules)) {
    if (const uintptr_t value = kobj_lookup(read_once(mp.mod_mp), name)) return value;
  }
  return 0;
}

const char* kobj_getsymname(uintptr_t addr, size_t* offset) {
  if (holds(&kernel_object, addr)) return find_by_address(&kernel_object, addr, offset);

  // Reports of corruption want names too, wherever they are made: there the race with an unload is the lesser evil.
  const bool may_block = panicstr == nullptr && getpil() <= LOCK_LEVEL && !rw_write_held(&ksyms_lock);
  // Waiting for the lock is impossible in a panic or above LOCK_LEVEL, and would never end if this
  // thread already held it as writer.
  if (may_block) rw_enter(&ksyms_lock, RwMode::reader);
  const char* name = nullptr;
  for (const modctl& mp : ring<&modctl::mod_next>(&modules)) {
    const module* object = read_once(mp.mod_mp);
    if (object != nullptr && holds(object, addr)) name = find_by_address(object, addr, offset);
  }
  if (may_block) rw_exit(&ksyms_lock);
  // The name lies in the module's own string table, so once the lock is dropped it is good only
  // while the module stays loaded.
  return name;
}
