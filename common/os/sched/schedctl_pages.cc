// The pool of shared scheduling pages. A page is anonymous memory, locked in the kernel's address space and mapped into
// every process that has a slot in it. Processes can read and write each other's slots, so each user has pages of its
// own. spc_lock guards everything here, and comes before an address space's locks.
#include "schedctl_pages.h"

#include <kplt/address.h>
#include <kplt/memory.h>
#include <os/guards.h>
#include <os/lib/bitmap.h>
#include <os/proc/proc.h>
#include <vm/anon.h>
#include <vm/as.h>
#include <vm/seg_kp.h>
#include <vm/seg_vn.h>

namespace {

size_t sc_pagesize;    // the part of a page that whole slots fill
size_t sc_bitmap_len;  // slots in a page
size_t sc_bitmap_words;

struct sc_proc_map {
  sc_proc_map* spm_next;
  proc_t* spm_proc;
  caddr_t spm_uaddr;
  int spm_refcnt;  // its slots in the page
};

struct sc_page_ctl {
  sc_page_ctl* spc_next;
  sc_shared_t* spc_base;
  sc_shared_t* spc_end;
  uint32_t* spc_map;  // the slots in use
  size_t spc_space;   // bytes free
  sc_proc_map* spc_proclist;
  anon_map* spc_amp;
};

struct sc_pool_list {
  sc_pool_list* spl_next;
  uid_t spl_id;
  sc_page_ctl* spl_pagelist;
};

kmutex_t spc_lock;
sc_pool_list* sc_pool_head;

template <auto Link, typename T, typename Match>
T* find_in(T* list, Match match) {
  for (T& element : chain<Link>(list)) {
    if (match(element)) return &element;
  }
  return nullptr;
}

sc_pool_list* schedctl_pool_lookup(uid_t tag) {
  return find_in<&sc_pool_list::spl_next>(sc_pool_head, [=](const auto& pool) { return pool.spl_id == tag; });
}

sc_page_ctl* schedctl_page_lookup(const sc_pool_list* pool, const sc_shared_t* slot) {
  return find_in<&sc_page_ctl::spc_next>(
      pool->spl_pagelist, [=](const auto& page) { return slot >= page.spc_base && slot < page.spc_end; });
}

sc_proc_map* schedctl_proc_lookup(const sc_page_ctl* page, const proc_t* p) {
  return find_in<&sc_proc_map::spm_next>(page->spc_proclist, [=](const auto& map) { return map.spm_proc == p; });
}

// A process may have a mapping that the pool does not know of, and so a reference of its own.
void release_memory(anon_map* amp) {
  WriteGuard guard{amp->a_rwlock};
  if (--amp->refcnt != 0) return;
  anon_free(amp->ahp, 0, PAGESIZE);
  guard.unlock();
  anonmap_free(amp);
}

sc_page_ctl* schedctl_getpage(sc_pool_list* pool) {
  anon_map* amp = anonmap_alloc(PAGESIZE, 0);
  caddr_t base = segkp_get_withanonmap(segkp, PAGESIZE, SegkpFlags::zero | SegkpFlags::locked, amp);
  if (base == nullptr) {
    release_memory(amp);
    return nullptr;
  }
  auto* page = kmem_new<sc_page_ctl>();
  page->spc_base = reinterpret_cast<sc_shared_t*>(base);
  page->spc_end = page->spc_base + sc_bitmap_len;
  page->spc_map = kmem_new_array<uint32_t>(sc_bitmap_words);
  page->spc_space = sc_pagesize;
  page->spc_amp = amp;
  page->spc_next = std::exchange(pool->spl_pagelist, page);
  return page;
}

void schedctl_freepage(sc_pool_list* pool, sc_page_ctl* page) {
  unlink_from_chain<&sc_page_ctl::spc_next>(pool->spl_pagelist, page);
  segkp_release(segkp, reinterpret_cast<caddr_t>(page->spc_base));
  release_memory(page->spc_amp);
  kmem_delete_array(page->spc_map, sc_bitmap_words);
  kmem_delete(page);
}

// Frees the page, which may be null, if nobody maps it; and then the pool, if that is empty.
void prune(sc_pool_list* pool, sc_page_ctl* page) {
  if (page != nullptr && page->spc_proclist == nullptr) schedctl_freepage(pool, page);
  if (pool->spl_pagelist != nullptr) return;
  unlink_from_chain<&sc_pool_list::spl_next>(sc_pool_head, pool);
  kmem_delete(pool);
}

sc_proc_map* schedctl_map(sc_page_ctl* page) {
  as* space = curproc()->p_as;
  RangeLockGuard guard{space};
  caddr_t address = nullptr;
  map_addr(&address, PAGESIZE, 0, true, MapFlags::none);
  segvn_crargs args{.type = MapFlags::shared, .prot = Prot::all, .maxprot = Prot::all, .amp = page->spc_amp};
  if (address == nullptr || as_map(space, address, PAGESIZE, segvn_create, &args) != 0) return nullptr;

  auto* map = kmem_new<sc_proc_map>();
  *map = {.spm_next = page->spc_proclist, .spm_proc = curproc(), .spm_uaddr = address};
  return page->spc_proclist = map;
}

}  // namespace

void schedctl_shared_init() {
  sc_bitmap_len = PAGESIZE / sizeof(sc_shared_t);
  sc_pagesize = sc_bitmap_len * sizeof(sc_shared_t);
  sc_bitmap_words = bitmap_words(sc_bitmap_len);
}

int schedctl_shared_alloc(sc_data* record) {
  MutexGuard guard{spc_lock};
  sc_pool_list* pool = schedctl_pool_lookup(record->sc_tag);
  if (pool == nullptr) {
    pool = kmem_new<sc_pool_list>();
    *pool = {.spl_next = sc_pool_head, .spl_id = record->sc_tag};
    sc_pool_head = pool;
  }

  auto* page = find_in<&sc_page_ctl::spc_next>(pool->spl_pagelist, [](const auto& it) { return it.spc_space != 0; });
  if (page == nullptr) page = schedctl_getpage(pool);
  sc_proc_map* map = page != nullptr ? schedctl_proc_lookup(page, curproc()) : nullptr;
  if (map == nullptr && page != nullptr) map = schedctl_map(page);
  if (map == nullptr) {
    prune(pool, page);
    return ENOMEM;
  }

  const int index = bt_availbit(page->spc_map, sc_bitmap_len);
  bitmap_set(page->spc_map, index);
  page->spc_space -= sizeof(sc_shared_t);
  map->spm_refcnt++;
  record->sc_shared = page->spc_base + index;
  record->sc_uaddr = reinterpret_cast<uintptr_t>(map->spm_uaddr) + index * sizeof(sc_shared_t);
  return 0;
}

void schedctl_shared_free(const sc_data* record) {
  MutexGuard guard{spc_lock};
  sc_pool_list* pool = schedctl_pool_lookup(record->sc_tag);
  sc_page_ctl* page = pool != nullptr ? schedctl_page_lookup(pool, record->sc_shared) : nullptr;
  sc_proc_map* map = page != nullptr ? schedctl_proc_lookup(page, curproc()) : nullptr;
  if (map == nullptr) return;

  record->sc_shared->sc_state = 0;
  bitmap_clear(page->spc_map, record->sc_shared - page->spc_base);
  page->spc_space += sizeof(sc_shared_t);
  if (--map->spm_refcnt != 0) return;

  as_unmap(curproc()->p_as, map->spm_uaddr, PAGESIZE);
  unlink_from_chain<&sc_proc_map::spm_next>(page->spc_proclist, map);
  kmem_delete(map);
  prune(pool, page);
}

void schedctl_shared_disown(proc_t* child) {
  MutexGuard guard{spc_lock};
  for (const sc_pool_list& pool : chain<&sc_pool_list::spl_next>(sc_pool_head)) {
    for (const sc_page_ctl& page : chain<&sc_page_ctl::spc_next>(pool.spl_pagelist)) {
      if (const sc_proc_map* map = schedctl_proc_lookup(&page, curproc()))
        as_unmap(child->p_as, map->spm_uaddr, PAGESIZE);
    }
  }
}
