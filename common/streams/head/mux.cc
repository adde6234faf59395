// Linking streams under multiplexing drivers.
//
// A link lends the queues of the lower stream's head to the driver. While they change hands a pass-through pair sits
// just below them, with its read side blocked, so that whatever arrives waits there for its new owner.
//
// Links form a graph by major number, in which no cycle is allowed. muxifier guards the graph, and strresources the
// list of links.

#include <devices/driver.h>
#include <fs/file.h>
#include <os/log/cmn_err.h>
#include <os/ranges.h>
#include <streams/mux.h>

#include "internal.h"

struct mux_node;

struct mux_edge {
  mux_node* me_nodep;  // the lower stream's driver; null for a FIFO
  mux_edge* me_nextp;
  int me_muxid;
};

struct mux_node {
  major_t mn_imaj;
  uint16_t mn_indegree;
  mux_node* mn_originp;  // for the search: where it came from, and the next edge to try
  mux_edge* mn_startp;
  mux_edge* mn_outp;
  uint32_t mn_flags;
};

kmutex_t muxifier;

namespace {

constexpr uint32_t NODE_VISITED = 0x1;

mux_node* mux_nodes;
linkinfo_t* linkinfo_list;
int lnk_id;

major_t major_of(const stdata_t* stp) { return getmajor(stp->sd_vnode->v_rdev); }
mux_node* node_of(const stdata_t* stp) { return is_fifo(stp) ? nullptr : &mux_nodes[major_of(stp)]; }

// Whether the upper stream's driver can be reached from the lower one's.
bool linkcycle(const stdata_t* upstp, const stdata_t* lostp) {
  for (major_t major = 0; major < devcnt; major++) {
    mux_nodes[major].mn_flags &= ~NODE_VISITED;
    mux_nodes[major].mn_originp = nullptr;
  }
  for (mux_node* node = node_of(lostp); node != nullptr;) {
    if (node->mn_imaj == major_of(upstp)) return true;
    if ((node->mn_flags & NODE_VISITED) == 0) node->mn_startp = node->mn_outp;
    node->mn_flags |= NODE_VISITED;

    if (node->mn_startp == nullptr) {
      node = node->mn_originp;
      continue;
    }
    mux_node* next = std::exchange(node->mn_startp, node->mn_startp->me_nextp)->me_nodep;
    if (next == nullptr || (next->mn_flags & NODE_VISITED) != 0) continue;
    next->mn_originp = std::exchange(node, next);
  }
  return false;
}

// The link that leads to the upper driver's edge with this id, or the end of its list.
mux_edge*& find_edge(const stdata_t* upstp, int muxid) {
  mux_edge** link = &node_of(upstp)->mn_outp;
  while (*link != nullptr && (*link)->me_muxid != muxid) link = &(*link)->me_nextp;
  return *link;
}

void mux_addedge(const stdata_t* upstp, const stdata_t* lostp, int muxid) {
  auto* edge = kmem_new<mux_edge>();
  *edge = {node_of(lostp), nullptr, muxid};
  find_edge(upstp, muxid) = edge;
}

void mux_rmvedge(const stdata_t* upstp, int muxid) {
  mux_edge*& link = find_edge(upstp, muxid);
  if (link != nullptr) kmem_delete(std::exchange(link, link->me_nextp));
}

linkinfo_t* alloclink(queue_t* qtop, queue_t* qbot, file_t* fpdown) {
  auto* link = kmem_cache_new<linkinfo_t>(linkinfo_cache);
  MutexGuard guard{strresources};
  *link = {{qtop, qbot, ++lnk_id}, fpdown, linkinfo_list, nullptr};
  if (linkinfo_list != nullptr) linkinfo_list->li_prev = link;
  return linkinfo_list = link;
}

void lbfree(linkinfo_t* link) {
  MutexGuard guard{strresources};
  (link->li_prev != nullptr ? link->li_prev->li_next : linkinfo_list) = link->li_next;
  if (link->li_next != nullptr) link->li_next->li_prev = link->li_prev;
  kmem_cache_free(linkinfo_cache, link);
}

bool is_blocked(const queue_t* passthru) { return has(read_once(passthru->q_syncq->sq_flags), SQF_BLOCKED); }

// A driver that writes to the lower stream is ready for what comes back, and may well wait for it.
void pass_wput(queue_t* q, mblk_t* mp) {
  if (has(q->q_stream->sd_flag, SDF_LINKED) && is_blocked(RD(q))) unblocksq(RD(q)->q_syncq, SQF_BLOCKED, false);
  putnext(q, mp);
}

constexpr module_info passthru_info{.mi_idname = "passthru", .mi_maxpsz = ANY_SIZE, .mi_hiwat = 5120, .mi_lowat = 1024};
constexpr qinit passthru_rinit{.qi_putp = putnext, .qi_minfo = &passthru_info};
constexpr qinit passthru_winit{.qi_putp = pass_wput, .qi_minfo = &passthru_info};

queue_t* link_addpassthru(stdata_t* stp) {
  queue_t* rq = allocq();
  rq->q_stream = WR(rq)->q_stream = stp;
  setq(rq, &passthru_rinit, &passthru_winit, nullptr, nullptr, QF_QUEUEPERIM, SQT_UNRESTRICTED, false);
  blocksq(rq->q_syncq, SQF_BLOCKED, 0);
  insertq(stp, rq);
  MutexGuard guard{stp->sd_lock};
  stp->sd_pushcnt++;
  return rq;
}

// What has waited in it goes on to the head's queues.
void link_rempassthru(queue_t* rq) {
  stdata_t* stp = rq->q_stream;
  qprocsoff(rq);
  wait_svc(rq);
  freeq(rq);
  MutexGuard guard{stp->sd_lock};
  stp->sd_pushcnt--;
}

// Switches the head's queues off, and waits until nothing runs on them or can arrive.
void quiesce_head_queues(stdata_t* stp, queue_t* passthru) {
  queue_t* rq = head_read_queue(stp);
  disable_svc(rq);
  do {
    if (!is_blocked(passthru)) blocksq(passthru->q_syncq, SQF_BLOCKED, 0);
    for (queue_t* q : {rq, WR(rq)}) wait_q_syncq(q);
    wait_svc(rq);
    for (queue_t* q : {rq, WR(rq)}) wait_syncq(q->q_syncq);
    if (rq->q_syncq->sq_outer != nullptr) wait_syncq(rq->q_syncq->sq_outer);
  } while (!is_blocked(passthru));
}

void set_linked(stdata_t* stp, bool linked) {
  queue_t* rq = head_read_queue(stp);
  rq->q_ptr = WR(rq)->q_ptr = linked ? nullptr : stp;
  strlock(stp, nullptr, nullptr);
  set_flags(stp, SDF_LINKED, linked);
  relink_services(rq);
  note_flush(stp);
  strunlock(stp, nullptr);
  enable_svc(rq);
}

void lend_head_queues(stdata_t* lostp, const stdata_t* upstp, const queue_t* driver) {
  const streamtab* stab = upstp->sd_strtab;
  setq(head_read_queue(lostp), stab->st_muxrinit, stab->st_muxwinit, stab, &perdev_syncq[major_of(upstp)],
       driver->q_flag & QF_PERIMETER_KIND, driver->q_syncq->sq_type, true);
  set_linked(lostp, true);
}

void restore_head_queues(stdata_t* stp) {
  const bool fifo = is_fifo(stp);
  setq(head_read_queue(stp), fifo ? &fifo_strdata : &strdata, fifo ? &fifo_stwdata : &stwdata, nullptr, nullptr,
       QF_NOPERIM, SQT_UNRESTRICTED, true);
  set_linked(stp, false);
}

// Owns the plumbing of a lower stream, with a pass-through pair in it, for a scope. SDF_PLUMBING has been set.
class [[nodiscard]] Handover : Immovable {
 public:
  explicit Handover(stdata_t* stp) : stp_{stp}, passthru_{link_addpassthru(stp)} {}
  ~Handover() {
    link_rempassthru(passthru_);
    end_plumbing(stp_);
    MutexGuard guard{stp_->sd_lock};
    wake_everyone(stp_);
  }
  void quiesce() const { quiesce_head_queues(stp_, passthru_); }

 private:
  stdata_t* stp_;
  queue_t* passthru_;
};

int tell_driver(stdata_t* stp, int cmd, linkinfo_t* link, cred* crp, int* rvalp) {
  strioctl_t request{cmd, -1, sizeof(linkblk), reinterpret_cast<char*>(&link->li_lblk)};
  return strdoioctl(stp, &request, nullptr, FILE_NATIVE_MODEL, CPF_KERNEL | CPF_NOSIG | CPF_NOERROR | CPF_NO_RESULT,
                    crp, rvalp);
}

// Takes the plumbing of a stream that may be linked under upstp.
bool seize_lower(stdata_t* lostp, const stdata_t* upstp) {
  if (lostp == nullptr || lostp == upstp || (!is_fifo(lostp) && major_of(lostp) >= devcnt)) return false;
  if (linkcycle(upstp, lostp)) return false;
  MatesGuard guard{lostp};
  if (guard.changing() != nullptr || has(lostp->sd_flag, SDF_IOCWAIT | SDF_UNUSABLE | SDF_NOTMARK)) return false;
  lostp->sd_flag |= SDF_PLUMBING;
  return true;
}

void wait_for_plumbing(stdata_t* stp) {
  MatesGuard guard{stp};
  while (stdata_t* busy = guard.changing()) guard.await(busy, SignalMode::uninterruptible);
  stp->sd_flag |= SDF_PLUMBING;
}

}  // namespace

void mux_init() {
  mux_nodes = kmem_new_array<mux_node>(devcnt);
  for (major_t major = 0; major < devcnt; major++) mux_nodes[major].mn_imaj = major;
}

queue_t* getendq(queue_t* q) {
  while (SAMESTR(q)) q = q->q_next;
  return q;
}

linkinfo_t* findlinks(stdata_t* stp, int index, LinkFlags flag) {
  if (is_fifo(stp)) return nullptr;
  StreamClaim claim{stp->sd_wrq};
  const queue_t* top = has(flag, LinkFlags::normal) ? getendq(stp->sd_wrq) : nullptr;

  // A persistent link belongs to the driver rather than to a stream.
  MutexGuard guard{strresources};
  for (linkinfo_t& link : chain<&linkinfo_t::li_next>(linkinfo_list)) {
    const linkblk& block = link.li_lblk;
    if (block.l_qtop == top && (index == 0 || index == block.l_index) && find_edge(stp, block.l_index) != nullptr)
      return &link;
  }
  return nullptr;
}

int mlink(vnode_t* vp, int cmd, int fd, cred* crp, int* rvalp) {
  stdata_t* stp = vp->v_stream;
  if (has(stp->sd_flag, SDF_HANGUP)) return ENXIO;
  if (is_fifo(stp) || stp->sd_strtab == nullptr || stp->sd_strtab->st_muxwinit == nullptr) return EINVAL;
  const FileRef file{fd};
  if (!file) return EBADF;
  if (major_of(stp) >= devcnt) return EINVAL;

  MutexGuard guard{muxifier};
  if (has(stp->sd_flag, SDF_LINKED)) return ENXIO;
  stdata_t* lostp = file->f_vnode->v_stream;
  if (!seize_lower(lostp, stp)) return EINVAL;
  queue_t* driver;
  {
    StreamClaim claim{stp->sd_wrq};
    driver = getendq(stp->sd_wrq);
  }

  const Handover handover{lostp};
  handover.quiesce();
  lend_head_queues(lostp, stp, driver);
  linkinfo_t* link = alloclink(cmd == I_PLINK ? nullptr : driver, lostp->sd_wrq, file.get());
  if (int error = tell_driver(stp, cmd, link, crp, rvalp)) {
    lbfree(link);
    handover.quiesce();
    flushq(lostp->sd_wrq, FlushScope::all);
    restore_head_queues(lostp);
    return error;
  }

  file_hold(file.get());
  mux_addedge(stp, lostp, link->li_lblk.l_index);
  *rvalp = link->li_lblk.l_index;
  MutexGuard upper{stp->sd_lock};
  if (cmd == I_LINK) stp->sd_flag |= SDF_LINKS;
  return 0;
}

int munlink(stdata_t* stp, linkinfo_t* linkp, LinkFlags flag, cred* crp, int* rvalp) {
  MutexGuard guard{muxifier, already_held};  // the caller's
  file_t* lower = linkp->li_fpdown;
  stdata_t* lostp = lower->f_vnode->v_stream;
  wait_for_plumbing(lostp);
  {
    const Handover handover{lostp};
    if (int error = tell_driver(stp, has(flag, LinkFlags::normal) ? I_UNLINK : I_PUNLINK, linkp, crp, rvalp)) {
      if (!has(flag, LinkFlags::closing)) return error;
      cmn_err(Severity::warning, "KERNEL: munlink: could not perform unlink ioctl, closing anyway (%d)\n", error);
    }
    // Before anybody else can look for it.
    mux_rmvedge(stp, linkp->li_lblk.l_index);
    lbfree(linkp);
    guard.unlock();

    handover.quiesce();
    flushq(head_read_queue(lostp), FlushScope::all);
    flushq(lostp->sd_wrq, FlushScope::all);
    restore_head_queues(lostp);
  }
  closef(lower);
  return 0;
}

int munlinkall(stdata_t* stp, LinkFlags flag, cred* crp, int* rvalp) {
  for (;;) {
    MutexGuard guard{muxifier};
    linkinfo_t* link = findlinks(stp, 0, flag);
    if (link == nullptr) return 0;
    guard.hand_over();  // munlink lets go of it
    if (int error = munlink(stp, link, flag, crp, rvalp)) return error;
  }
}
