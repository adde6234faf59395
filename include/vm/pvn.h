// The page-list work that every file system's getpage and putpage would otherwise repeat: gathering neighbours into one
// I/O, picking out dirty pages, walking all the pages of a file, and finishing an I/O.
//
// Every page that goes in or comes out is locked. Pages on an I/O list (a ring through p_next) hold their I/O lock too.
#pragma once

#include <fs/vnode.h>
#include <kplt/hat.h>
#include <vm/types.h>

extern "C" {

using pvn_getapage_t = int (*)(vnode* vp, u_offset_t offset, size_t len, Prot* protp, page** pl, size_t plsz, seg* sp,
                               caddr_t addr, seg_rw rw, cred* cr);
using pvn_putapage_t = int (*)(vnode* vp, page* pp, u_offset_t* offp, size_t* lenp, BufFlags flags, cred* cr);

extern int pvn_vmodsort_supported;

// Needs the kernel allocator and the HAT.
void pvn_init();

// Creates the page at `offset` and as many missing neighbours within [vp_off, vp_off + vp_len) as is sensible. Null if
// that page exists, or if a read-ahead is not worth it.
page* pvn_read_kluster(vnode* vp, u_offset_t offset, seg* sp, caddr_t addr, u_offset_t* offp, size_t* lenp,
                       u_offset_t vp_off, size_t vp_len, bool read_ahead);

// `pp`, which pvn_getdirty accepted, and its dirty neighbours within [vp_off, vp_off + vp_len).
page* pvn_write_kluster(vnode* vp, page* pp, u_offset_t* offp, size_t* lenp, u_offset_t vp_off, size_t vp_len,
                        BufFlags flags);

// True: the page must be written, and now holds its I/O lock. False: it has been unlocked, freed or destroyed.
bool pvn_getdirty(page* pp, BufFlags flags);

// Treats every page at or after `offset` as `flags` ask, handing the dirty ones to `putapage`.
int pvn_vplist_dirty(vnode* vp, u_offset_t offset, pvn_putapage_t putapage, BufFlags flags, cred* cr);

// The same for the pages of a range, whose length 0 means to the end: a whole vop_putpage.
int pvn_putpages(vnode* vp, u_offset_t offset, size_t len, pvn_putapage_t putapage, BufFlags flags, cred* cr);

void pvn_read_done(page* list, BufFlags flags);
void pvn_write_done(page* list, BufFlags flags);
void pvn_io_done(page* list);

// Hands up to `plsz` bytes of a list that has been read to the caller of getpage, and releases the rest.
void pvn_plist_init(page* list, page** pl, size_t plsz, u_offset_t offset, size_t io_len, seg_rw rw);

// Serves a getpage of several pages with a routine that gets one.
int pvn_getpages(pvn_getapage_t getapage, vnode* vp, u_offset_t offset, size_t len, Prot* protp, page** pl, size_t plsz,
                 seg* sp, caddr_t addr, seg_rw rw, cred* cr);

// After truncation to `vplen`: zeroes from there to the end of the page, or for `zbytes` if that is more.
void pvn_vpzero(vnode* vp, u_offset_t vplen, size_t zbytes);
}

// Does the file system keep this file's modified pages first? Then it must learn of the first write to each.
inline bool pvn_sorts_pages(const vnode* vp) {
  return pvn_vmodsort_supported && has(vp->v_flag, VnodeFlags::sorted_pages);
}

// Where the first write to a page must be seen: notes it now, or returns a protection under which it will fault.
inline Prot catch_first_write(page* pp, Prot prot, seg_rw rw) {
  if (rw == S_WRITE) {
    hat_page_setattr(pp, PageAttr::modified);
  } else if (rw != S_OTHER && !any(hat_page_getattr(pp, PageAttr::modified))) {
    prot &= ~Prot::write;
  }
  return prot;
}

// What an access that bypassed the translations has done to a page.
constexpr PageAttr attributes_of(seg_rw rw) {
  return rw == S_WRITE ? PageAttr::both : rw == S_OTHER ? PageAttr::none : PageAttr::referenced;
}
