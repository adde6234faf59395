// The reference MMU: the format of its table entries, and its registers.
//
// An address is looked up in three tables: the root (16 MB an entry), a middle table (256 KB) and a leaf (one page).
#pragma once

#include <kplt/hat.h>

using pte_t = uint32_t;

constexpr unsigned ROOT_SHIFT = 24;
constexpr unsigned MIDDLE_SHIFT = 18;
constexpr unsigned TABLE_ENTRIES = 64;  // of a middle table or a leaf

constexpr pte_t ENTRY_TYPE = 0x3;
constexpr pte_t ENTRY_TABLE = 0x1;
constexpr pte_t ENTRY_PAGE = 0x2;
constexpr unsigned ENTRY_ACCESS_SHIFT = 2;
constexpr pte_t ENTRY_ACCESS = 0x7 << ENTRY_ACCESS_SHIFT;
constexpr pte_t ENTRY_WRITABLE = 0x1 << ENTRY_ACCESS_SHIFT;  // true of every access code that access_bits() gives
constexpr pte_t ENTRY_REFERENCED = 0x20;
constexpr pte_t ENTRY_MODIFIED = 0x40;
constexpr pte_t ENTRY_USE = ENTRY_REFERENCED | ENTRY_MODIFIED;
constexpr pte_t ENTRY_CACHEABLE = 0x80;
constexpr unsigned ENTRY_FRAME_SHIFT = 8;
constexpr unsigned ENTRY_TABLE_SHIFT = 4;  // a table's physical address, shifted right

enum class MmuAccess : pte_t {
  user_read = 0,
  user_read_write = 1,
  user_read_exec = 2,
  user_all = 3,
  user_exec = 4,
  kernel_read_exec = 6,
  kernel_all = 7,
};

constexpr bool allows_access(Prot prot) { return has(prot, Prot::any_access); }

// The nearest that the MMU has to `prot`, which allows some access.
constexpr pte_t access_bits(Prot prot) {
  using enum MmuAccess;
  const bool write = has(prot, Prot::write);
  MmuAccess access = write ? user_read_write : user_read;
  if (!has(prot, Prot::user)) {
    access = write ? kernel_all : kernel_read_exec;
  } else if (has(prot, Prot::exec)) {
    access = write ? user_all : has(prot, Prot::read) ? user_read_exec : user_exec;
  }
  return raw(access) << ENTRY_ACCESS_SHIFT;
}

constexpr Prot entry_prot(pte_t entry) {
  switch (MmuAccess((entry & ENTRY_ACCESS) >> ENTRY_ACCESS_SHIFT)) {
    case MmuAccess::user_read: return Prot::user | Prot::read;
    case MmuAccess::user_read_write: return Prot::user | Prot::read_write;
    case MmuAccess::user_read_exec: return Prot::user | Prot::read | Prot::exec;
    case MmuAccess::user_all: return Prot::all;
    case MmuAccess::user_exec: return Prot::user | Prot::exec;
    case MmuAccess::kernel_read_exec: return Prot::read | Prot::exec;
    case MmuAccess::kernel_all: return Prot::any_access;
  }
  return Prot::none;
}

constexpr pfn_t entry_frame(pte_t entry) { return entry >> ENTRY_FRAME_SHIFT; }

constexpr PageAttr entry_use(pte_t entry) {
  return (entry & ENTRY_MODIFIED ? PageAttr::modified : PageAttr::none) |
         (entry & ENTRY_REFERENCED ? PageAttr::referenced : PageAttr::none);
}

// Tables are reached through the map of physical memory.
inline pte_t table_entry(const void* table) {
  return (reinterpret_cast<uintptr_t>(table) - PHYSMAP_BASE) >> ENTRY_TABLE_SHIFT | ENTRY_TABLE;
}

template <typename Table>
Table* entry_table(pte_t entry) {
  if ((entry & ENTRY_TYPE) != ENTRY_TABLE) return nullptr;
  return reinterpret_cast<Table*>(PHYSMAP_BASE + ((entry & ~ENTRY_TYPE) << ENTRY_TABLE_SHIFT));
}

constexpr int ASI_TLB_FLUSH = 0x3;
constexpr int ASI_MMU_CONTROL = 0x4;
constexpr uintptr_t TLB_FLUSH_EVERYTHING = 0x400;
constexpr uintptr_t MMU_CONTEXT_REGISTER = 0x200;

inline void tlb_flush_page(uintptr_t page_address) {
  asm volatile("sta %%g0, [%0] %1" : : "r"(page_address), "I"(ASI_TLB_FLUSH) : "memory");
}

inline void tlb_flush_all() { tlb_flush_page(TLB_FLUSH_EVERYTHING); }

inline void mmu_set_context(unsigned context) {
  asm volatile("sta %0, [%1] %2" : : "r"(context), "r"(MMU_CONTEXT_REGISTER), "I"(ASI_MMU_CONTROL) : "memory");
}
