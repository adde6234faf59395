// Raw I/O between devices and user pages, and lending user pages to the kernel without copying them.
#include <fs/buf.h>
#include <fs/uio.h>
#include <kplt/hat.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/debug/tnf.h>
#include <os/guards.h>
#include <os/proc/proc.h>
#include <vm/anon_hash.h>
#include <vm/as.h>
#include <vm/physio.h>
#include <vm/seg_vn.h>

namespace {

constexpr BufFlags IN_TRANSFER = BufFlags::busy | BufFlags::physical;
constexpr pgcnt_t SOFTLOCK_BATCH = 8;

kmem_cache_t* physio_buf_cache;

constinit tnf_probe_control start_probe = tnf_probe<TnfSlot::device, TnfSlot::number, TnfSlot::size, TnfSlot::number>(
    TNF_ATTRS("physio_start", "device offset size rw ", "io rawio"), nullptr);
constinit tnf_probe_control end_probe =
    tnf_probe<TnfSlot::device>(TNF_ATTRS("physio_end", "device ", "io rawio"), nullptr);

struct RawTransfer {
  int (*strategy)(buf_t*);
  void (*mincnt)(buf_t*);
  buf_t* bp;
  dev_t dev;
  BufFlags direction;
  uio_t* uio;

  int run() const {
    bp->b_proc = uio->uio_segflg == UIO_USERSPACE ? curproc() : nullptr;
    while (uio->uio_iovcnt > 0) {
      if (uio->uio_iov->iov_len == 0) {
        uio->uio_iov++;
        uio->uio_iovcnt--;
        continue;
      }
      if (uio->uio_resid <= 0) break;
      if (uio->_uio_offset < 0 || uio->_uio_offset >= RAW_OFFSET_LIMIT) return EINVAL;
      const int error = move_piece();
      bp->b_flags &= ~(IN_TRANSFER | BufFlags::wanted | BufFlags::shadow);
      if (error != 0 || bp->b_resid != 0) return error;
    }
    return 0;
  }

  int move_piece() const {
    iovec_t* iov = uio->uio_iov;
    bp->b_flags = direction | IN_TRANSFER;
    bp->b_error = 0;
    bp->b_resid = 0;
    bio_set_device(bp, dev);
    bp->_b_blkno = uio->_uio_offset / DEV_BSIZE;
    bp->b_un.b_addr = iov->iov_base;
    bp->b_bcount = min(iov->iov_len, uio->uio_resid);
    mincnt(bp);

    // The driver may change the buffer's address and count.
    const size_t count = bp->b_bcount;
    as* space = bp->b_proc != nullptr ? bp->b_proc->p_as : &kas;
    const seg_rw access = has(direction, BufFlags::read) ? S_WRITE : S_READ;
    page_t** list;
    if (int error = as_pagelock(space, &list, iov->iov_base, count, access)) {
      bioerror(bp, error);
      return error;
    }
    bp->b_shadow = list;
    if (list != nullptr) bp->b_flags |= BufFlags::shadow;
    strategy(bp);
    const int error = biowait(bp);
    as_pageunlock(space, list, iov->iov_base, count, access);

    const size_t moved = count - bp->b_resid;
    iov->iov_base += moved;
    iov->iov_len -= moved;
    uio->_uio_offset += moved;
    uio->uio_resid -= moved;
    return error;
  }
};

// The slot that owns an anonymous page, with a new reference; null for a file's page.
anon* share_slot(const page_t* pp) {
  MutexGuard guard{anon_name_lock(pp->p_vnode, pp->p_offset)};
  anon* ap = swap_anon(pp->p_vnode, pp->p_offset);
  if (ap != nullptr) ap->an_refcnt++;
  return ap;
}

// The progress of one cow_mapin.
struct Loan {
  as* space;
  caddr_t uaddr;
  size_t left;
  caddr_t kaddr;
  page_t** cached;  // what is mapped at kaddr already
  anon** slots;
  bool cow;

  // Copy on write works only within one private vnode segment.
  int check_segment() const {
    seg* sp = as_segat(space, uaddr);
    if (sp == nullptr || left > size_t(seg_end(sp) - uaddr)) return EINVAL;
    if (sp->s_ops != &segvn_ops || !has(sp->s_ops->gettype(sp, uaddr), MapFlags::priv)) return ENOTSUP;
    // The slots of a large page are shared all together or not at all, and a page that is held for I/O must not be
    // replaced by a copy.
    return sp->s_szc != 0 || static_cast<const segvn_data*>(sp->s_data)->softlockcnt != 0 ? ENOTSUP : 0;
  }

  void lend(page_t* pp) {
    *slots++ = cow ? share_slot(pp) : nullptr;
    if (kaddr == COW_NO_MAPPING) return;
    if (*cached != pp) {
      const HatLoad how = HatLoad::no_consist | (*cached != nullptr ? HatLoad::remap : HatLoad::lock);
      hat_devload(kas.a_hat, kaddr, PAGESIZE, page_pptonum(pp), Prot::read, how);
      *cached = pp;
    }
    cached++;
    kaddr += PAGESIZE;
  }

  // Lends the pages that have translations, up to the first that has none.
  int lend_mapped(faultcode_t* code) {
    RwGuard tree{space->a_lock, cow ? RwMode::writer : RwMode::reader};
    if (int error = cow ? check_segment() : 0) return error;
    for (*code = Fault::none; left != 0 && !failed(*code);) {
      page_t* list[SOFTLOCK_BATCH];
      const size_t asked = min(left, ptob(SOFTLOCK_BATCH));
      size_t refused = asked;
      *code = hat_softlock(space->a_hat, uaddr, &refused, list, cow);
      for (pgcnt_t i = 0; i < btopr(asked - refused); i++) lend(list[i]);
      uaddr += asked - refused;
      left -= asked - refused;
    }
    return 0;
  }
};

}  // namespace

void physio_bufs_init() {
  const auto construct = [](void* buf, void*, AllocFlags) {
    bioinit(static_cast<buf_t*>(buf));
    return 0;
  };
  const auto destroy = [](void* buf, void*) { biofini(static_cast<buf_t*>(buf)); };
  physio_buf_cache = kmem_cache_create("physio_buf_cache", sizeof(buf_t), 0, construct, destroy);
}

void minphys(buf* bp) { bp->b_bcount = min(bp->b_bcount, maxphys); }

int useracc(void* addr, size_t count, BufFlags access) {
  const Prot prot = access == BufFlags::read ? Prot::read : Prot::write;
  return as_checkprot(curproc()->p_as, static_cast<caddr_t>(addr), count, prot | Prot::user);
}

int default_physio(int (*strategy)(buf*), buf* bp, dev_t dev, BufFlags rw, void (*mincnt)(buf*), uio* uiop) {
  tnf_fire(start_probe, dev, uiop->_uio_offset, uiop->uio_resid, rw);
  {
    NoPreempt stay;
    cpu_sysinfo_t& counts = curcpu()->cpu_sysinfo;
    (rw == BufFlags::read ? counts.phread : counts.phwrite)++;
  }

  const bool borrowed = bp == nullptr;
  if (borrowed) {
    bp = kmem_cache_new<buf_t>(physio_buf_cache);
    bp->b_iodone = nullptr;
  }
  const int error = RawTransfer{strategy, mincnt, bp, dev, rw, uiop}.run();
  if (borrowed) kmem_cache_free(physio_buf_cache, bp);
  tnf_fire(end_probe, dev);
  return error;
}

int cow_mapin(as* space, caddr_t uaddr, caddr_t kaddr, page** cached, anon** slots, size_t* lenp, bool cow) {
  Loan loan{space, uaddr, *lenp, kaddr, cached, slots, cow};
  faultcode_t code = Fault::none;
  int error = loan.lend_mapped(&code);
  if (error == 0 && code == Fault::no_mapping) {
    as_fault(space->a_hat, space, loan.uaddr, loan.left, F_INVAL, S_READ);
    // Pages that are lent already must be reported, even if the mapping has changed meanwhile.
    const int second_error = loan.lend_mapped(&code);
    if (loan.left == *lenp) error = second_error;
  }
  *lenp -= loan.left;
  return error == 0 && code == Fault::unsupported ? ENOTSUP : error;
}
