// Device segments: their making, copying and unmapping, their protections, and what they answer when asked.
#include <fs/specfs.h>
#include <kplt/devices.h>
#include <os/proc/proc.h>
#include <vm/bad_op.h>

#include "internal.h"

namespace {

// Carries out the operations on device segments, which are reached through segdev_ops once
// segdev_create or segdev_dup has set it along with a segdev_data. One `prot` serves the whole
// segment until a partial change allocates `vpage`, with an entry for each page; the segment's
// lock guards both against faults. Unmapping unloads the translations, tells the vnode, and then
// trims, splits or frees the segment and its handles. Device offsets and page indexes are worked
// out from s_base, so whatever needs the old ones must run before shrink_to moves it.
vnode_t* common_vnode(const seg* sp) { return common_specvp(data_of(sp)->vp); }
dev_info_t* node_of(const seg* sp) { return common_snode_of(data_of(sp)->vp)->s_dip; }

u_offset_t segdev_getoffset(seg* sp, caddr_t addr) { return data_of(sp)->offset + (addr - sp->s_base); }

// Tells the device's vnode of a mapping made or removed.
int tell_vnode(decltype(&vnodeops::vop_addmap) operation, seg* sp, caddr_t addr, size_t len) {
  const segdev_data* sdp = data_of(sp);
  vnode_t* vp = common_vnode(sp);
  return (vp->v_op->*operation)(vp, segdev_getoffset(sp, addr), sp->s_as, addr, len, sdp->prot, sdp->maxprot, sdp->type,
                                curcred());
}

// The protections of part of a segment, if its pages differ.
vpage* copy_vpages(const seg* sp, caddr_t addr, size_t len) {
  const vpage* all = data_of(sp)->vpage;
  if (all == nullptr) return nullptr;
  KmemBuffer<vpage> part{btop(len)};
  memcpy(part.get(), all + seg_page(sp, addr), part.bytes());
  return part.release();
}

void free_vpages(const seg* sp) {
  // The size of the array comes from s_size, so it has to be freed before the segment's size
  // changes.
  if (data_of(sp)->vpage != nullptr) kmem_delete_array(data_of(sp)->vpage, seg_pages(sp));
}

// The data, without handles, of a segment that maps that part of `sp`.
segdev_data* copy_data(seg* sp, caddr_t addr, size_t len) {
  const segdev_data* sdp = data_of(sp);
  // Each segdev_data has its own hold on the vnode, which segdev_free drops.
  vn_hold(sdp->vp);
  auto* copy = kmem_new<segdev_data>();
  *copy = {.offset = offset_t(segdev_getoffset(sp, addr)),
           .mapfunc = sdp->mapfunc,
           .vp = sdp->vp,
           .prot = sdp->prot,
           .maxprot = sdp->maxprot,
           .type = sdp->type,
           .vpage = copy_vpages(sp, addr, len),
           .hat_attr = sdp->hat_attr,
           .hat_flags = sdp->hat_flags};
  return copy;
}

void shrink_to(seg* sp, caddr_t addr, size_t len) {
  segdev_data* sdp = data_of(sp);
  // The order matters: the kept entries, the size of the old array and the new offset all depend
  // on the old base and size. Moving a segment with base 0x10000 and offset 0x2000 to 0x14000
  // gives offset 0x6000; with s_base set first it would stay 0x2000.
  vpage* kept = copy_vpages(sp, addr, len);
  free_vpages(sp);
  sdp->vpage = kept;
  sdp->offset = segdev_getoffset(sp, addr);
  sp->s_base = addr;
  sp->s_size = len;
}

int segdev_dup(seg* parent, seg* child) {
  child->s_ops = &segdev_ops;
  // In place before anything can fail, so that segdev_free can take apart a child that got only
  // some of its handles.
  child->s_data = copy_data(parent, parent->s_base, parent->s_size);
  if (const int error = duplicate_handles(parent, child)) return error;
  return tell_vnode(&vnodeops::vop_addmap, child, child->s_base, child->s_size);
}

void punch_hole(seg* sp, caddr_t addr, size_t len) {
  const size_t above = seg_end(sp) - (addr + len);
  // Copied while `sp` still covers the upper part, because shrink_to discards the protections of
  // those pages.
  segdev_data* upper_data = copy_data(sp, addr + len, above);
  shrink_to(sp, sp->s_base, addr - sp->s_base);
  // `sp` has already shrunk, so the new segment does not overlap it in the address space.
  seg* upper = seg_alloc(sp->s_as, addr + len, above);
  if (upper == nullptr) panic("segdev_unmap seg_alloc");
  upper->s_ops = &segdev_ops;
  upper->s_data = upper_data;
  cut_handles(sp, addr, len, upper);
}

int segdev_unmap(seg* sp, caddr_t addr, size_t len) {
  // Soft-locked translations must not go away under their user. count_softlocks wakes the unmapper
  // when the count reaches zero.
  if (read_once(data_of(sp)->softlockcnt) != 0) return EAGAIN;
  if (!seg_contains(sp, addr) || len > size_t(seg_end(sp) - addr) || !is_aligned(uintptr_t(addr) | len, PAGESIZE)) {
    panic("segdev_unmap");
  }
  unload_range(sp, addr, len, HatUnload::unmap);
  tell_vnode(&vnodeops::vop_delmap, sp, addr, len);

  if (len == sp->s_size) {
    seg_free(sp);
  } else if (addr == sp->s_base || addr + len == seg_end(sp)) {
    // Cutting 0x2000 off the front of a segment at 0x10000 moves its base to 0x12000; cutting it
    // off the end leaves the base alone. Both handle lists are the segment's own in this case.
    shrink_to(sp, addr == sp->s_base ? addr + len : sp->s_base, sp->s_size - len);
    cut_handles(sp, addr, len, sp);
  } else {
    punch_hole(sp, addr, len);
  }
  return 0;
}

void segdev_free(seg* sp) {
  segdev_data* sdp = data_of(sp);
  // The range is the whole segment, so no handle survives, and each driver with an unmap callback
  // is told.
  cut_handles(sp, sp->s_base, sp->s_size, sp);
  vn_rele(sdp->vp);
  free_vpages(sp);
  kmem_delete(sdp);
  sp->s_data = nullptr;
}

int check_maximum(seg* sp, caddr_t addr, size_t len, Prot prot) {
  const segdev_data* sdp = data_of(sp);
  if (sdp->mapfunc != nullptr) return has_all(sdp->maxprot, prot) ? 0 : EACCES;
  // HandleFault rounds to large pages only while `vpage` is null. If a change of protection
  // created it during a soft lock, the unlock would arrive at other extents than the lock did.
  if (read_once(sdp->softlockcnt) != 0) return EAGAIN;
  // Stays EINVAL if no handle overlaps the range.
  int error = EINVAL;
  for (const devmap_handle_t& handle : handles_from(sdp->devmap_data)) {
    if (handle.end() <= addr || handle.dh_uvaddr >= addr + len) continue;
    if (!has_all(handle.dh_maxprot, prot)) return EACCES;
    error = 0;
  }
  return error;
}

// The translations follow under the same lock, or a fault could load what has just been taken away.
int segdev_setprot(seg* sp, caddr_t addr, size_t len, Prot prot) {
  if (const int error = check_maximum(sp, addr, len, prot)) return error;
  segdev_data* sdp = data_of(sp);
  MutexGuard guard{sdp->lock};
  if (len == sp->s_size && sdp->vpage == nullptr) {
    // Setting the protection the segment already has leaves the translations untouched.
    if (std::exchange(sdp->prot, prot) == prot) return 0;
  } else {
    if (sdp->vpage == nullptr) {
      sdp->vpage = kmem_new_array<vpage>(seg_pages(sp));
      // Every page first takes the common protection, and the range is then overwritten. From here
      // on prot_at reads only the array, and `prot` serves as the value for the whole segment no
      // longer.
      for (pgcnt_t i = 0; i < seg_pages(sp); i++) sdp->vpage[i].nvp_prot = sdp->prot;
    }
    for (pgcnt_t i = seg_page(sp, addr); i < seg_page(sp, addr + len); i++) sdp->vpage[i].nvp_prot = prot;
  }

  // Without any access there is nothing to keep loaded. Large pages are unloaded too, since one
  // translation may reach beyond the range; pages outside it fault back in with their own
  // protection.
  bool unload = !has(prot, Prot::any_access);
  for (const devmap_handle_t& handle : handles_from(sdp->devmap_data)) {
    unload |= handle.end() > addr && handle.has_large_pages();
  }
  unload ? unload_range(sp, addr, len, HatUnload::none) : hat_chgprot(sp->s_as->a_hat, addr, len, prot);
  return 0;
}

int segdev_checkprot(seg* sp, caddr_t addr, size_t len, Prot prot) {
  MutexGuard guard{data_of(sp)->lock};
  for (size_t done = 0; done < len; done += PAGESIZE) {
    if (!has_all(prot_at(sp, addr + done), prot)) return EACCES;
  }
  return 0;
}

// The last entry may be for the page after the segment's end.
int segdev_getprot(seg* sp, caddr_t addr, size_t len, Prot* protv) {
  MutexGuard guard{data_of(sp)->lock};
  // The end is included: two pages from the start of a segment fill three entries. If the segment
  // has just those two, the third has no element in `vpage` and takes the common `prot`.
  for (pgcnt_t i = seg_page(sp, addr); i <= seg_page(sp, addr + len); i++) {
    *protv++ = i < seg_pages(sp) ? prot_at(sp, sp->s_base + ptob(i)) : data_of(sp)->prot;
  }
  return 0;
}

size_t segdev_incore(seg*, caddr_t, size_t len, Residency* vec) {
  // A partial page counts as a whole one: with 4 KiB pages, a length of 0x1001 fills two entries
  // and returns 0x2000.
  memset(vec, raw(Residency::in_memory), btopr(len));
  return ptob(btopr(len));
}

int segdev_getvp(seg* sp, caddr_t, vnode** vpp) {
  *vpp = common_vnode(sp);
  return 0;
}

// Built from the common vnode and the device offset, not the address, so two mappings of the same
// place in a device get the same identity.
int segdev_getmemid(seg* sp, caddr_t addr, memid_t* id) {
  *id = {{reinterpret_cast<uintptr_t>(common_vnode(sp)), segdev_getoffset(sp, addr)}};
  return 0;
}

MapFlags segdev_gettype(seg* sp, caddr_t) { return data_of(sp)->type; }

// Nothing here is paged.
faultcode_t segdev_faulta(seg*, caddr_t) { return Fault::none; }
int segdev_sync(seg*, caddr_t, size_t, MemFilter, MemSync) { return 0; }
int segdev_lockop(seg*, caddr_t, size_t, MemFilter, MemCommand, uint32_t*, size_t) { return 0; }
int segdev_advise(seg*, caddr_t, size_t, Advice) { return 0; }
void segdev_dump(seg*) {}
int segdev_pagelock(seg*, caddr_t, size_t, page***, lock_type, seg_rw) { return ENOTSUP; }
int segdev_setpagesize(seg*, caddr_t, size_t, uint_t) { return ENOTSUP; }
lgrp_mem_policy_info* segdev_getpolicy(seg*, caddr_t) { return nullptr; }
void segdev_badop() { panic("segdev_badop"); }

}  // namespace

const seg_ops segdev_ops = {
    .dup = segdev_dup,
    .unmap = segdev_unmap,
    .free = segdev_free,
    .fault = segdev_fault,
    .faulta = segdev_faulta,
    .setprot = segdev_setprot,
    .checkprot = segdev_checkprot,
    .kluster = bad_op<segdev_badop>,
    .swapout = nullptr,
    .sync = segdev_sync,
    .incore = segdev_incore,
    .lockop = segdev_lockop,
    .getprot = segdev_getprot,
    .getoffset = segdev_getoffset,
    .gettype = segdev_gettype,
    .getvp = segdev_getvp,
    .advise = segdev_advise,
    .dump = segdev_dump,
    .pagelock = segdev_pagelock,
    .setpagesize = segdev_setpagesize,
    .getmemid = segdev_getmemid,
    .getpolicy = segdev_getpolicy,
};

int segdev_create(seg* sp, void* arguments) {
  auto* args = static_cast<segdev_crargs*>(arguments);
  vnode_t* vp = specfind(args->dev, VCHR);
  // Nothing has been set up yet, so there is nothing to undo.
  if (vp == nullptr) return ENXIO;
  hat_map(sp->s_as->a_hat, sp->s_base, sp->s_size);

  auto* sdp = kmem_new<segdev_data>();
  *sdp = {.offset = args->offset,
          .mapfunc = args->mapfunc,
          .vp = vp,
          .prot = args->prot,
          .maxprot = args->maxprot,
          .type = args->type,
          .hat_attr = args->hat_attr,
          .hat_flags = args->hat_flags};
  sp->s_ops = &segdev_ops;
  sp->s_data = sdp;
  if (const int error = tell_vnode(&vnodeops::vop_addmap, sp, sp->s_base, sp->s_size)) return error;
  if (args->mapfunc != nullptr) return 0;

  // Ownership of the handles passes only now that the vnode has accepted the mapping; on the
  // errors above they still belong to the caller. The null left in `args` shows that they were
  // taken.
  sdp->devmap_data = std::exchange(args->devmap_data, nullptr);
  caddr_t addr = sp->s_base;
  for (devmap_handle_t& handle : handles_from(sdp->devmap_data)) {
    handle.dh_seg = sp;
    // The handles are laid end to end in list order. From a base of 0x10000, lengths of 0x2000 and
    // 0x3000 put them at 0x10000 and 0x12000.
    handle.dh_uvaddr = std::exchange(addr, addr + handle.dh_len);
  }
  return 0;
}

void segdev_abandon(seg* sp) {
  hat_unload(sp->s_as->a_hat, sp->s_base, sp->s_size, HatUnload::unmap);
  tell_vnode(&vnodeops::vop_delmap, sp, sp->s_base, sp->s_size);
  // Emptying the list here keeps a later segdev_free from calling the drivers' unmap callbacks.
  // The vnode hold and the segdev_data are left for it to release.
  free_devmap_handle(std::exchange(data_of(sp)->devmap_data, nullptr));
}

// The offset passed on counts from the segment's base and does not include its device offset:
// 0x1000 bytes into the segment it is 0x1000.
int segdev_copyfrom(seg* sp, caddr_t addr, const void* device, void* kernel, size_t len) {
  return e_ddi_copyfromdev(node_of(sp), addr - sp->s_base, device, kernel, len);
}

int segdev_copyto(seg* sp, caddr_t addr, const void* kernel, void* device, size_t len) {
  return e_ddi_copytodev(node_of(sp), addr - sp->s_base, kernel, device, len);
}
