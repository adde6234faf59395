// Anon slots: their names, their reference counts, and the base pages that they stand for.
#include <fs/vnode.h>
#include <kplt/memory.h>
#include <os/debug/tnf.h>
#include <os/lib/bitmap.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <vm/as.h>
#include <vm/stats.h>

#include "internal.h"

// Keeps anon slots in a hash table keyed by vnode and offset, and finds or makes the pages behind
// them. anon_init must run before a slot is made. anon_alloc puts a slot with one reference on its
// chain and lowers the free count, which anon_retire and anon_decref raise again when a slot goes.
// anon_getpage withholds write from a shared slot, and anon_private gives a writer its own slot
// and page.
constinit tnf_probe_control anon_zero_probe =
    tnf_probe<TnfSlot::opaque>(TNF_ATTRS("anon_zero", "address ", "vm pagefault"), nullptr);

anon** anon_hash;
size_t anon_hash_size;
LineMutex anonhash_lock[ANON_HASH_LOCKS];
kmem_cache_t* anon_cache;

namespace {

// A slot is named after its own address: the top bits choose a vnode and the rest make a page-aligned offset.
constexpr uint_t NAME_VNODE_BITS = 11;
// The low four address bits are zero, so shifting by 11 yields multiples of 16 << 11 = 32768,
// which the assertion keeps at a page or more.
constexpr size_t SLOT_ALIGN = 16;
static_assert(SWAPFS_VNODES == 1 << NAME_VNODE_BITS && SLOT_ALIGN << NAME_VNODE_BITS >= PAGESIZE);

constexpr pgcnt_t PAGES_PER_CHAIN = 4;

constinit tnf_probe_control private_probe =
    tnf_probe<TnfSlot::opaque>(TNF_ATTRS("anon_private", "address ", "vm pagefault"), nullptr);

void anon_addhash(anon* ap) {
  const size_t chain = anon_chain_of(ap->an_vp, ap->an_off);
  MutexGuard guard{anon_chain_lock(chain), known_adaptive};
  ap->an_hash = std::exchange(anon_hash[chain], ap);
}

bool move_memory_lock(page_t* from, page_t* to, Prot prot) {
  {
    MutexGuard guard{freemem_lock};
    if (availrmem <= pages_pp_maximum) return false;
    availrmem--;
  }
  page_pp_useclaim(from, to, has(prot, Prot::write));
  return true;
}

}  // namespace

void anon_init() {
  anon_hash_size = size_t{1} << highbit(physmem / PAGES_PER_CHAIN);
  anon_hash = kmem_new_array<anon*>(anon_hash_size);
  anon_cache = kmem_cache_create("anon_cache", sizeof(anon), SLOT_ALIGN);
  anon_array_init();
  swap_maxcontig = btop(1024 * 1024);
}

// Takes neither the chain's lock nor a reference, so the caller must keep the slot from going
// away.
anon* swap_anon(vnode* vp, u_offset_t offset) {
  for (anon& slot : chain<&anon::an_hash>(anon_hash[anon_chain_of(vp, offset)])) {
    if (slot.an_vp == vp && slot.an_off == offset) return &slot;
  }
  return nullptr;
}

anon* anon_alloc(vnode* vp, anoff_t offset) {
  anon* ap = kmem_cache_new<anon>(anon_cache);
  if (vp == nullptr) {
    // With 32-bit addresses, a slot at 0xD0001230 gets vnode index 0xD0001230 >> 21 = 1664 and
    // offset 0x918000. The left shift loses just the 11 bits that chose the vnode, so two live
    // slots cannot share a name.
    vp = swapfs_getvp(uintptr_t(ap) >> (32 - NAME_VNODE_BITS));
    offset = uintptr_t(ap) << NAME_VNODE_BITS;
  }
  *ap = {.an_vp = vp, .an_pvp = nullptr, .an_off = offset, .an_poff = 0, .an_hash = nullptr, .an_refcnt = 1};
  anon_addhash(ap);
  count_free_slots(-1);
  return ap;
}

void anon_discard(anon* ap, page_t* pp, PageBatch* batch) {
  discard_on_chain(ap, anon_chain_of(ap->an_vp, ap->an_off), pp, batch);
}

void anon_retire(anon* ap, page_t* pp) {
  anon_discard(ap, pp);
  count_free_slots(1);
}

void anon_decref(anon* ap) {
  if (anon_drop(ap)) count_free_slots(1);
}

int anon_getpage(anon** app, Prot* protp, page** pl, size_t plsz, seg* sp, caddr_t addr, seg_rw rw, cred* cr) {
  const anon* ap = *app;
  vnode_t* vp = ap->an_vp;
  if (page_t* pp = pl != nullptr ? page_lookup(vp, ap->an_off, SE_SHARED) : nullptr) {
    pl[0] = pp;
    pl[1] = nullptr;
    if (protp != nullptr) *protp = Prot::all;
  } else if (int error = vp->v_op->vop_getpage(vp, ap->an_off, PAGESIZE, protp, pl, plsz, sp, addr, rw, cr)) {
    return error;
  }
  // Without write permission, a store to a shared slot faults and can then be given a private
  // copy.
  if (protp != nullptr && is_shared(ap)) *protp &= ~Prot::write;
  return 0;
}

page* anon_zero(seg* sp, caddr_t addr, anon** app, cred* cr) { return anon_zero_here(sp, addr, app, cr); }

// Overwrites *app on success without dropping the old slot's reference, so a caller that must drop
// it has to save the pointer first.
page* anon_private(anon** app, seg* sp, caddr_t addr, Prot prot, page* old_page, PageCopyFlags flags, cred* cr) {
  count_vm_event(&cpu_vminfo_t::cow_fault);
  tnf_fire(private_probe, addr);
  anon* ap = anon_alloc(nullptr, 0);

  if (has(flags, PageCopyFlags::steal)) {
    page_rename(old_page, ap->an_vp, ap->an_off);
    // Nothing has been written out under the page's new name, so its contents must not be taken
    // for already saved.
    hat_page_setattr(old_page, PageAttr::modified);
    page_downgrade(old_page);
    *app = ap;
    return old_page;
  }

  page_t* pp = anon_create_page(ap, sp, addr, cr);
  if (pp == nullptr || (has(flags, PageCopyFlags::keep_locked) && !move_memory_lock(old_page, pp, prot))) {
    // pp is null here if no page could be made. *app still names the old slot.
    anon_retire(ap, pp);
    page_unlock(old_page);
    return nullptr;
  }
  ppcopy(old_page, pp);
  hat_page_setattr(pp, PageAttr::both);
  // Once the old slot has one holder left, that one may write to it: nothing here must still see it by then.
  hat_unload(sp->s_as->a_hat, addr, PAGESIZE, HatUnload::none);
  page_release(old_page, true);
  page_downgrade(pp);
  *app = ap;
  return pp;
}
