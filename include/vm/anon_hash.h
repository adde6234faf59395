// The table that finds an anon slot by its name. Only the swap code and zero-copy I/O start from a name.
#pragma once

#include <vm/anon.h>
#include <vm/swap.h>

constexpr size_t ANON_HASH_LOCKS = 64;

extern "C" {

extern anon** anon_hash;
extern size_t anon_hash_size;  // a power of two

// Each guards some of the chains, and an_refcnt, an_pvp and an_poff of the slots on them.
extern LineMutex anonhash_lock[ANON_HASH_LOCKS];

// The slot of that name, or null. The caller holds the name's lock.
anon* swap_anon(vnode* vp, u_offset_t offset);
}

inline size_t anon_chain_of(const vnode* vp, u_offset_t offset) {
  return (btop(anoff_t(offset)) ^ (uintptr_t(vp) >> 7)) & (anon_hash_size - 1);
}

inline kmutex_t& anon_chain_lock(size_t chain) { return anonhash_lock[chain % ANON_HASH_LOCKS].mutex; }
inline kmutex_t& anon_name_lock(const vnode* vp, u_offset_t offset) {
  return anon_chain_lock(anon_chain_of(vp, offset));
}
inline kmutex_t& anon_lock(const anon* ap) { return anon_name_lock(ap->an_vp, ap->an_off); }

// Gives up the slot's copy on a swap area, if it has one. The caller holds the slot's lock.
inline void drop_swap_copy(anon* ap) {
  if (ap->an_pvp == nullptr) return;
  swap_phys_free(ap->an_pvp, ap->an_poff, PAGESIZE);
  ap->an_pvp = nullptr;
  ap->an_poff = 0;
}
