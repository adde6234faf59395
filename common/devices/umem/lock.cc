// User memory locked for a driver, and the thread that unlocks it.
//
// ddi_umem_unlock_mutex guards the queue of cookies to unlock, their `given_back`, and the starting of that thread.
#include <devices/helpers.h>
#include <devices/umem.h>
#include <fs/vnode.h>
#include <kplt/atomic.h>
#include <kplt/dispatch.h>
#include <os/defer/callb.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/proc/proc.h>
#include <os/thread/lifecycle.h>
#include <vm/as.h>
#include <vm/seg_spt.h>
#include <vm/seg_vn.h>

namespace {

kmutex_t ddi_umem_unlock_mutex;
kcondvar_t ddi_umem_unlock_cv;
// A null head alone means an empty queue. The tail is left pointing at the last cookie taken off,
// so it may be followed just while the head is set.
ddi_umem_cookie_t ddi_umem_unlock_head;
ddi_umem_cookie_t ddi_umem_unlock_tail;
bool ddi_umem_unlock_thread_active;

void unlock_pages(const ddi_umem_cookie* cookie) {
  as_pageunlock(cookie->asp, cookie->pparray, cookie->cvaddr, cookie->size, cookie->s_flags);
}

// A cookie with a clean-up routine starts with two references, one for the address space's
// callback and one for the unlock thread. The first release brings 2 to 1, the second 1 to 0 and
// frees it, whichever party comes first.
void release(ddi_umem_cookie_t cookie) {
  if (atomic_add(&cookie->cook_refcnt, -1) == 0) kmem_delete(cookie);
}

void umem_lock_undo(as*, void* argument, AsEvents) {
  auto* cookie = static_cast<ddi_umem_cookie_t>(argument);
  if (!read_once(cookie->given_back)) cookie->callbacks.cbo_umem_lock_cleanup(cookie);
  release(cookie);
}

// A callback that has been called drops its own reference, before this or after; any other never will.
void i_ddi_umem_unlock(ddi_umem_cookie_t cookie) {
  // The callback is deleted while the pages are still locked, since the address space may go away
  // once they are not. If no clean-up routine was registered, the cookie is freed outright.
  const bool called = as_delete_callback(cookie->asp, cookie) == CallbackDeletion::deferred;
  unlock_pages(cookie);
  called ? release(cookie) : kmem_delete(cookie);
}

void i_ddi_umem_unlock_thread() {
  callb_cpr_t checkpoint;
  callb_cpr_init(&checkpoint, &ddi_umem_unlock_mutex, "unlock_thread");
  MutexGuard guard{ddi_umem_unlock_mutex};
  for (;;) {
    while (ddi_umem_unlock_head == nullptr) callb_cpr_wait(&checkpoint, &ddi_umem_unlock_cv);
    // Advancing the head under the mutex makes the cookie this thread's own. The mutex is then
    // dropped so that drivers can queue more meanwhile, and is held again when the loop next tests
    // the head.
    ddi_umem_cookie_t cookie = std::exchange(ddi_umem_unlock_head, ddi_umem_unlock_head->unl_forw);
    Unlocked unlocked{ddi_umem_unlock_mutex};
    i_ddi_umem_unlock(cookie);
  }
}

// The mutex is held across the creation, so two first callers cannot start two threads. After a
// failure the flag stays false, and the next request tries again.
bool i_ddi_umem_unlock_thread_start() {
  MutexGuard guard{ddi_umem_unlock_mutex};
  if (ddi_umem_unlock_thread_active) return true;
  ddi_umem_unlock_thread_active = thread_create(nullptr, 0, i_ddi_umem_unlock_thread, nullptr, 0, &p0,
                                                ThreadState::runnable, minclsyspri) != nullptr;
  if (!ddi_umem_unlock_thread_active) {
    cmn_err(Severity::warning, "i_ddi_umem_unlock_thread_start: Cannot start ddi_umem_unlock thread!\n");
  }
  return ddi_umem_unlock_thread_active;
}

// A file shared with others may be truncated, which would wait for the lock.
bool allows_long_term(seg* sp) {
  if (sp->s_ops != &segvn_ops && sp->s_ops != &segspt_shmops) return false;
  vnode_t* vp;
  // A private mapping of a regular file passes, as does a segment without a vnode; `vp` is read
  // only after getvp has returned 0.
  return sp->s_ops->getvp(sp, sp->s_base, &vp) != 0 || vp == nullptr || vp->v_type != VREG ||
         !has(sp->s_ops->gettype(sp, sp->s_base), MapFlags::shared);
}

bool allows_long_term(as* space, caddr_t addr, size_t len) {
  ReadGuard tree{space->a_lock};
  for (seg* sp = as_segat(space, addr); sp != nullptr && sp->s_base < addr + len; sp = as_next_seg(sp)) {
    if (!allows_long_term(sp)) return false;
  }
  return true;
}

bool is_valid_request(caddr_t addr, size_t len, UmemLock flags, const umem_callback_ops* ops) {
  constexpr UmemLock ACCESS = UmemLock::read | UmemLock::write;
  if (has(flags, ~(ACCESS | UmemLock::long_term)) || !has(flags, ACCESS)) return false;
  // It is the locked pages that keep the address space alive until the unlock thread is done with it.
  if (len == 0 || !is_aligned(uintptr_t(addr) | len, PAGESIZE)) return false;
  if (ops != nullptr && ops->cbo_umem_callback_version != UMEM_CALLBACK_VERSION) return false;
  // A long-term lock needs a routine through which the driver can be asked to give it up, so
  // ddi_umem_lock, which passes no `ops`, returns EINVAL for one.
  return !has(flags, UmemLock::long_term) || (ops != nullptr && ops->cbo_umem_lock_cleanup != nullptr);
}

}  // namespace

int ddi_umem_lock(caddr_t addr, size_t len, UmemLock flags, ddi_umem_cookie_t* result) {
  return umem_lockmemory(addr, len, flags, result, nullptr, curproc());
}

int umem_lockmemory(caddr_t addr, size_t len, UmemLock flags, ddi_umem_cookie_t* result, const umem_callback_ops* ops,
                    proc_t* p) {
  *result = nullptr;
  if (!is_valid_request(addr, len, flags, ops)) return EINVAL;
  // Comes before any page is locked: without the thread, ddi_umem_unlock would queue a cookie that
  // nobody takes off.
  if (!i_ddi_umem_unlock_thread_start()) return EAGAIN;

  const bool has_cleanup = ops != nullptr && ops->cbo_umem_lock_cleanup != nullptr;
  KmemBuffer<ddi_umem_cookie> cookie{1};
  *cookie = {.size = len,
             .cvaddr = addr,
             .type = UmemKind::user,
             .procp = p,
             .asp = p->p_as,
             .s_flags = has(flags, UmemLock::write) ? S_WRITE : S_READ,
             .callbacks = has_cleanup ? *ops : umem_callback_ops{},
             .cook_refcnt = has_cleanup ? 2u : 1u};
  if (const int error = as_pagelock(cookie->asp, &cookie->pparray, addr, len, cookie->s_flags)) return error;

  int error = has(flags, UmemLock::long_term) && !allows_long_term(cookie->asp, addr, len) ? EFAULT : 0;
  *result = cookie.get();  // before the clean-up routine can be called
  if (error == 0 && has_cleanup) {
    error = as_add_callback(cookie->asp, umem_lock_undo, *result, AsEvents::all, addr, len, AllocFlags::sleep);
  }
  if (error != 0) {
    *result = nullptr;
    // No callback is registered at this point, so the pages can be unlocked here without the
    // thread, and the KmemBuffer frees the cookie whatever its count says.
    unlock_pages(cookie.get());
    return error;
  }
  cookie.release();
  return 0;
}

void ddi_umem_unlock(ddi_umem_cookie_t cookie) {
  MutexGuard guard{ddi_umem_unlock_mutex};
  // The clean-up routine may have been on its way when the driver unlocked of its own accord.
  if (std::exchange(cookie->given_back, true)) return;
  if (ddi_umem_unlock_head == nullptr) cv_broadcast(&ddi_umem_unlock_cv);
  (ddi_umem_unlock_head == nullptr ? ddi_umem_unlock_head : ddi_umem_unlock_tail->unl_forw) = cookie;
  // The cookie's unl_forw is still null from its creation, as `given_back` lets it be queued just
  // once; so the new tail ends the chain.
  ddi_umem_unlock_tail = cookie;
}

buf_t* ddi_umem_iosetup(ddi_umem_cookie_t cookie, off_t offset, size_t len, BufFlags direction, dev_t dev,
                        daddr_t block, int (*done)(buf_t*), AllocFlags sleep) {
  // Subtracting from the size avoids the overflow that offset + len could have. With a size of
  // 8192 and an offset of 4096, a length of 4096 passes and 4097 does not.
  if (offset < 0 || size_t(offset) > cookie->size || len > cookie->size - offset) return nullptr;
  if (direction != BufFlags::read && direction != BufFlags::write) return nullptr;
  if (sleep != AllocFlags::sleep && sleep != AllocFlags::no_sleep) return nullptr;
  if (cookie->type != UmemKind::user && cookie->type != UmemKind::resident) return nullptr;
  buf_t* bp = getrbuf(sleep);
  if (bp == nullptr) return nullptr;

  bp->b_flags = direction | BufFlags::busy | BufFlags::physical;
  bp->_b_blkno = block;
  bio_set_device(bp, dev);
  bp->b_iodone = done;
  bp->b_bcount = len;
  bp->b_proc = cookie->procp;
  bp->b_un.b_addr = cookie->cvaddr + offset;
  // The page list has an entry per page: with 4096-byte pages, offset 5000 starts at entry 1, and
  // b_addr carries the other 904 bytes. The buffer points into the cookie's list without taking a
  // reference, so the cookie must not be unlocked before the transfer ends.
  if (cookie->pparray != nullptr) {
    bp->b_flags |= BufFlags::shadow;
    bp->b_shadow = cookie->pparray + btop(offset);
  }
  return bp;
}
