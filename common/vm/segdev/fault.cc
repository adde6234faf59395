// Faults on a device segment, and soft locks.
//
// A fault on handles is cut into pieces, one a handle. A piece goes to the driver's access callback if there is one,
// which comes back through devmap_load; and otherwise straight to segdev_faultpages.
#include <fs/specfs.h>
#include <kplt/memory.h>
#include <kplt/page.h>

#include "internal.h"

namespace {

// Resolves faults on device segments by loading translations page by page, and keeps the books for
// soft locks. segdev_fault sends a segment with an mmap entry straight to segdev_faultpages; for a
// segment of handles, a HandleFault first collects the pieces and then resolves them in order of
// address. A successful soft lock leaves behind locked translations, a raised softlockcnt,
// resident cookie memory and, where there is an access callback, a claim on the group. The
// matching F_SOFTUNLOCK has to name the same range, since it works out the pieces again to give
// these back.
constexpr faultcode_t NO_FRAME = object_fault(EFAULT);

void count_softlocks(seg* sp, spgcnt_t change) {
  MutexGuard guard{freemem_lock};
  // The new count is read under the lock, so the wakeup below depends on the value this change
  // produced. At zero, an unmap that segdev_unmap turned away with EAGAIN can be tried again.
  const pgcnt_t left = data_of(sp)->softlockcnt += change;
  guard.unlock();
  if (left == 0) as_wake_unmapper(sp->s_as);
}

// A transfer may have written the pages behind the MMU's back.
void segdev_softunlock(hat* hatp, seg* sp, caddr_t addr, size_t len, seg_rw rw) {
  // The frames are found through the translations themselves, so this has to come before
  // hat_unlock lets them go. A frame without a page_t has nothing to mark.
  for (size_t done = 0; rw == S_WRITE && done < len; done += PAGESIZE) {
    if (page_t* pp = page_numtopp_nolock(hat_getpfnum(hatp, addr + done))) hat_page_setattr(pp, PageAttr::both);
  }
  hat_unlock(hatp, addr, len);
  count_softlocks(sp, -btop(len));
}

pfn_t frame_in_handle(const devmap_handle_t* dhp, caddr_t addr) {
  const size_t distance = addr - dhp->dh_uvaddr;
  if (has(dhp->dh_flags, DevmapFlags::invalid)) return PFN_INVALID;
  // dh_pfn is the frame of dh_uvaddr: with dh_pfn 0x500 and 4 KiB pages, an address 0x3000 bytes
  // into the handle has frame 0x503.
  return dhp->dh_cookie == nullptr ? dhp->dh_pfn + btop(distance) : umem_frame(dhp->dh_cookie, dhp->dh_roff + distance);
}

faultcode_t segdev_faultpage(hat* hatp, seg* sp, caddr_t addr, bool lock, seg_rw rw, const devmap_handle_t* dhp) {
  const segdev_data* sdp = data_of(sp);
  const Prot prot = prot_at(sp, addr);
  const bool executes_or_moves = rw == S_READ || rw == S_WRITE || rw == S_EXEC;
  if (executes_or_moves ? !has(prot, needed_prot(rw)) : !has_all(prot, Prot::any_access)) return Fault::protection;

  const pfn_t pfn = dhp != nullptr
                        ? frame_in_handle(dhp, addr)
                        : cdev_mmap(sdp->mapfunc, sdp->vp->v_rdev, off_t(sdp->offset + (addr - sp->s_base)), prot);
  if (pfn == PFN_INVALID) return NO_FRAME;

  // Without a handle, a frame that is not memory is mapped through ddi_map_fault, which needs the
  // device's dev_info node. Handles, and memory from an mmap entry, are loaded below.
  if (dev_info_t* dip = common_snode_of(sdp->vp)->s_dip; dhp == nullptr && !pf_is_memory(pfn)) {
    const bool mapped = dip != nullptr && ddi_map_fault(dip, hatp, sp, addr, nullptr, pfn, prot, lock) == DEV_OK;
    return mapped ? Fault::none : NO_FRAME;
  }
  // Protection bits are masked out of the stored attributes, so that the permissions loaded come
  // from `prot` alone.
  const Prot attributes = Prot(dhp != nullptr ? dhp->dh_hat_attr : sdp->hat_attr) & ~Prot::all;
  hat_devload(hatp, addr, PAGESIZE, pfn, prot | attributes, sdp->hat_flags | (lock ? HatLoad::lock : HatLoad::none));
  return Fault::none;
}

faultcode_t load_pages(hat* hatp, seg* sp, caddr_t addr, size_t len, bool lock, seg_rw rw, const devmap_handle_t* dhp) {
  // Held over the whole loop, so that segdev_setprot cannot change a page between the check of its
  // protection and the load.
  MutexGuard guard{data_of(sp)->lock};
  for (size_t done = 0; done < len; done += PAGESIZE) {
    const faultcode_t code = segdev_faultpage(hatp, sp, addr + done, lock, rw, dhp);
    if (!failed(code)) continue;
    // Only the pages before the failing one are locked: if the third 4 KiB page fails, `done` is
    // 0x2000. softlockcnt is raised after the loop, so it needs no undoing here.
    if (lock) hat_unlock(hatp, addr, done);
    return code;
  }
  if (lock) count_softlocks(sp, btop(len));
  return Fault::none;
}

// The largest page around the address that lies inside the handle, with user and physical addresses aligned alike.
PageRange devmap_roundup(const devmap_handle_t& handle, caddr_t addr) {
  for (uint_t szc = handle.dh_mmulevel; szc != 0; szc--) {
    const size_t size = page_get_pagesize(szc);
    const caddr_t start = round_down(addr, size);
    // Take a 2 MiB page and a handle from 0x201000 to 0x800000. Around 0x300000 the page would
    // start at 0x200000, outside the handle; around 0x500000 it starts at 0x400000 and fits,
    // provided the frame there is a multiple of 512.
    if (start < handle.dh_uvaddr || size > size_t(handle.end() - start)) continue;
    if (is_aligned(frame_in_handle(&handle, start), btop(size))) return {start, size};
  }
  // The length of 1 makes the fallback change nothing in for_each_piece: `base` is `from` itself,
  // and rounding `to - 1` ends exactly at `to`.
  return {addr, 1};
}

// The part of a fault that falls to one handle.
struct Piece {
  devmap_handle_t* dhp;
  caddr_t addr;
  size_t len;

  pgcnt_t claim() const { return dhp->dh_softlock != nullptr ? btop(len) : 0; }
};

// One fault on a segment of handles.
class HandleFault {
 public:
  HandleFault(hat* hatp, seg* sp, caddr_t addr, size_t len) : hat_{hatp}, sp_{sp} {
    size_t count = 0;
    // Once to count and once to fill. The number depends only on which handles overlap the range,
    // so a remap between the passes may change a piece's extent but not overrun the buffer.
    for_each_piece(addr, len, [&](const Piece&) { count++; });
    pieces_ = KmemBuffer<Piece>{count};
    count = 0;
    for_each_piece(addr, len, [&](const Piece& piece) { pieces_[count++] = piece; });
  }

  faultcode_t resolve(fault_type type, seg_rw rw) {
    if (!pieces_) return Fault::no_mapping;
    // A remap could change the frames, and the extent of a rounded piece, between the lock and its
    // unlock.
    if (type == F_SOFTLOCK && any_allows_remap()) return Fault::unsupported;
    if (type == F_SOFTLOCK || type == F_INVAL) claim_groups();

    faultcode_t result = Fault::none;
    for (const Piece& piece : pieces_) {
      const faultcode_t code = fault_piece(piece, type, rw);
      if (!failed(code)) continue;
      result = code;
      // An unlock carries on past a failure, or the later pieces would stay locked; the last
      // failing code is returned.
      if (type == F_SOFTUNLOCK) continue;
      if (type == F_SOFTLOCK) unlock_before(piece);
      break;
    }

    // The claims of a soft lock last until it is undone.
    if (type == F_INVAL || type == F_SOFTUNLOCK || (type == F_SOFTLOCK && failed(result))) unclaim_groups();
    return result;
  }

 private:
  // Large pages are loaded whole, unless their protections may differ within.
  template <typename Visit>
  void for_each_piece(caddr_t addr, size_t len, Visit visit) const {
    for (devmap_handle_t& handle : handles_from(data_of(sp_)->devmap_data)) {
      caddr_t from = max(addr, handle.dh_uvaddr), to = min(addr + len, handle.end());
      if (from >= to) continue;
      if (HandleGuard guard{&handle}; handle.has_large_pages() && data_of(sp_)->vpage == nullptr) {
        from = devmap_roundup(handle, from).base;
        to = devmap_roundup(handle, to - 1).end();
      }
      visit(Piece{&handle, from, size_t(to - from)});
    }
  }

  bool any_allows_remap() const {
    for (const Piece& piece : pieces_) {
      if (piece.dhp->allows_remap()) return true;
    }
    return false;
  }

  // Each group once, for all of its pieces.
  void claim_groups() const {
    for (const Piece& piece : pieces_) {
      devmap_softlock* group = piece.dhp->dh_softlock;
      pgcnt_t before = 0, total = 0;
      for (const Piece& other : pieces_) {
        if (&other == &piece) before = total;
        if (other.dhp->dh_softlock == group) total += other.claim();
      }
      // Only the group's first piece claims. With pieces of 4 and 2 pages in one group, the first
      // claims 6 and the second finds `before` at 4. A second claim would wait for the first,
      // which this same thread holds. unclaim_groups then gives back 4 and 2.
      if (before == 0 && total != 0) claim_group(group, total);
    }
  }

  void unclaim_groups() const {
    for (const Piece& piece : pieces_) {
      if (piece.claim() != 0) unclaim_group(piece.dhp->dh_softlock, piece.claim());
    }
  }

  faultcode_t fault_piece(const Piece& piece, fault_type type, seg_rw rw) const {
    devmap_handle_t* dhp = piece.dhp;
    if (DevmapAccess* access = dhp->dh_callbackops.devmap_access) {
      return object_fault(access(dhp, dhp->dh_pvtp, dhp->offset_of(piece.addr), piece.len, type, rw));
    }
    HandleGuard guard{dhp};
    return segdev_faultpages(hat_, sp_, piece.addr, piece.len, type, rw, dhp);
  }

  void unlock_before(const Piece& failed_piece) const {
    // The claims are left alone here: resolve returns them for all the pieces, including those not
    // reached.
    for (const Piece* piece = pieces_.begin(); piece != &failed_piece; piece++) {
      fault_piece(*piece, F_SOFTUNLOCK, S_OTHER);
    }
  }

  hat* hat_;
  seg* sp_;
  KmemBuffer<Piece> pieces_;
};

}  // namespace

// Pageable memory is needed only while it is being mapped: from then on the page's own list has the translation.
faultcode_t segdev_faultpages(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw,
                              devmap_handle_t* dhp) {
  if (type == F_PROT) return Fault::protection;
  ddi_umem_cookie_t cookie = dhp != nullptr ? dhp->dh_cookie : nullptr;
  if (type == F_SOFTUNLOCK) {
    segdev_softunlock(hatp, sp, addr, len, rw);
    if (failed(umem_release_resident(cookie, btop(len), rw))) panic("segdev_softunlock");
    return Fault::none;
  }

  faultcode_t code = umem_hold_resident(cookie, btop(len), rw);
  if (failed(code)) return code;
  code = load_pages(hatp, sp, addr, len, type == F_SOFTLOCK, rw, dhp);
  // A soft lock keeps its hold on the cookie's memory for F_SOFTUNLOCK to release; other faults,
  // and failed ones, drop it here.
  if (type == F_SOFTLOCK && !failed(code)) return code;
  if (failed(umem_release_resident(cookie, btop(len), S_OTHER))) panic("segdev_fault: segkp softunlock");
  return code;
}

faultcode_t segdev_fault(hat* hatp, seg* sp, caddr_t addr, size_t len, fault_type type, seg_rw rw) {
  if (len == 0) return Fault::none;
  if (data_of(sp)->mapfunc != nullptr) return segdev_faultpages(hatp, sp, addr, len, type, rw, nullptr);
  return HandleFault{hatp, sp, addr, len}.resolve(type, rw);
}
