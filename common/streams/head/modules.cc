// The ioctls that push, pop and list modules.
//
// sd_pushcnt and the anchor are tested only once the caller owns the plumbing: until then others may change them.

#include <devices/helpers.h>
#include <kplt/copy.h>
#include <os/copy.h>
#include <os/lib/string.h>
#include <streams/module.h>

#include "internal.h"

namespace {

// Owns the plumbing of a stream for a scope, unless it has an error.
class [[nodiscard]] Plumbing : Immovable {
 public:
  explicit Plumbing(const IoctlCall& call) : stp_{call.stp}, error_{strsyncplumb(call.stp, call.flag, call.cmd)} {}
  ~Plumbing() {
    if (error_ == 0) end_plumbing(stp_);
  }
  int error() const { return error_; }

 private:
  stdata_t* stp_;
  int error_;
};

int copy_in_name(const IoctlCall& call, const char* from, str_mlist& name) {
  const int error =
      (has(call.copyflag, CPF_USER) ? copyinstr : copystr)(from, name.l_name, sizeof name.l_name, nullptr);
  return error == 0 ? 0 : error == ENAMETOOLONG ? EINVAL : EFAULT;
}

const char* name_argument(const IoctlCall& call) { return reinterpret_cast<const char*>(call.arg); }

int copy_out_name(const IoctlCall& call, const queue_t* q, void* to) {
  str_mlist name;
  copy_string(name.l_name, module_name(q), sizeof name.l_name);
  return strcopyout(name.l_name, to, strlen(name.l_name) + 1, call.copyflag);
}

// The write queue `depth` pairs below the head's.
queue_t* queue_at(const stdata_t* stp, int depth) {
  queue_t* wq = stp->sd_wrq;
  while (depth-- > 0) wq = wq->q_next;
  return wq;
}

// The position of the anchored module: it has this many above it.
int anchor_position(const stdata_t* stp) { return stp->sd_pushcnt - stp->sd_anchor; }

bool can_insert_at(const stdata_t* stp, int position) {
  return stp->sd_pushcnt < nstrpush && position >= 0 && position <= stp->sd_pushcnt && position <= stp->sd_oc_cold;
}

int add_module(const IoctlCall& call, const char* name_address, int position) {
  stdata_t* stp = call.stp;
  if (!can_insert_at(stp, position)) return EINVAL;
  str_mlist name;
  if (int error = copy_in_name(call, name_address, name)) return error;
  const int index = findmod(name.l_name);
  if (index == NO_MODULE) return EINVAL;

  const Plumbing plumbing{call};
  if (plumbing.error() != 0 || !can_insert_at(stp, position)) {
    fmod_release(index);
    return plumbing.error() != 0 ? plumbing.error() : EINVAL;
  }
  if (int error = attach_module(stp, RD(queue_at(stp, position)), index, call.vp->v_rdev, call.crp)) return error;

  MutexGuard guard{stp->sd_lock};
  if (stp->sd_anchor != 0 && anchor_position(stp) < position) stp->sd_anchor++;
  stp->sd_pushcnt++;
  return 0;
}

// The caller owns the plumbing.
void remove_module(const IoctlCall& call, int position) {
  stdata_t* stp = call.stp;
  detach_module(RD(queue_at(stp, position + 1)), call.flag, call.crp, position != 0);

  MutexGuard guard{stp->sd_lock};
  if (stp->sd_anchor != 0 && position >= anchor_position(stp)) stp->sd_anchor = position == 0 ? 0 : stp->sd_anchor - 1;
  stp->sd_pushcnt--;
}

int read_placement(const IoctlCall& call, strmodconf& placement) {
  if (call.hung_up()) return ENXIO;
  if (mate_of(call.stp) != nullptr) return EINVAL;
  if (int error = drv_priv(call.crp)) return error;
  return call.read(placement);
}

}  // namespace

int attach_module(stdata_t* stp, queue_t* above, int index, dev_t dev, cred* crp) {
  const int error =
      qattach(above, &dev, FileFlags::none, StreamOpen::module, true, index, crp, above != head_read_queue(stp));
  if (error != 0) fmod_release(index);
  return error;
}

void detach_module(queue_t* rq, FileFlags flag, cred* crp, bool is_remove) {
  MutexGuard guard{fmodsw_lock};
  const int index = findmodbyname(module_name(WR(rq)));
  guard.unlock();
  qdetach(rq, true, flag, crp, is_remove);
  if (index != NO_MODULE) fmod_release(index);
}

void end_plumbing(stdata_t* stp) {
  MutexGuard guard{stp->sd_lock};
  stp->sd_flag &= ~SDF_PLUMBING;
  refresh_packet_sizes(stp);
  cv_broadcast(&stp->sd_monitor);
}

int ioctl_push(const IoctlCall& call) {
  if (call.hung_up()) return ENXIO;
  if (int error = add_module(call, name_argument(call), 0)) return error;
  if (call.cmd == I_PUSH && call.vp->v_type == VCHR && has(call.stp->sd_flag, SDF_ISTTY)) strctty(call.stp);
  return 0;
}

int ioctl_pop(const IoctlCall& call) {
  if (call.hung_up()) return ENXIO;
  const Plumbing plumbing{call};
  if (plumbing.error() != 0) return plumbing.error();
  if (call.stp->sd_pushcnt == 0) return EINVAL;
  if (anchor_position(call.stp) == 0 && drv_priv(call.crp) != 0) return EPERM;
  remove_module(call, 0);
  return 0;
}

int ioctl_insert(const IoctlCall& call) {
  strmodconf placement;
  if (int error = read_placement(call, placement)) return error;
  return add_module(call, placement.mod_name, placement.pos);
}

int ioctl_remove(const IoctlCall& call) {
  strmodconf placement;
  str_mlist name;
  if (int error = read_placement(call, placement)) return error;
  if (int error = copy_in_name(call, placement.mod_name, name)) return error;

  const Plumbing plumbing{call};
  if (plumbing.error() != 0) return plumbing.error();
  if (placement.pos < 0 || placement.pos >= call.stp->sd_pushcnt || placement.pos >= call.stp->sd_oc_cold)
    return EINVAL;
  const char* found = module_name(queue_at(call.stp, placement.pos + 1));
  if (strncmp(found, name.l_name, strlen(found)) != 0) return EINVAL;
  remove_module(call, placement.pos);
  return 0;
}

int ioctl_look(const IoctlCall& call) {
  queue_t* wq = call.stp->sd_wrq;
  StreamClaim claim{wq};
  if (!SAMESTR(wq) || has(wq->q_next->q_flag, QF_DRIVER)) return EINVAL;
  return copy_out_name(call, wq->q_next, reinterpret_cast<void*>(call.arg));
}

int ioctl_find(const IoctlCall& call) {
  str_mlist name;
  if (int error = copy_in_name(call, name_argument(call), name)) return error;
  const int index = findmod(name.l_name);
  if (index == NO_MODULE) return EINVAL;
  fmod_release(index);

  StreamClaim claim{call.stp->sd_wrq};
  for (const queue_t* wq = call.stp->sd_wrq; SAMESTR(wq); wq = wq->q_next) {
    if (strings_equal(module_name(wq->q_next), name.l_name)) return call.answer(1);
  }
  return call.answer(0);
}

int ioctl_list(const IoctlCall& call) {
  if (call.arg == 0) return call.answer(call.stp->sd_pushcnt + (is_fifo(call.stp) ? 0 : 1));
  str_list list;
  if (int error = call.read(list)) return error;
  if (list.sl_nmods < 1) return EINVAL;

  StreamClaim claim{call.stp->sd_wrq};
  int count = 0;
  for (const queue_t* wq = call.stp->sd_wrq; SAMESTR(wq) && count < list.sl_nmods; wq = wq->q_next) {
    const uintptr_t entry = reinterpret_cast<uintptr_t>(list.sl_modlist) + count++ * sizeof(str_mlist);
    if (int error = copy_out_name(call, wq->q_next, reinterpret_cast<void*>(entry))) return error;
  }
  return call.write(count);  // over sl_nmods, which comes first
}
