// Opening a stream: making its head at the first open, autopush, and the later opens.
//
// The head is published in v_stream at once, marked SDF_OPENING, so that other openers wait for the outcome. They
// hold the head meanwhile, for it may fail or be closed; they know that it has by its null sd_vnode, and start again.

#include <devices/devno.h>
#include <devices/driver.h>
#include <devices/helpers.h>
#include <fs/fifofs.h>
#include <kplt/absent/audit.h>
#include <os/log/console.h>
#include <os/ranges.h>
#include <streams/autopush.h>
#include <streams/module.h>

#include "internal.h"

extern "C" {
// An open looks for a head under v_lock. If there is one, stropen takes a hold on it, lets the
// lock go and has the modules and driver below reopened. Otherwise it builds a head, which a FIFO
// finishes at once, while a device first attaches its driver and then the modules configured for
// its number. Whoever sets SDF_OPENING must later clear it and broadcast sd_monitor, on failure
// too, or other openers sleep on. The packet limits that senders check are worked out here as
// well.
int allow_unpriv_cons_term_open = 0;
}

namespace {

constexpr clock_t DEFAULT_CLOSE_TIME_MS = 15000;
// Negative, so that it cannot be taken for an error number, and not zero, so that reopen returns
// it before touching any queue.
constexpr int STREAM_GONE = -1;

constexpr module_info fiform_info{.mi_idname = "fifostrrhead", .mi_maxpsz = PIPE_ATOMIC_MAX, .mi_hiwat = 16384};
constexpr module_info fifowm_info{.mi_idname = "fifostrwhead"};

bool is_forbidden_console(const stdata_t* stp, StreamOpen sflag, const cred* crp) {
  return rconsvp != nullptr && rconsvp->v_stream == stp && !has(sflag, StreamOpen::console) &&
         allow_unpriv_cons_term_open == 0 && drv_priv(crp) != 0;
}

// Waits for the stream to be still, and marks it as opening. Returns an error number, or STREAM_GONE.
int begin_reopen(stdata_t* stp, FileFlags flag) {
  MatesGuard guard{stp};
  while (stdata_t* busy = guard.changing()) {
    if (may_not_wait(flag)) return EAGAIN;
    if (!guard.await(busy, SignalMode::interruptible)) return EINTR;
  }
  // Checked only after the wait, since the head may have been abandoned during it. The caller's
  // hold keeps stp itself readable until then.
  if (stp->sd_vnode == nullptr) return STREAM_GONE;
  if (has(stp->sd_flag, SDF_READERR | SDF_WRITEERR)) return EIO;
  stp->sd_flag |= SDF_OPENING;
  return 0;
}

// SDF_OPENING keeps the plumbing still.
int reopen(stdata_t* stp, dev_t* devp, FileFlags flag, cred* crp) {
  if (int error = begin_reopen(stp, flag)) return error;

  int error = 0;
  // Each pass reopens the queue below wq, so the head itself is skipped. With one module over a
  // driver, qreopen is called twice, module first. The first error ends the walk.
  for (queue_t* wq = stp->sd_wrq; error == 0 && SAMESTR(wq); wq = wq->q_next) {
    error = qreopen(RD(wq->q_next), devp, flag, crp);
  }

  MutexGuard guard{stp->sd_lock};
  // Done even if a qreopen failed, for the waiters must go on in either case. A reopen thus also
  // clears an earlier hangup.
  stp->sd_flag &= ~(SDF_HANGUP | SDF_OPENING | SDF_READERR | SDF_WRITEERR);
  stp->sd_rerror = stp->sd_werror = 0;
  cv_broadcast(&stp->sd_monitor);
  return error;
}

stdata_t* new_head(vnode_t* vp) {
  queue_t* rq = allocq();
  stdata_t* stp = shalloc(rq);
  // Set before stropen stores the head in v_stream, so no other opener can find it unmarked.
  stp->sd_flag = SDF_OPENING;
  stp->sd_vnode = vp;
  stp->sd_closetime = DEFAULT_CLOSE_TIME_MS;
  stp->sd_maxblk = ANY_SIZE;
  for (queue_t* q : {rq, WR(rq)}) {
    q->q_ptr = stp;
    q->q_stream = stp;
  }
  const bool fifo = is_fifo(stp);
  setq(rq, fifo ? &fifo_strdata : &strdata, fifo ? &fifo_stwdata : &stwdata, nullptr, nullptr, QF_NOPERIM,
       SQT_UNRESTRICTED, false);
  set_qend(rq);
  return stp;
}

void finish_open(stdata_t* stp) {
  MutexGuard guard{stp->sd_lock};
  stp->sd_flag &= ~SDF_OPENING;
  refresh_packet_sizes(stp);
  cv_broadcast(&stp->sd_monitor);
}

void abandon_head(stdata_t* stp) {
  retire_head_queues(stp);
  {
    // v_stream is cleared before sd_vnode. An opener that sees the null sd_vnode and looks again
    // therefore cannot find this same head.
    MutexGuard guard{stp->sd_vnode->v_lock};
    stp->sd_vnode->v_stream = nullptr;
  }
  {
    MutexGuard guard{stp->sd_lock};
    stp->sd_vnode = nullptr;
    stp->sd_flag &= ~SDF_OPENING;
    cv_broadcast(&stp->sd_monitor);
  }
  freeq(head_read_queue(stp));
  // Drops only the opener's own hold. Waiters still have theirs, and give them up in stropen.
  shfree(stp);
}

bool covers(const apcommon& entry, dev_t dev) {
  if (entry.apc_major != getmajor(dev)) return false;
  // Configured minors are translated by ddi_getiminor before they are compared with the device's.
  // A range includes both ends: 2 to 5 covers 5 but not 6.
  const auto driver_minor = [&](minor_t minor) { return ddi_getiminor(makedevice(entry.apc_major, minor)); };
  switch (entry.apc_cmd) {
    case AutopushScope::all_minors: return true;
    case AutopushScope::one_minor: return driver_minor(entry.apc_minor) == getminor(dev);
    case AutopushScope::minor_range:
      return driver_minor(entry.apc_minor) <= getminor(dev) && getminor(dev) <= driver_minor(entry.apc_lastminor);
    default: return false;
  }
}

autopush_t* hold_autopush_entry(dev_t dev) {
  MutexGuard guard{sad_lock};
  // Different majors can share a chain, which is why covers compares the major too. With a mask of
  // 63, majors 6 and 70 both land in chain 6.
  for (autopush_t& entry : chain<&autopush_t::ap_nextp>(strpcache[getmajor(dev) & strpmask])) {
    if (!covers(entry.ap_common, dev)) continue;
    // The count keeps the entry alive once sad_lock is dropped, as it must be while modules are
    // attached. autopush_modules gives it back, and frees the entry if it was the last.
    entry.ap_cnt++;
    return &entry;
  }
  return nullptr;
}

int push_configured_modules(stdata_t* stp, const autopush_t& entry, dev_t dev, cred* crp) {
  for (uint32_t i = 0; i < entry.ap_common.apc_npush; i++) {
    // Looked at again before each module, since a hangup or error may come up while the one before
    // is attached. Modules already pushed stay on.
    if (has(stp->sd_flag, SDF_HANGUP)) return ENXIO;
    if (has(stp->sd_flag, SDF_READERR | SDF_WRITEERR)) return EIO;
    if (stp->sd_pushcnt >= nstrpush || !findmodbyindex(entry.ap_list[i])) return EINVAL;
    if (int error = attach_module(stp, head_read_queue(stp), entry.ap_list[i], dev, crp)) return error;

    MutexGuard guard{stp->sd_lock};
    // With apd_anchor 2, the anchor is set to 2 as the second module goes on. An apd_anchor of 0
    // never matches, as the count is at least 1 here.
    if (++stp->sd_pushcnt == static_cast<int>(entry.ap_data.apd_anchor)) stp->sd_anchor = stp->sd_pushcnt;
  }
  return 0;
}

int autopush_modules(stdata_t* stp, dev_t dev, cred* crp) {
  autopush_t* entry = hold_autopush_entry(dev);
  if (entry == nullptr) return 0;
  const int error = push_configured_modules(stp, *entry, dev, crp);
  {
    MutexGuard guard{sad_lock};
    if (--entry->ap_cnt == 0) ap_free(entry);
  }
  if (error != 0) {
    MutexGuard guard{stp->sd_lock};
    stp->sd_flag |= SDF_REOPENFAIL;
  }
  return error;
}

int open_device(stdata_t* stp, dev_t* devp, FileFlags flag, StreamOpen sflag, cred* crp) {
  if (int error =
          qattach(head_read_queue(stp), devp, flag, sflag & ~StreamOpen::console, false, getmajor(*devp), crp, false)) {
    abandon_head(stp);
    return error;
  }
  stp->sd_strtab = streamtab_of(getmajor(*devp));  // a clone open may have changed the number
  const int error = autopush_modules(stp, *devp, crp);
  // Called even if autopush failed: unlike after a failed qattach, the head then stays in
  // v_stream, marked SDF_REOPENFAIL.
  finish_open(stp);
  return error;
}

int open_fifo(stdata_t* stp) {
  stp->sd_wput_opt = SWO_SIGPIPE;
  stp->sd_strtab = fifo_getinfo();
  {
    MutexGuard guard{stp->sd_lock};
    stp->sd_flag |= SDF_OLDNDELAY;
  }
  finish_open(stp);
  return 0;
}

}  // namespace

const module_info strm_info{.mi_idname = "strrhead", .mi_maxpsz = ANY_SIZE, .mi_hiwat = 5120, .mi_lowat = 1024};
const module_info stwm_info{.mi_idname = "strwhead"};
const qinit strdata{.qi_putp = strrput, .qi_minfo = &strm_info};
const qinit stwdata{.qi_srvp = strwsrv, .qi_minfo = &stwm_info};
const qinit fifo_strdata{.qi_putp = strrput, .qi_minfo = &fiform_info};
const qinit fifo_stwdata{.qi_srvp = strwsrv, .qi_minfo = &fifowm_info};

ssize_t head_max_packet(const stdata_t* stp, ssize_t maxpsz) {
  if (strmsgsz == 0) return maxpsz;
  // ANY_SIZE stands for no limit and is not a length, so it is dealt with before min. If strmsgsz
  // is 65536, ANY_SIZE gives 65536 and a maxpsz of 4096 stays 4096.
  if (maxpsz == ANY_SIZE) return strmsgsz;
  return min(maxpsz, is_fifo(stp) ? PIPE_ATOMIC_MAX : strmsgsz);
}

void refresh_packet_sizes(stdata_t* stp) {
  // A FIFO that is not yet connected will write to a head like its own.
  queue_t* below = stp->sd_wrq->q_next != nullptr ? stp->sd_wrq->q_next : head_read_queue(stp);
  // The lock below is released before the head's own is taken, so the two queue locks are never
  // held together here.
  MutexGuard source{below->q_lock};
  const ssize_t smallest = below->q_minpsz;
  const ssize_t largest = head_max_packet(stp, below->q_maxpsz);
  source.unlock();

  MutexGuard guard{stp->sd_wrq->q_lock};
  stp->sd_qn_minpsz = smallest;
  stp->sd_qn_maxpsz = largest;
}

int stropen(vnode_t* vp, dev_t* devp, FileFlags flag, StreamOpen sflag, cred* crp) {
  if (audit_active) audit_stropen(vp, devp, flag, crp);

  MutexGuard guard{vp->v_lock};
  while (stdata_t* existing = vp->v_stream) {
    if (is_forbidden_console(existing, sflag, crp)) return EACCES;
    {
      MutexGuard holds{existing->sd_reflock};
      // Taken while v_lock still keeps the head in v_stream. Without it, the head could be freed
      // once the lock is dropped for reopen, which may sleep.
      existing->sd_holds++;
    }
    Unlocked unlocked{vp->v_lock};
    const int error = reopen(existing, devp, flag, crp);
    shfree(existing);
    if (error != STREAM_GONE) return error;
  }

  // v_lock has been held since v_stream was found null, so two first openers cannot both make a
  // head.
  stdata_t* stp = vp->v_stream = new_head(vp);
  guard.unlock();
  return is_fifo(stp) ? open_fifo(stp) : open_device(stp, devp, flag, sflag, crp);
}
