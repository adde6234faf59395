// Zero-copy writes: instead of copying a writer's pages, the head makes them copy-on-write and maps them into a window
// of kernel addresses that the stream keeps. It pays only while writers leave their buffers alone, so a stream whose
// writers do not goes back to copying.
//
// sd_lock guards the making of a window and the decision to give up; kc_lock guards its slots and counts. A slot
// keeps its translation when it is free, since the same page often comes again.

#include <kplt/hat.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/log/cmn_err.h>
#include <os/proc/proc.h>
#include <streams/zero_copy.h>
#include <vm/anon.h>
#include <vm/as.h>
#include <vm/physio.h>

#include "internal.h"

namespace {

constexpr size_t WINDOW_PAGES = 37;
constexpr size_t WINDOW_SIZE = WINDOW_PAGES * PAGESIZE;
constexpr size_t WRAP_PAGES = WINDOW_PAGES - 1;  // a user page's slot is its number modulo this
constexpr size_t BATCH_PAGES = 8;
constexpr size_t SMALLEST_CHUNK = 8192;

enum class SlotState : uint8_t {
  free = 0,
  in_use = 1,
  needs_refault = 2,  // free, but the writer's page is still write-protected
};

}  // namespace

struct kc_slot {
  frtn_t ks_frtn;
  SlotState ks_flag;
  uint8_t ks_index;
  uint16_t ks_npages;  // of the data block that starts here
  kmap_cache* ks_kcp;
  caddr_t ks_uaddr;
  page_t* ks_pp;
  anon* ks_ap;  // the reference that makes the page copy-on-write
};
using kc_slot_t = struct kc_slot;

struct kmap_cache {
  as* kc_as;
  caddr_t kc_base;
  kmutex_t kc_lock;
  int16_t kc_refcnt;     // the stream, and each data block
  uint16_t kc_state;     // non-zero: some slots need a refault
  uint16_t kc_usecnt;    // pages mapped since the last check
  uint16_t kc_cowfault;  // and those of them that their writer had replaced
  kc_slot_t kc_slot[WINDOW_PAGES];
};
using kmap_cache_t = kmap_cache;

extern "C" {
int strzc_cow_check_period = 48;
int strzc_cowfault_allowed = 6;
zero_copy_kstat* zckstat;
}

namespace {

void count(kstat_named_t zero_copy_kstat::*counter, uint32_t amount = 1) {
  if (zckstat != nullptr) (zckstat->*counter).value.ui32 += amount;
}

// Lets go of the pages of the data block that starts at a slot.
void kcfree(void* arg) {
  auto* first = static_cast<kc_slot_t*>(arg);
  kmap_cache_t* kcp = first->ks_kcp;
  const size_t pages = first->ks_npages;
  for (kc_slot_t* slot = first; slot != first + pages; slot++) {
    page_unlock(slot->ks_pp);
    anon* ap = std::exchange(slot->ks_ap, nullptr);
    if (ap != nullptr) anon_decref(ap);

    MutexGuard guard{kcp->kc_lock};
    slot->ks_flag = ap != nullptr ? SlotState::needs_refault : SlotState::free;
    if (ap != nullptr) kcp->kc_state = 1;
  }
  kmap_cache_free(kcp);
}

kmap_cache_t* create_window(as* space) {
  if (!anon_resvmem(WINDOW_SIZE, true)) return nullptr;
  void* base = vmem_alloc(heap_arena, WINDOW_SIZE, AllocFlags::no_sleep);
  if (base == nullptr) cmn_err(Severity::warning, "struiomapin: no kernel heap arena");
  auto* kcp = base != nullptr ? kmem_new<kmap_cache_t>(AllocFlags::no_sleep) : nullptr;
  if (kcp == nullptr) {
    if (base != nullptr) vmem_free(heap_arena, base, WINDOW_SIZE);
    anon_unresv(WINDOW_SIZE);
    return nullptr;
  }

  kcp->kc_as = space;
  kcp->kc_base = static_cast<caddr_t>(base);
  kcp->kc_refcnt = 1;
  for (uint8_t index = 0; index < WINDOW_PAGES; index++) {
    kc_slot_t& slot = kcp->kc_slot[index];
    slot = {.ks_frtn = {kcfree, &slot}, .ks_index = index, .ks_kcp = kcp};
  }
  count(&zero_copy_kstat::zc_kmapcaches);
  return kcp;
}

// The stream's window, if the caller may use it.
kmap_cache_t* usable_window(stdata_t* stp) {
  MutexGuard guard{stp->sd_lock};
  if (stp->sd_kcp == nullptr) stp->sd_kcp = create_window(curproc()->p_as);
  kmap_cache_t* kcp = stp->sd_kcp;
  if (kcp == nullptr || kcp->kc_as != curproc()->p_as) return nullptr;

  MutexGuard counts{kcp->kc_lock};
  if (kcp->kc_usecnt <= strzc_cow_check_period) return kcp;
  const bool pays = kcp->kc_cowfault <= strzc_cowfault_allowed;
  kcp->kc_usecnt = kcp->kc_cowfault = 0;
  if (pays) return kcp;
  count(&zero_copy_kstat::zc_disabled);
  stp->sd_flag &= ~SDF_ZCWRITE;
  return nullptr;
}

size_t claim_slots(kmap_cache_t* kcp, kc_slot_t* first, size_t wanted) {
  MutexGuard guard{kcp->kc_lock};
  size_t claimed = 0;
  while (claimed < wanted && first[claimed].ks_flag != SlotState::in_use) first[claimed++].ks_flag = SlotState::in_use;
  if (claimed == 0) count(&zero_copy_kstat::zc_busyslots);
  return claimed;
}

caddr_t address_of(const kc_slot_t* slot) { return slot->ks_kcp->kc_base + slot->ks_index * PAGESIZE; }

// Maps user pages into claimed slots, frees the slots that it could not fill, and returns how many it did.
size_t fill_slots(stdata_t* stp, kc_slot_t* first, size_t claimed, caddr_t uaddr) {
  kmap_cache_t* kcp = first->ks_kcp;
  page_t* pages[BATCH_PAGES];
  anon* anons[BATCH_PAGES];
  for (size_t i = 0; i < claimed; i++) pages[i] = first[i].ks_pp;

  size_t size = claimed * PAGESIZE;
  if (cow_mapin(kcp->kc_as, uaddr, address_of(first), pages, anons, &size, true) == ENOTSUP) {
    MutexGuard guard{stp->sd_lock};
    stp->sd_flag &= ~SDF_ZCWRITE;
  }

  const size_t mapped = size / PAGESIZE;
  MutexGuard guard{kcp->kc_lock};
  kcp->kc_usecnt += mapped;
  for (size_t i = mapped; i < claimed; i++) first[i].ks_flag = SlotState::free;
  for (size_t i = 0; i < mapped; i++, uaddr += PAGESIZE) {
    if (first[i].ks_uaddr == uaddr && first[i].ks_pp != pages[i]) {
      kcp->kc_cowfault++;
      count(&zero_copy_kstat::zc_cowfaults);
    }
    first[i].ks_uaddr = uaddr;
    first[i].ks_pp = pages[i];
    first[i].ks_ap = anons[i];
  }
  return mapped;
}

// Takes a reference to the window for the data block that starts at `first`.
void hold_chunk(kc_slot_t* first, size_t pages) {
  MutexGuard guard{first->ks_kcp->kc_lock};
  first->ks_kcp->kc_refcnt++;
  first->ks_npages = pages;
}

// A message over filled slots, in blocks of at most `limit` bytes. On failure the slots are released.
mblk_t* wrap_chunk(kc_slot_t* first, size_t pages, size_t limit) {
  hold_chunk(first, pages);
  mblk_t* head =
      desballoca(reinterpret_cast<uint8_t*>(address_of(first)), pages * PAGESIZE, BlockPriority::low, &first->ks_frtn);
  if (head == nullptr) {
    kcfree(first);
    return nullptr;
  }
  tag_with_caller(head, curcred());
  head->b_wptr = head->b_datap->db_lim;
  for (mblk_t* mp = head; mp->length() > limit; mp = mp->b_cont) {
    mp->b_cont = dupb(mp);
    if (mp->b_cont == nullptr) {
      freemsg(head);
      return nullptr;
    }
    mp->b_cont->b_rptr = mp->b_wptr = mp->b_rptr + limit;
  }
  return head;
}

// Adds up to a batch of pages to the message *mpp, and returns how many.
size_t strmapmsg(stdata_t* stp, kc_slot_t* first, caddr_t uaddr, size_t wanted, mblk_t** mpp) {
  const size_t claimed = claim_slots(first->ks_kcp, first, min(wanted, BATCH_PAGES));
  const size_t mapped = claimed != 0 ? fill_slots(stp, first, claimed, uaddr) : 0;
  const size_t limit = stp->sd_maxblk > 0 ? stp->sd_maxblk : mapped * PAGESIZE;
  const size_t chunk_pages = max(SMALLEST_CHUNK, limit) / PAGESIZE;

  for (size_t done = 0; done < mapped; done += chunk_pages) {
    const size_t pages = min(chunk_pages, mapped - done);
    if (mblk_t* chunk = wrap_chunk(first + done, pages, limit)) {
      while (*mpp != nullptr) mpp = &(*mpp)->b_cont;
      *mpp = chunk;
      continue;
    }
    if (done + pages < mapped) {
      hold_chunk(first + done + pages, mapped - done - pages);
      kcfree(first + done + pages);
    }
    return done;
  }
  return mapped;
}

// Gives the writer back its write access to pages that the stream has finished with, a run at a time, which is
// cheaper than a fault on each.
void refault_freed_pages(kmap_cache_t* kcp) {
  MutexGuard guard{kcp->kc_lock};
  if (std::exchange(kcp->kc_state, 0) == 0) return;
  for (size_t index = 0; index < WINDOW_PAGES;) {
    caddr_t start = kcp->kc_slot[index].ks_uaddr;
    size_t length = 0;
    for (; index < WINDOW_PAGES; index++, length += PAGESIZE) {
      kc_slot_t& slot = kcp->kc_slot[index];
      if (slot.ks_flag != SlotState::needs_refault || slot.ks_uaddr != start + length) break;
      slot.ks_flag = SlotState::free;
    }
    if (length == 0) {
      index++;
      continue;
    }
    Unlocked unlocked{kcp->kc_lock};
    as_fault(kcp->kc_as->a_hat, kcp->kc_as, start, length, F_PROT, S_READ);
  }
}

size_t map_pages(stdata_t* stp, caddr_t uaddr, size_t wanted, mblk_t** mpp) {
  kmap_cache_t* kcp = usable_window(stp);
  if (kcp == nullptr) return 0;

  const size_t index = reinterpret_cast<uintptr_t>(uaddr) / PAGESIZE % WRAP_PAGES;
  const size_t before_wrap = min(wanted, WRAP_PAGES - index);
  size_t mapped = strmapmsg(stp, &kcp->kc_slot[index], uaddr, before_wrap, mpp);
  if (mapped == before_wrap && mapped < wanted) {
    mapped += strmapmsg(stp, kcp->kc_slot, uaddr + mapped * PAGESIZE, wanted - mapped, mpp);
  }
  count(&zero_copy_kstat::zc_mapins, mapped);
  refault_freed_pages(kcp);
  return mapped;
}

}  // namespace

void zckstat_create() {
  static zero_copy_kstat counters;
  kstat_t* ksp = kstat_create("streams", 0, "zero_copy", "net", KstatType::named,
                              sizeof counters / sizeof(kstat_named_t), KstatFlags::own_data | KstatFlags::writable);
  if (ksp == nullptr) return;
  ksp->ks_data = zckstat = &counters;
  kstat_install(ksp);
}

ssize_t struiomapin(stdata_t* stp, uio_t* uiop, ssize_t iosize, mblk_t** mpp) {
  for (; uiop->uio_iov->iov_len == 0; uiop->uio_iovcnt--) uiop->uio_iov++;
  caddr_t uaddr = uiop->uio_iov->iov_base;
  const size_t wanted = is_aligned(uaddr, PAGESIZE) ? min(iosize, uiop->uio_iov->iov_len) / PAGESIZE : 0;

  const size_t mapped = wanted != 0 ? map_pages(stp, uaddr, wanted, mpp) * PAGESIZE : 0;
  uioskip(uiop, mapped);
  count(&zero_copy_kstat::zc_misses, iosize - mapped);
  return iosize - mapped;
}

void kmap_cache_free(kmap_cache_t* kcp) {
  {
    MutexGuard guard{kcp->kc_lock};
    if (--kcp->kc_refcnt > 0) return;
  }
  mutex_destroy(&kcp->kc_lock);
  hat_unload(kas.a_hat, kcp->kc_base, WINDOW_SIZE, HatUnload::no_sync | HatUnload::unlock);
  vmem_free(heap_arena, kcp->kc_base, WINDOW_SIZE);
  kmem_delete(kcp);
  anon_unresv(WINDOW_SIZE);
}
