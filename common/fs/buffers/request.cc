// What every buf_t shares, cached or not: setting one up, its completion, requests for pages and for parts of another
// request, and the order in which a disk should serve them.
#include <devices/devno.h>
#include <fs/buf.h>
#include <fs/vnode.h>
#include <kplt/atomic.h>
#include <kplt/cpu.h>
#include <kplt/hat.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <kplt/time.h>
#include <os/debug/tnf.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <os/thread/lwp.h>
#include <vm/pvn.h>

namespace {

constexpr clock_t PANIC_POLL_MICROSECONDS = 10;

constexpr BufFlags CLONED_FLAGS =
    BufFlags::page_io | BufFlags::physical | BufFlags::read | BufFlags::write | BufFlags::shadow | BufFlags::inherited;

constinit auto pagein_probe = tnf_probe<TnfSlot::opaque, TnfSlot::number, TnfSlot::size>(
    TNF_ATTRS("pagein", "vnode offset size ", "vm pageio io"), nullptr);
constinit auto major_fault_probe = tnf_probe<TnfSlot::opaque, TnfSlot::number>(
    TNF_ATTRS("major_fault", "vnode offset ", "vm pagefault"), &pagein_probe);
constinit auto biodone_probe = tnf_probe<TnfSlot::device, TnfSlot::number, TnfSlot::opaque>(
    TNF_ATTRS("biodone", "device block buf ", "io blockio"), &major_fault_probe);

void map_out(buf_t* bp) {
  if (has(bp->b_flags, BufFlags::remapped)) bp_mapout(bp);
}

// The end of a transfer that nobody waits for.
void bio_pageio_done(buf_t* bp) {
  map_out(bp);
  if (!has(bp->b_flags, BufFlags::page_io)) return brelse(bp);
  if (has(bp->b_flags, BufFlags::read)) {
    pvn_read_done(bp->b_pages, bp->b_flags);
  } else {
    pvn_write_done(bp->b_pages, bp->b_flags | BufFlags::write);
  }
  pageio_done(bp);
}

void count_page_in(const page_t* first, size_t length, bool waited_for) {
  cpu_vminfo_t& counts = curcpu()->cpu_vminfo;
  counts.pgin++;
  counts.pgpgin += btopr(length);
  if (waited_for) {
    if (klwp_t* lwp = curlwp()) lwp->lwp_ru.majflt++;
    counts.maj_fault++;
  }
  if (first == nullptr || first->p_vnode == nullptr) return;

  if (waited_for) tnf_fire(major_fault_probe, first->p_vnode, first->p_offset);
  const VnodeFlags kind = first->p_vnode->v_flag;
  (has(kind, VnodeFlags::swapfs)     ? counts.anonpgin
   : has(kind, VnodeFlags::executed) ? counts.execpgin
                                     : counts.fspgin) += btopr(length);
  tnf_fire(pagein_probe, first->p_vnode, first->p_offset, length);
}

size_t offset_in_page(const buf_t* bp) { return reinterpret_cast<uintptr_t>(bp->b_un.b_addr) % PAGESIZE; }

void point_into(buf_t* clone, const buf_t* original, size_t offset) {
  const size_t from_first_page = offset_in_page(original) + offset;
  clone->b_un.b_addr = reinterpret_cast<caddr_t>(reinterpret_cast<uintptr_t>(original->b_un.b_addr) + offset);
  if (has(original->b_flags, BufFlags::shadow)) {
    clone->b_shadow = original->b_shadow + btop(from_first_page);
  } else if (has(original->b_flags, BufFlags::page_io)) {
    clone->b_pages = original->b_pages;
    for (pgcnt_t skip = btop(from_first_page); skip != 0; skip--) clone->b_pages = page_list_next(clone->b_pages);
    clone->b_un.b_addr = reinterpret_cast<caddr_t>(from_first_page % PAGESIZE);
  } else if (has(original->b_flags, BufFlags::remapped)) {
    clone->b_proc = nullptr;  // the address is the kernel's
  }
}

}  // namespace

tnf_probe_control* const bio_probes = &biodone_probe;

void bioinit(buf_t* bp) {
  memset(bp, 0, sizeof *bp);
  sema_init(&bp->b_sem, 0);
  sema_init(&bp->b_io, 0);
}

void biofini(buf_t* bp) {
  sema_destroy(&bp->b_io);
  sema_destroy(&bp->b_sem);
}

void bioreset(buf_t* bp) {
  biofini(bp);
  bioinit(bp);
}

size_t biosize() { return sizeof(buf_t); }

void bio_set_device(buf_t* bp, dev_t device) {
  bp->b_edev = device;
  bp->b_dev = cmpdev(device);
}

void clrbuf(buf_t* bp) {
  memset(bp->b_un.b_addr, 0, bp->b_bcount);
  bp->b_resid = 0;
}

void bioerror(buf_t* bp, int error) {
  bp->b_flags = error != 0 ? bp->b_flags | BufFlags::error : bp->b_flags & ~BufFlags::error;
  bp->b_error = error;
}

int geterror(buf_t* bp) {
  if (!has(bp->b_flags, BufFlags::error)) return 0;
  return bp->b_error != 0 ? bp->b_error : EIO;
}

int biowait(buf_t* bp) {
  int32_t* const waiters = &curcpu()->cpu_syswait.iowait;
  atomic_add(waiters, 1);
  if (panicstr == nullptr) {
    sema_p(&bp->b_io);
  } else {
    while (!has(read_once(bp->b_flags), BufFlags::done)) drv_usecwait(PANIC_POLL_MICROSECONDS);
  }
  atomic_add(waiters, -1);

  if (!has(bp->b_flags, BufFlags::async)) map_out(bp);
  return geterror(bp);
}

void biodone(buf_t* bp) {
  tnf_fire(biodone_probe, bp->b_edev, bp->_b_blkno, bp);
  if (bp->b_iodone != nullptr) {
    bp->b_iodone(bp);
    return;
  }
  const bool waited_for = !has(bp->b_flags, BufFlags::async);
  bp->b_flags |= BufFlags::done;
  if (waited_for) {
    sema_v(&bp->b_io);
  } else {
    bio_pageio_done(bp);
  }
}

int iowait(buf_t* bp) { return biowait(bp); }
void iodone(buf_t* bp) { biodone(bp); }

buf_t* pageio_setup(page_t* list, size_t length, vnode_t* vp, BufFlags flags) {
  if (has(flags, BufFlags::read)) count_page_in(list, length, !has(flags, BufFlags::async));
  for (page_t& pp : ring<&page::p_next>(list)) page_hand_over(&pp);  // an interrupt may be what unlocks them

  auto* const bp = kmem_new<buf_t>();
  bioinit(bp);
  bp->b_flags = flags | BufFlags::busy | BufFlags::page_io | BufFlags::no_cache;
  bp->b_bcount = bp->b_bufsize = length;
  bp->b_pages = list;
  bp->b_vp = vp;
  vn_hold(vp);
  return bp;
}

void pageio_done(buf_t* bp) {
  map_out(bp);
  vn_rele(bp->b_vp);
  biofini(bp);
  kmem_delete(bp);
}

buf_t* bioclone(buf_t* original, size_t offset, size_t length, dev_t device, daddr_t block, int (*done)(buf_t*),
                buf_t* header, AllocFlags sleep) {
  buf_t* const clone = header != nullptr ? header : kmem_new<buf_t>(sleep);
  if (clone == nullptr) return nullptr;
  bioreset(clone);
  clone->b_flags = (original->b_flags & CLONED_FLAGS) | BufFlags::busy;
  clone->b_bcount = length;
  clone->_b_blkno = block;
  clone->b_iodone = done;
  clone->b_proc = original->b_proc;
  bio_set_device(clone, device);
  point_into(clone, original, offset);
  return clone;
}

int biomodified(buf_t* bp) {
  if (!has(bp->b_flags, BufFlags::page_io)) return -1;
  page_t* pp = bp->b_pages;
  for (pgcnt_t left = btopr(offset_in_page(bp) + bp->b_bcount); left != 0; left--, pp = page_list_next(pp)) {
    if (has(hat_pagesync(pp, HatSync::stop_on_modified), PageAttr::modified)) return 1;
  }
  return 0;
}

// The arm sweeps one way. Seen from the request being served, the queue is sorted by how far the arm must travel, going
// round through the end of the disk; among equals, by arrival.
void disksort(diskhd* queue, buf_t* bp) {
  buf_t** link = &queue->av_forw;
  if (const buf_t* current = queue->av_forw) {
    const auto travel = [=](const buf_t* request) { return request->b_resid - current->b_resid; };
    while (*link != nullptr && travel(*link) <= travel(bp)) link = &(*link)->av_forw;
  }
  bp->av_forw = std::exchange(*link, bp);
  if (bp->av_forw == nullptr) queue->av_back = bp;
}
