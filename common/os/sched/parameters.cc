// The rules that hold for the scheduling parameters of every class: who may read and set them, and how a thread moves
// from one class to another.
#include <os/guards.h>
#include <os/held.h>
#include <os/lib/string.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/sched/class.h>

namespace {

// The two sides of a request, with their credentials held. Empty unless both are known.
class Parties {
 public:
  // If either side is missing the object stays empty. record_ has bare pointers to the
  // credentials, good only while this object keeps its holds.
  Parties(kthread_t* requester, kthread_t* target) {
    if (requester == nullptr || target == nullptr) return;
    if (requester->t_procp == nullptr || target->t_procp == nullptr) return;
    requester_ = credential_of(requester->t_procp);
    target_ = credential_of(target->t_procp);
    record_ = {requester->t_cid, requester_.get(), target->t_cid, target_.get(), target->t_cldata, target->t_procp};
  }

  const class_parties* get() const { return &record_; }
  // An empty pair is permitted: set_parameters in priocntl.cc calls parmsin without threads, and
  // parmsset then checks permission for each target.
  bool permitted() const { return !requester_ || hasprocperm(target_.get(), requester_.get()); }

 private:
  Held<cred_t> requester_;
  Held<cred_t> target_;
  class_parties record_{};
};

int copy_class_name_out(const char* name, const pc_vaparms_t* keyed) {
  if (keyed->pc_vaparmscnt == 0) return 0;
  const pc_vaparm_t& only = keyed->pc_parms[0];
  if (keyed->pc_vaparmscnt != 1 || only.pc_key != KEY_CLASS_NAME) return EINVAL;
  const UserPtr<char> destination{static_cast<uintptr_t>(only.pc_parm)};
  // For "RT" this copies three bytes, terminator included. A name of CLASS_NAME_SIZE characters or
  // more is cut and goes out without one.
  return destination.write(name, min(strlen(name) + 1, CLASS_NAME_SIZE));
}

// The old operations and data are saved first, because entering the new class replaces them in the
// thread. The old class is told last, when nothing can fail any more. The caller keeps the new
// class loaded, as set_parameters does with its ClassRef.
int change_class(kthread_t* t, pcparms_t* parms, cred_t* requester) {
  const thread_ops_t* old_ops = t->t_clfuncs;
  void* old_data = t->t_cldata;
  const classfuncs_t* funcs = sclass[parms->pc_cid].cl_funcs;
  if (funcs == nullptr) return EINVAL;
  if (const int error = old_ops->cl_canexit(t, requester)) return error;

  void* data;
  // Must not sleep: priocntl.cc gets here with pidlock and the process's lock held.
  if (funcs->sclass.cl_alloc(&data, AllocFlags::no_sleep) != 0) return ENOMEM;
  if (const int error = funcs->thread.cl_enterclass(t, parms->pc_cid, parms->pc_clparms, requester, data)) {
    funcs->sclass.cl_free(data);
    return error;
  }
  old_ops->cl_exitclass(old_data);
  return 0;
}

}  // namespace

int parmsin(pcparms_t* parms, kthread_t* requester, kthread_t* target, pc_vaparms_t* keyed) {
  if (parms->pc_cid == SYSTEM_CLASS) return EINVAL;
  const ClassRef cls{parms->pc_cid};
  if (!cls) return EINVAL;

  const Parties parties{requester, target};
  const int error = keyed != nullptr ? cls->cl_vaparmsin(parms->pc_clparms, parties.get(), keyed)
                                     : cls->cl_parmsin(parms->pc_clparms, parties.get());
  if (error != 0) return error;
  // Comes after the class's own check, so bad parameters are reported ahead of EPERM.
  return parties.permitted() ? 0 : EPERM;
}

// Takes no ClassRef. In priocntl.cc the class is the target's own, filled in by parmsget just
// before.
int parmsout(pcparms_t* parms, kthread_t* target, pc_vaparms_t* keyed) {
  const Parties parties{curthread, target};
  return sclass[parms->pc_cid].cl_funcs->sclass.cl_parmsout(parms->pc_clparms, parties.get(), keyed);
}

int vaparmsout(const char* class_name, pcparms_t* parms, pc_vaparms_t* keyed) {
  const ClassRef cls{parms->pc_cid};
  if (!cls) return EINVAL;
  // A caller that named no class can ask by key only for the class's name.
  return class_name != nullptr ? cls->cl_vaparmsout(parms->pc_clparms, keyed) : copy_class_name_out(cls.name(), keyed);
}

void parmsget(kthread_t* target, pcparms_t* parms) {
  parms->pc_cid = target->t_cid;
  target->t_clfuncs->cl_parmsget(target, parms->pc_clparms);
}

int parmsset(pcparms_t* parms, kthread_t* target) {
  const Parties parties{curthread, target};
  if (!parties.permitted()) return EPERM;
  // Borrowed from parties, so not to be kept after the return.
  cred_t* requester = parties.get()->requester_cred;
  if (parms->pc_cid != target->t_cid) return change_class(target, parms, requester);
  return target->t_clfuncs->cl_parmsset(target, parms->pc_clparms, curthread->t_cid, requester);
}
