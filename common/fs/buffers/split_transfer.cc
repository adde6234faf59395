// Fdbuffers: one logical transfer that a file system carries out as several, with holes between them.
//
// The owner starts the transfers and then calls fdb_ioerrdone. Whichever comes last, that call or the end of a
// transfer, makes the final call back, which may free the fdbuffer. Transfers may end in an interrupt.
#include <devices/helpers.h>
#include <fs/fbuf.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>

namespace {

kmem_cache_t* fdb_cache;

fdbuffer_t* create(const fdbuffer_t& contents) { return &(*kmem_cache_new<fdbuffer_t>(fdb_cache) = contents); }

buf_t* make_parent(const fdbuffer_t* fdb, size_t length, vnode* vp, BufFlags flags) {
  if (fdb->fd_type == FDB_PAGEIO) return pageio_setup(fdb->fd_pages, length, vp, flags);
  if (fdb->fd_type != FDB_VADDR) panic("fdb_iosetup: Unsupported fdb type.");

  buf_t* const bp = getrbuf(AllocFlags::sleep);
  bp->b_flags =
      flags | BufFlags::busy | BufFlags::physical | (fdb->fd_shadow != nullptr ? BufFlags::shadow : BufFlags::none);
  bp->b_proc = fdb->fd_procp;
  bp->b_bcount = length;
  bp->b_un.b_addr = fdb->fd_addr;
  bp->b_shadow = fdb->fd_shadow;
  return bp;
}

void zero_in_pages(const fdbuffer_t* fdb) {
  const fdb_holes_t* first_unfinished = fdb->fd_holes;
  u_offset_t start = 0;
  for (page_t& pp : ring<&page::p_next>(fdb->fd_pages)) {
    const u_offset_t end = start + PAGESIZE;
    for (const fdb_holes_t& hole : chain<&fdb_holes::next_hole>(first_unfinished)) {
      if (hole.off >= end) break;
      const u_offset_t from = max(hole.off, start);
      const u_offset_t to = min(hole.off + hole.len, end);
      if (from < to) pagezero(&pp, from - start, to - from);
      if (&hole == first_unfinished && hole.off + hole.len <= end) first_unfinished = hole.next_hole;
    }
    start = end;
  }
}

void free_holes(fdbuffer_t* fdb) {
  for (fdb_holes_t& hole : chain_removable<&fdb_holes::next_hole>(std::exchange(fdb->fd_holes, nullptr))) {
    kmem_delete(&hole);
  }
}

void fdb_zero_holes(fdbuffer_t* fdb) {
  if (fdb->fd_type == FDB_PAGEIO) {
    zero_in_pages(fdb);
  } else if (fdb->fd_type == FDB_VADDR) {
    for (const fdb_holes_t& hole : chain<&fdb_holes::next_hole>(fdb->fd_holes))
      bzero(fdb->fd_addr + hole.off, hole.len);
  } else {
    panic("fdb_zero_holes: Unknown fdb type.");
  }
  free_holes(fdb);
}

// Once the lock is dropped, another processor may make the final call and free the fdbuffer.
void unlock_and_call_back(MutexGuard& guard, fdbuffer_t* fdb, buf_t* transfer) {
  const fdb_iodone_t function = fdb->fd_iofunc;
  void* const argument = fdb->fd_iargp;
  guard.unlock();
  if (function != nullptr) function(fdb, argument, transfer);
}

}  // namespace

void fdb_init() { fdb_cache = kmem_cache_create("fdb_cache", sizeof(fdbuffer_t), 0); }

fdbuffer_t* fdb_page_create(page_t* list, size_t length, FdbFlags flags) {
  return create({.fd_type = FDB_PAGEIO, .fd_len = length, .fd_pages = list, .fd_state = flags});
}

fdbuffer_t* fdb_addr_create(caddr_t address, size_t length, FdbFlags flags, page_t** shadow, proc* p) {
  return create({.fd_type = FDB_VADDR,
                 .fd_len = length,
                 .fd_addr = address,
                 .fd_shadow = shadow,
                 .fd_procp = p,
                 .fd_state = flags});
}

void fdb_set_iofunc(fdbuffer_t* fdb, fdb_iodone_t function, void* argument, FdbFlags flags) {
  MutexGuard guard{fdb->fd_mutex};
  fdb->fd_iofunc = function;
  fdb->fd_iargp = argument;
  fdb->fd_state |= FdbFlags::async | (flags & FdbFlags::each_transfer);
}

void fdb_add_hole(fdbuffer_t* fdb, u_offset_t offset, size_t length) {
  fdb_holes_t** link = &fdb->fd_holes;
  if (*link != nullptr && (*link)->off == offset) link = &(*link)->next_hole;
  while (*link != nullptr && (*link)->off < offset) link = &(*link)->next_hole;
  auto* const hole = kmem_new<fdb_holes_t>();
  *hole = {*link, offset, length};
  *link = hole;

  MutexGuard guard{fdb->fd_mutex};
  fdb->fd_iocount += length;
}

fdb_holes_t* fdb_get_holes(fdbuffer_t* fdb) {
  if (has(fdb->fd_state, FdbFlags::zero_holes)) fdb_zero_holes(fdb);
  return fdb->fd_holes;
}

buf_t* fdb_iosetup(fdbuffer_t* fdb, u_offset_t offset, size_t length, vnode* vp, BufFlags flags) {
  const bool async = has(flags, BufFlags::async);
  {
    MutexGuard guard{fdb->fd_mutex};
    fdb->fd_state |= async ? FdbFlags::async : FdbFlags::sync;
    fdb->fd_iodispatch++;
  }
  if (fdb->fd_parentbp == nullptr) fdb->fd_parentbp = make_parent(fdb, length, vp, flags);

  buf_t* const transfer = bioclone(fdb->fd_parentbp, offset, length, 0, 0, async ? fdb_iodone : nullptr,
                                   getrbuf(AllocFlags::sleep), AllocFlags::sleep);
  transfer->b_forw = reinterpret_cast<buf_t*>(fdb);
  transfer->b_flags |= flags & BufFlags::async;
  return transfer;
}

int fdb_iodone(buf_t* transfer) {
  auto* const fdb = reinterpret_cast<fdbuffer_t*>(transfer->b_forw);
  if (has(transfer->b_flags, BufFlags::remapped)) bp_mapout(transfer);
  ScopeExit free_transfer{[=] { freerbuf(transfer); }};

  MutexGuard guard{fdb->fd_mutex};
  fdb->fd_iocount += transfer->b_bcount;
  if (int error = geterror(transfer)) {
    fdb->fd_err = error;
    fdb->fd_resid += transfer->b_resid != 0 ? transfer->b_resid : transfer->b_bcount;
  }
  const bool last = --fdb->fd_iodispatch == 0 && has(fdb->fd_state, FdbFlags::done | FdbFlags::error);
  if (has(fdb->fd_state, FdbFlags::each_transfer) || (last && has(fdb->fd_state, FdbFlags::async))) {
    unlock_and_call_back(guard, fdb, transfer);
  }
  return 0;
}

void fdb_ioerrdone(fdbuffer_t* fdb, int error) {
  MutexGuard guard{fdb->fd_mutex};
  if (error != 0) fdb->fd_err = error;  // success here does not undo a transfer's failure
  fdb->fd_state |= error != 0 ? FdbFlags::error : FdbFlags::done;
  if (fdb->fd_iodispatch == 0) unlock_and_call_back(guard, fdb, nullptr);
}

size_t fdb_get_iolen(fdbuffer_t* fdb) {
  MutexGuard guard{fdb->fd_mutex};
  return fdb->fd_iocount - fdb->fd_resid;
}

int fdb_get_error(fdbuffer_t* fdb) { return read_once(fdb->fd_err); }

void fdb_free(fdbuffer_t* fdb) {
  if (has(fdb->fd_state, FdbFlags::zero_holes)) fdb_zero_holes(fdb);
  free_holes(fdb);
  if (fdb->fd_type != FDB_PAGEIO && fdb->fd_type != FDB_VADDR) {
    cmn_err(Severity::plain, "?fdb_free: Unknown fdb type.");
  } else if (fdb->fd_parentbp != nullptr) {
    (fdb->fd_type == FDB_PAGEIO ? pageio_done : freerbuf)(fdb->fd_parentbp);
  }
  kmem_cache_free(fdb_cache, fdb);
}
