// Synchronous transfers: calling the next module's read, write and information procedures inside its perimeter, and
// the copying that they do.

#include <kplt/copy.h>
#include <os/ranges.h>
#include <streams/flow_trace.h>
#include <streams/framework.h>
#include <streams/sync_io.h>

namespace {

// The queue of q's side in the next pair down, if it takes part. sd_lock keeps the plumbing still.
queue_t* synchronous_queue_below(queue_t* q) {
  queue_t* below = WR(q)->q_next;
  if (below == nullptr) return nullptr;
  if (is_read_side(q)) below = OTHERQ(below);
  return below->q_struiot != SyncUioType::never ? below : nullptr;
}

queue_t* copying_queue(const queue_t* q) {
  return is_read_side(q) ? q->q_stream->sd_struiordq : q->q_stream->sd_struiowrq;
}

enum class Request { transfer, information };

// Enters, as a put would, the perimeter of the queue that is to serve the request, and returns that queue; or null
// when there is none. Entered with sd_lock held, which it releases.
queue_t* enter_below(queue_t* q, Request request) {
  stdata_t* stp = q->q_stream;
  MutexGuard head{stp->sd_lock, already_held};
  queue_t* below = synchronous_queue_below(q);
  if (below == nullptr) return nullptr;
  const qinit* procedures = below->q_qinfo;
  const bool served = request == Request::transfer ? procedures->qi_rwp != nullptr && copying_queue(q) != nullptr
                                                   : procedures->qi_infop != nullptr;
  if (!served) return nullptr;

  // A waiter is not counted inside, so the pair could be popped and freed under it. Its reference prevents that.
  syncq_t* sq = below->q_syncq;
  MutexGuard guard{sq->sq_lock};
  below->q_refcnt++;
  head.unlock();
  const bool alone = !has(sq->sq_flags, SQF_CIPUT);
  while (has(sq->sq_flags, SQF_BUSY) || (alone && sq->sq_count != 0)) {
    sq->sq_flags |= SQF_WAKEWAIT;
    cv_wait(&sq->sq_wait, &sq->sq_lock);
  }
  if (--below->q_refcnt == 0) cv_broadcast(&below->q_sync);
  if (has(below->q_flag, QF_PROCSOFF)) return nullptr;

  sq->sq_count++;
  if (alone) sq->sq_flags |= SQF_EXCL;
  return below;
}

void leave(queue_t* q) {
  mutex_enter(&q->q_syncq->sq_lock);
  finish_put(q->q_syncq, q);  // lets go of sq_lock
}

// "Not full" is read without q_lock, as canput reads it, and for the same reason.
bool refuses_writer(queue_t* q) {
  if (!has(read_once(q->q_flag), QF_FULL)) return false;
  QueueGuard guard{q};
  if (has(q->q_flag, QF_FULL)) q->q_flag |= QF_SYNCWAIT;
  return has(q->q_flag, QF_FULL);
}

void trace_transfer(const queue_t* q, const mblk_t* mp) {
  if (mp != nullptr) trace_message(mp, q, FlowEvent::rwnext, mp->b_rptr - mp->b_datap->db_base);
}

[[gnu::noinline]] int move_without_faulting(void* buffer, size_t count, uio_rw direction, uio_t* uiop) {
  on_trap_data_t trap;
  if (on_trap(&trap)) {
    no_trap();
    return EWOULDBLOCK;
  }
  const int error = uiomove(buffer, count, direction, uiop);
  no_trap();
  return error;
}

int move_with_checksum(dblk_t* dbp, size_t count, uio_rw direction, uio_t* uiop, bool noblock) {
  const bool odd = has(dbp->db_struioflag, STRUIOF_IP) && (dbp->db_struioptr - dbp->db_struiobase) % 2 != 0;
  if (direction == UIO_WRITE) dbp->db_struioflag |= STRUIOF_IP;
  const auto copy = direction == UIO_READ ? uioipcopyout : uioipcopyin;
  return copy(dbp->db_struioptr, count, uiop, &dbp->db_struioun.u16, odd, noblock);
}

int move_window(dblk_t* dbp, size_t count, SyncUioType type, uio_rw direction, uio_t* uiop, bool noblock) {
  switch (type) {
    case SyncUioType::copy:
      return (noblock ? move_without_faulting : uiomove)(dbp->db_struioptr, count, direction, uiop);
    case SyncUioType::checksum: return move_with_checksum(dbp, count, direction, uiop, noblock);
    default: return EIO;
  }
}

int move_windows(const queue_t* copier, mblk_t* mp, uio_rw direction, uio_t* uiop, bool noblock) {
  const SyncUioType type = copier != nullptr ? copier->q_struiot : SyncUioType::copy;
  for (mblk_t& block : chain<&mblk_t::b_cont>(mp)) {
    dblk_t* dbp = block.b_datap;
    if ((dbp->db_struioflag & (STRUIOF_SPEC | STRUIOF_DONE)) != STRUIOF_SPEC) continue;
    const ssize_t before = uiop->uio_resid;
    const ssize_t count = min<ssize_t>(dbp->db_struiolim - dbp->db_struioptr, before);
    if (count <= 0) continue;

    const int error = move_window(dbp, count, type, direction, uiop, noblock);
    if (error == 0 || error == EWOULDBLOCK) dbp->db_struioptr += before - uiop->uio_resid;
    if (error != 0) return error;
    dbp->db_struioflag |= STRUIOF_DONE;
  }
  return 0;
}

}  // namespace

int rwnext(queue_t* q, struiod_t* dp) {
  // The head's reader comes with sd_lock held; enter_below lets go of it.
  if (q != head_read_queue(q->q_stream)) mutex_enter(&q->q_stream->sd_lock);
  queue_t* below = enter_below(q, Request::transfer);
  if (below == nullptr) return EINVAL;
  ScopeExit leaving{[below] { leave(below); }};

  if (is_read_side(q)) {
    const int error = below->q_qinfo->qi_rwp(below, dp);
    trace_transfer(below, dp->d_mp);
    return error;
  }
  if (refuses_writer(below)) return EWOULDBLOCK;
  trace_transfer(below, dp->d_mp);
  return below->q_qinfo->qi_rwp(below, dp);
}

int infonext(queue_t* q, infod_t* idp) {
  mutex_enter(&q->q_stream->sd_lock);  // for enter_below to let go of
  queue_t* below = enter_below(q, Request::information);
  if (below == nullptr) return EINVAL;
  const int error = below->q_qinfo->qi_infop(below, idp);
  leave(below);
  return error;
}

int struioput(queue_t* q, mblk_t* mp, struiod_t* dp, bool noblock) {
  return move_windows(q->q_stream->sd_struiordq, mp, UIO_READ, &dp->d_uio, noblock);
}

int struioget(queue_t* q, mblk_t* mp, struiod_t* dp, bool noblock) {
  return move_windows(q->q_stream->sd_struiowrq, mp, UIO_WRITE, &dp->d_uio, noblock);
}

bool isuioq(queue_t* q) { return q == copying_queue(q); }
