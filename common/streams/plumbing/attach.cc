// The life of a module or driver instance: giving a queue pair its procedures and perimeter, and opening and closing
// it.

#include <devices/driver.h>
#include <os/log/cmn_err.h>
#include <streams/framework.h>
#include <streams/module.h>

namespace {

kmutex_t perdm_lock;  // guards the making of shared perimeters

// The first test on these in makes_sense refuses any sharing without an inner perimeter or without
// shared_put.
constexpr DriverFlags SHARING_FLAGS = DriverFlags::shared_put | DriverFlags::shared_open_close |
                                      DriverFlags::shared_callbacks | DriverFlags::shared_service;
constexpr DriverFlags CONCURRENCY_FLAGS = SHARING_FLAGS | DriverFlags::mt_safe | DriverFlags::per_module |
                                          DriverFlags::outer_perimeter | DriverFlags::exclusive_open_close;

// per_module doubles as the mask: per_queue and per_pair can match only if their bits lie within
// it. With none of its bits set the result is QF_NOPERIM.
QueueFlags inner_perimeter(DriverFlags flags) {
  const DriverFlags kind = flags & DriverFlags::per_module;
  if (kind == DriverFlags::per_queue) return QF_QUEUEPERIM;
  if (kind == DriverFlags::per_pair) return QF_PAIRPERIM;
  return kind == DriverFlags::per_module ? QF_MODPERIM : QF_NOPERIM;
}

// An outer perimeter cannot go with a per-module inner one, and exclusive_open_close needs an
// outer one. For example, mt_safe with per_pair, shared_put and shared_service passes every test
// but the last, which wants QF_MODPERIM for a shared service.
bool makes_sense(DriverFlags flags) {
  using enum DriverFlags;
  const QueueFlags inner = inner_perimeter(flags);
  if (has(flags, old_style) || !has(flags, mt_safe)) return false;
  if (has(flags, outer_perimeter) ? inner == QF_MODPERIM : has(flags, exclusive_open_close)) return false;
  if (has(flags, SHARING_FLAGS) && (inner == QF_NOPERIM || !has(flags, shared_put))) return false;
  return !has(flags, shared_service) || inner == QF_MODPERIM;
}

SyncType perimeter_type(DriverFlags flags) {
  SyncType type = inner_perimeter(flags) == QF_NOPERIM ? SQT_UNRESTRICTED : SQT_ALL_OUTER;
  if (has(flags, DriverFlags::shared_put)) type |= SQT_CIPUT;
  if (has(flags, DriverFlags::shared_open_close)) type |= SQT_CIOC;
  if (has(flags, DriverFlags::shared_callbacks)) type |= SQT_CICB;
  if (has(flags, DriverFlags::shared_service)) type |= SQT_CISVC;
  // Taken out last, so that neither the base type nor a sharing flag can bring it back.
  if (has(flags, DriverFlags::exclusive_open_close)) type &= ~SQT_COOC;
  return type;
}

void set_type(syncq_t* sq, SyncType type) {
  MutexGuard guard{sq->sq_lock};
  sq->sq_type = type;
  // Only the SQF_CHORES bits outlive a change of type. SQF_CIPUT repeats SQT_CIPUT, so the two
  // have to change together.
  sq->sq_flags = (sq->sq_flags & SQF_CHORES) | (has(type, SQT_CIPUT) ? SQF_CIPUT : PerimeterFlags{});
  sq->sq_svcflags &= ~SQS_CLOSEWAIT;
}

// The perimeter of another major number or module with the same streamtab. What an unloaded one remembers of its
// streamtab proves nothing, since the address may be another module's by now.
syncq_t* setq_finddm(const streamtab* stab) {
  for (major_t major = 0; major < devcnt; major++) {
    if (perdev_syncq[major].dm_str == stab && streamtab_of(major) == stab) return perdev_syncq[major].dm_sq;
  }
  for (int index = 0; index < fmodcnt; index++) {
    if (permod_syncq[index].dm_str == stab && fmodsw[index].f_str == stab) return permod_syncq[index].dm_sq;
  }
  return nullptr;
}

// The perimeter that all instances share, found or made; with a type of 0 an outer one.
syncq_t* shared_perimeter(perdm_t* dmp, const streamtab* stab, SyncType type) {
  // Held over both the search and the making, so that two first opens with the same streamtab
  // cannot each make a perimeter.
  MutexGuard guard{perdm_lock};
  if (dmp->dm_sq == nullptr) dmp->dm_sq = setq_finddm(stab);
  if (dmp->dm_sq == nullptr) {
    syncq_t* sq = new_syncq();
    set_type(sq, type);
    // An empty ring points at itself. each_inner starts at sq_onext and stops on reaching the
    // outer again, so null links would be followed.
    if (!any(type)) sq->sq_onext = sq->sq_oprev = sq;
    dmp->dm_sq = sq;
  }
  // Stored even if the perimeter was there already: a module loaded again may have its streamtab
  // at another address, and setq_finddm compares addresses.
  dmp->dm_str = stab;
  return dmp->dm_sq;
}

// With `lock` false no other thread may be able to reach the queue, as when qattach sets up a pair
// it has just allocated.
void set_procedures(queue_t* q, const qinit* procedures, QueueFlags qflag, bool lock) {
  if (lock) mutex_enter(&q->q_lock);
  const module_info* info = procedures->qi_minfo;
  q->q_qinfo = procedures;
  q->q_hiwat = info->mi_hiwat;
  q->q_lowat = info->mi_lowat;
  q->q_minpsz = info->mi_minpsz;
  q->q_maxpsz = info->mi_maxpsz;
  // The old kind is cleared first, so that a queue set up a second time does not end up with two.
  q->q_flag = (q->q_flag & ~QF_PERIMETER_KIND) | QF_READWAIT | qflag;
  // A single queue with the value `never` makes copying_queue give up on that side of the stream.
  q->q_struiot = has(q->q_flag, QF_SYNCUIO) ? procedures->qi_struiot : SyncUioType::never;
  if (lock) mutex_exit(&q->q_lock);
}

// Open enters the perimeter with the same claim as close does in qdetach. Whom that keeps out
// depends on the type set_type has stored.
int call_open(queue_t* rq, dev_t* devp, FileFlags oflag, StreamOpen sflag, cred* crp) {
  entersq(rq->q_syncq, SQE_OPENCLOSE);
  const int error = rq->q_qinfo->qi_qopen(rq, devp, oflag, sflag, crp);
  leavesq(rq->q_syncq, SQE_OPENCLOSE);
  return error;
}

void change_flags(queue_t* q, QueueFlags set, QueueFlags clear) {
  MutexGuard guard{q->q_lock};
  q->q_flag = (q->q_flag & ~clear) | set;
}

}  // namespace

// On EINVAL neither output has been written, so a caller must not go on to use them.
int devflg_to_qflag(const streamtab* stab, DriverFlags devflag, QueueFlags* qflagp, SyncType* sqtypep) {
  if (!makes_sense(devflag)) {
    cmn_err(Severity::warning, "stropen: bad MT flags (0x%x) in driver '%s'", raw(devflag & CONCURRENCY_FLAGS),
            stab->st_rdinit->qi_minfo->mi_idname);
    return EINVAL;
  }
  *qflagp = inner_perimeter(devflag);
  if (has(devflag, DriverFlags::outer_perimeter)) *qflagp |= QF_OUTERPERIM;
  if (has(devflag, DriverFlags::synchronous)) *qflagp |= QF_SYNCUIO;
  if (has(devflag, DriverFlags::hot_plumb)) *qflagp |= QF_HOTPLUMB;
  *sqtypep = perimeter_type(devflag);
  return 0;
}

void setq(queue_t* rq, const qinit* rinit, const qinit* winit, const streamtab* stab, perdm_t* dmp, QueueFlags qflag,
          SyncType sqtype, bool lock) {
  queue_t* wq = WR(rq);
  drop_perimeters(rq);
  set_type(rq->q_syncq, sqtype);
  set_procedures(rq, rinit, qflag, lock);
  set_procedures(wq, winit, qflag, lock);

  if (has(qflag, QF_QUEUEPERIM)) {
    wq->q_syncq = new_syncq();
    set_type(wq->q_syncq, sqtype);
  }
  if (has(qflag, QF_MODPERIM)) rq->q_syncq = wq->q_syncq = shared_perimeter(dmp, stab, sqtype | SQT_SHARED);
  // A shared inner perimeter and an outer one would both live in dmp's single dm_sq. makes_sense
  // refuses the two together, so one slot is enough.
  if (has(qflag, QF_OUTERPERIM)) {
    syncq_t* outer = shared_perimeter(dmp, stab, SyncType{});
    outer_insert(outer, rq->q_syncq);
    // Queues that share a perimeter put it on the ring once. A second insertion would relink a
    // node that is already there and break the ring.
    if (wq->q_syncq != rq->q_syncq) outer_insert(outer, wq->q_syncq);
  }
}

// `index` is a slot of fmodsw for a module and a major number for a driver. The new pair is not on
// the stream until its open routine calls qprocson.
int qattach(queue_t* qp, dev_t* devp, FileFlags oflag, StreamOpen sflag, bool is_module, int index, cred* crp,
            bool insert) {
  const streamtab* stab = is_module ? fmodsw[index].f_str : streamtab_of(index);
  if (stab == nullptr) return ENXIO;
  QueueFlags qflag;
  SyncType sqtype;
  const DriverFlags devflag = is_module ? fmodsw[index].f_flag : devopsp[index]->devo_cb_ops->cb_flag;
  if (int error = devflg_to_qflag(stab, devflag, &qflag, &sqtype)) return error;

  queue_t* rq = allocq();
  queue_t* wq = WR(rq);
  rq->q_stream = wq->q_stream = qp->q_stream;
  setq(rq, stab->st_rdinit, stab->st_wrinit, stab, is_module ? &permod_syncq[index] : &perdev_syncq[index],
       is_module ? qflag : qflag | QF_DRIVER, sqtype, false);
  // insertq takes q_next as the queue above when QF_OPENLINK is set, and otherwise links the pair
  // right below the head.
  if (insert) {
    rq->q_next = qp;
    rq->q_flag |= QF_OPENLINK;
  }

  const int error = call_open(rq, devp, oflag, is_module ? StreamOpen::module : sflag, crp);
  if (error == 0) return 0;

  // Open may have failed before insertq cleared the flag, or after it linked the pair, which must
  // then come off before qdetach frees it. Close is not called for an open that failed.
  change_flags(rq, QueueFlags{}, QF_OPENLINK);
  if (qprocsareon(rq)) qprocsoff(rq);
  qdetach(rq, false, FileFlags::none, crp, false);
  return error;
}

// Open gets a copy of the device number, so a change it makes there is lost. A failure marks the
// stream but leaves the pair in place.
int qreopen(queue_t* qp, dev_t* devp, FileFlags flag, cred* crp) {
  dev_t dev = *devp;
  const int error = has(qp->q_flag, QF_DRIVER) ? call_open(qp, &dev, flag, StreamOpen::device, crp)
                                               : call_open(qp, &dev, FileFlags::none, StreamOpen::module, crp);
  if (error != 0) {
    MutexGuard guard{qp->q_stream->sd_lock};
    qp->q_stream->sd_flag |= SDF_REOPENFAIL;
  }
  return error;
}

// With `call_close`, the close routine has to call qprocsoff before it returns, which the ASSERT
// checks. Otherwise the pair must be off the stream already.
void qdetach(queue_t* rq, bool call_close, FileFlags flag, cred* crp, bool is_remove) {
  queue_t* wq = WR(rq);
  if (read_once(rq->q_stream->sd_qhead) != nullptr) stream_runservice(rq->q_stream);

  if (call_close) {
    wait_q_syncq(wq);
    entersq(rq->q_syncq, SQE_OPENCLOSE);
    if (is_remove) change_flags(rq, QF_DETACHING, QueueFlags{});
    rq->q_qinfo->qi_qclose(rq, flag, crp);
    leavesq(rq->q_syncq, SQE_OPENCLOSE);
    ASSERT(!qprocsareon(rq));
  } else {
    disable_svc(rq);
  }

  for (queue_t* q : {rq, wq}) {
    flushq(q, FlushScope::all);
    // Whoever this queue has refused must try the one that takes its place.
    backenable_all(q);
  }
  // A service procedure that is still running may use q_next, so the links are cleared and the
  // pair freed only after this wait.
  wait_svc(rq);
  rq->q_next = wq->q_next = nullptr;
  freeq(rq);
}

// On a reopen this does nothing: insertq has cleared QF_OPENLINK and set the read queue's q_next.
void qprocson(queue_t* rq) {
  if (has(rq->q_flag, QF_OPENLINK) || (rq->q_next == nullptr && WR(rq)->q_next == nullptr)) insertq(rq->q_stream, rq);
}

void qprocsoff(queue_t* rq) {
  if (has(rq->q_flag, QF_PROCSOFF)) return;
  disable_svc(rq);
  removeq(rq);
}

// A q_next of its own proves nothing: qattach sets it before linking, and unlink_pair leaves it
// set. What counts is whether the write queue above leads back to this pair.
bool qprocsareon(queue_t* rq) { return rq->q_next != nullptr && WR(rq->q_next)->q_next == WR(rq); }
