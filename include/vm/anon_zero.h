// The zero-filled page of a fresh anon slot, made inline by the fault that needs it.
#pragma once

#include <fs/vnode.h>
#include <kplt/hat.h>
#include <kplt/page.h>
#include <os/debug/tnf.h>
#include <vm/anon.h>
#include <vm/stats.h>
#include <vm/swap_page.h>

#include <utility>

extern tnf_probe_control anon_zero_probe;

// The page of a fresh slot, exclusively locked and holding rubbish. Null if the swap file system could make none.
// A fresh slot is named on a swap vnode (anon_alloc without a vnode of its own), whose page is made here as its getpage
// would make it, in the caller's frame, and the deepest step of a fault then spills no window; a name that is taken, or
// no memory to be had at once, goes to getpage itself.
[[gnu::always_inline]] inline page_t* anon_create_page(const anon* ap, seg* sp, caddr_t addr, cred* cr) {
  vnode_t* vp = ap->an_vp;
  ASSERT(has(vp->v_flag, VnodeFlags::swapfs));
  if (page_t* pp = swap_create_page(vp, ap->an_off, sp, addr)) return pp;
  page_t* list[2];
  const int error = vp->v_op->vop_getpage(vp, ap->an_off, PAGESIZE, nullptr, list, PAGESIZE, sp, addr, S_CREATE, cr);
  return error == 0 ? list[0] : nullptr;
}

// Makes a fresh slot's page, exclusively locked, read as zeros. Inline, in the frame of the fault that needs it.
[[gnu::always_inline]] inline void anon_zero_fill(page_t* pp) {
  pagezero_whole(pp);
  hat_page_setattr(pp, PageAttr::both);
  count_vm_event(&cpu_vminfo_t::zfod);
}

// anon_zero(), inline for the vnode segment's faults: a new page is the deepest work a fault does, and made in the
// fault's own frame it spills a window fewer.
[[gnu::always_inline]] inline page* anon_zero_here(seg* sp, caddr_t addr, anon** app, cred* cr) {
  tnf_fire(anon_zero_probe, addr);
  *app = anon_alloc(nullptr, 0);
  page_t* pp = anon_create_page(*app, sp, addr, cr);
  if (pp == nullptr) {
    anon_decref(std::exchange(*app, nullptr));
    return nullptr;
  }
  anon_zero_fill(pp);
  page_downgrade(pp);
  return pp;
}
