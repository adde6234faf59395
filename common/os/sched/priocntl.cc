// The calls by which programs steer their scheduling: priocntl, nice and yield.
//
// A request on a set holds pidlock from first to last, and one process's lock at a time.
#include <kplt/dispatch.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/proc/syscall.h>
#include <os/sched/class.h>
#include <os/sched/procset.h>
#include <os/sched/syscalls.h>

namespace {

// One administrative request at a time. Not the shutdown lock: a shutdown that finds that taken gives up, and anyone
// may make this request.
kmutex_t class_admin_lock;

bool names_lwp(const procset_t& set) { return set.p_lidtype == idtype_t::lwpid || set.p_ridtype == idtype_t::lwpid; }

// What a request does to the members of a set. pidlock is held throughout; each process's lock is held around what is
// done to that process or to one of its LWPs. The walks of procset.h call the two entry points, with `arg` the walk.
template <typename Request>
struct SetWalk {
  int (*on_process)(proc_t* p, Request& request);  // a whole process in the set
  int (*on_lwp)(kthread_t* t, Request& request);   // one of the caller's LWPs, in the set without its process
  Request& request;

  int process(proc_t* p) {
    MutexGuard guard{p_lock(p)};
    return on_process(p, request);
  }

  static int each_process(proc_t* p, void* arg) { return static_cast<SetWalk*>(arg)->process(p); }

  // dotolwp_locked holds the caller's process lock.
  static int each_lwp(void* arg, kthread_t* t) {
    auto* walk = static_cast<SetWalk*>(arg);
    return walk->on_lwp(t, walk->request);
  }
};

template <typename Request>
SetWalk(int (*)(proc_t*, Request&), int (*)(kthread_t*, Request&), Request&) -> SetWalk<Request>;

// Applies a request to each whole process in the set, then to each of the caller's LWPs in it without its process.
// pidlock is held. An LWP's error wins, unless the processes have given one other than ESRCH.
template <typename Request>
int apply_to_set(procset_t& set, SetWalk<Request> walk) {
  ASSERT(mutex_owned(&pidlock));
  if (cur_inset_only(&set)) {
    if (!names_lwp(set)) return walk.process(curproc());
    MutexGuard guard{p_lock(curproc())};
    return walk.on_lwp(curthread, walk.request);
  }

  const int by_process = dotoprocs_locked(&set, SetWalk<Request>::each_process, &walk);
  if (!names_lwp(set) || (by_process != 0 && by_process != ESRCH)) return by_process;
  const int by_lwp = dotolwp_locked(&set, SetWalk<Request>::each_lwp, &walk);
  return by_lwp == ESRCH ? by_process : by_lwp;
}

// A walk spares init unless it is alone, which is for changes; a question is to be answered for it too.
bool init_is_member(const procset_t& set) { return !cur_inset_only(&set) && procinset(proc_init, &set); }

// A refusal for lack of permission does not stop the others from being changed.
struct SetParameters {
  pcparms_t parms;
  bool refused = false;
};

int set_thread_parms(kthread_t* t, SetParameters& request) {
  const int error = parmsset(&request.parms, t);
  if (error != EPERM) return error;
  request.refused = true;
  return 0;
}

int setparms(proc_t* p, SetParameters& request) {
  int first_error = 0;
  for (kthread_t& t : threads_of(p)) {
    const int error = set_thread_parms(&t, request);
    if (first_error == 0) first_error = error;
  }
  return first_error;
}

// Finds the thread of a class with the highest priority, the first of equals. Its parameters are read as it is found,
// so that no lock has to be kept for it.
struct GetParameters {
  pcparms_t parms;  // pc_cid is the class wanted; ANY_CLASS takes that of the first thread seen
  pc_vaparms_t* keyed;
  int examined = 0;  // processes and single LWPs
  const proc_t* chosen = nullptr;
  pid_t chosen_pid = 0;
  int chosen_priority = 0;
  int chosen_error = 0;

  void consider(kthread_t* t) {
    if (parms.pc_cid == ANY_CLASS) parms.pc_cid = t->t_cid;
    if (t->t_cid != parms.pc_cid) return;
    const int priority = t->t_clfuncs->cl_globpri(t);
    if (chosen != nullptr && priority <= chosen_priority) return;
    chosen = t->t_procp;
    chosen_pid = pid_of(chosen);
    chosen_priority = priority;
    parmsget(t, &parms);
    chosen_error = parmsout(&parms, t, keyed);
  }
};

int threadcmp(kthread_t* t, GetParameters& request) {
  request.examined++;
  request.consider(t);
  return 0;
}

int proccmp(proc_t* p, GetParameters& request) {
  if (p->p_tlist != nullptr) request.examined++;
  for (kthread_t& t : threads_of(p)) request.consider(&t);
  return 0;
}

struct NiceRequest {
  pcnice_t nice;
  id_t realtime_class;  // has no use for a nice value
};

int setthreadnice(kthread_t* t, NiceRequest& request) {
  pcnice_t& nice = request.nice;
  const bool setting = nice.pc_op == NiceOperation::set;
  if (setting && t->t_cid == request.realtime_class) return 0;
  int current;
  if (const int error = t->t_clfuncs->cl_donice(t, curcred(), 0, &current)) return error;
  if (!setting) {
    nice.pc_val = min(nice.pc_val, current);
    return 0;
  }
  const int wanted = clamp(nice.pc_val, -2 * NICE_RANGE, 2 * NICE_RANGE);
  return t->t_clfuncs->cl_donice(t, curcred(), wanted - current, nullptr);
}

int setprocnice(proc_t* p, NiceRequest& request) {
  if (p->p_tlist == nullptr) return ESRCH;
  if (request.nice.pc_op == NiceOperation::set) {
    MutexGuard guard{p->p_crlock};
    if (!hasprocperm(p->p_cred, curcred())) return EPERM;
  }
  int last_error = 0;
  for (kthread_t& t : threads_of(p)) {
    if (const int error = setthreadnice(&t, request)) last_error = error;
  }
  return last_error;
}

int set_parameters(UserPtr<procset_t> set_address, const pcparms_t& parms, pc_vaparms_t* keyed) {
  SetParameters request{parms};
  if (const int error = parmsin(&request.parms, nullptr, nullptr, keyed)) return error;
  procset_t set;
  if (set_address.read(set) != 0) return EFAULT;

  const ClassRef stays_loaded{parms.pc_cid};
  if (!stays_loaded) return EINVAL;
  MutexGuard guard{pidlock};
  if (const int error = apply_to_set(set, SetWalk{setparms, set_thread_parms, request})) return error;
  return request.refused ? EPERM : 0;
}

int get_parameters(UserPtr<procset_t> set_address, GetParameters& request) {
  const id_t wanted_class = request.parms.pc_cid;
  if (wanted_class != ANY_CLASS && (wanted_class == SYSTEM_CLASS || !ClassRef{wanted_class})) return EINVAL;
  procset_t set;
  if (set_address.read(set) != 0) return EFAULT;
  if (cur_inset_only(&set) && wanted_class != ANY_CLASS && wanted_class != curthread->t_cid) return ESRCH;

  MutexGuard guard{pidlock};
  SetWalk walk{proccmp, threadcmp, request};
  if (const int error = apply_to_set(set, walk)) return error;
  if (request.chosen != proc_init && init_is_member(set)) walk.process(proc_init);
  if (request.chosen == nullptr) return ESRCH;
  if (wanted_class == ANY_CLASS && request.examined > 1) return EINVAL;
  return request.chosen_error;
}

int donice(procset_t& set, pcnice_t& nice) {
  if (nice.pc_op != NiceOperation::get && nice.pc_op != NiceOperation::set) return EINVAL;
  const bool getting = nice.pc_op == NiceOperation::get;
  NiceRequest request{{getting ? NICE_RANGE : nice.pc_val, nice.pc_op}, ANY_CLASS};
  getcidbyname("RT", &request.realtime_class);

  MutexGuard guard{pidlock};
  SetWalk walk{setprocnice, setthreadnice, request};
  int error = apply_to_set(set, walk);
  if (error == 0 && getting && init_is_member(set)) error = walk.process(proc_init);
  nice = request.nice;
  return error;
}

// The commands. Each returns the call's result, having set the error if there is one.

int get_class_info(UserPtr<pcinfo_t> address, bool by_name) {
  if (!address) return loaded_classes;
  pcinfo_t info;
  if (address.read(info) != 0) return set_errno(EFAULT);
  if (by_name) {
    info.pc_clname[CLASS_NAME_SIZE - 1] = '\0';
    if (const int error = getcid(info.pc_clname, &info.pc_cid)) return set_errno(error);
  }

  const ClassRef cls{info.pc_cid};
  if (!cls || info.pc_cid == SYSTEM_CLASS) return set_errno(EINVAL);
  strncpy(info.pc_clname, cls.name(), CLASS_NAME_SIZE);
  if (const int error = cls->cl_getclinfo(info.pc_clinfo)) return set_errno(error);
  return address.write(info) != 0 ? set_errno(EFAULT) : loaded_classes;
}

int set_plain_parameters(UserPtr<procset_t> set, UserPtr<pcparms_t> address) {
  pcparms_t parms;
  if (address.read(parms) != 0) return set_errno(EFAULT);
  return syscall_result(set_parameters(set, parms, nullptr));
}

int get_plain_parameters(UserPtr<procset_t> set, UserPtr<pcparms_t> address) {
  GetParameters request{};
  if (address.read(request.parms) != 0) return set_errno(EFAULT);
  if (const int error = get_parameters(set, request)) return set_errno(error);
  return address.write(request.parms) != 0 ? set_errno(EFAULT) : request.chosen_pid;
}

int read_class_name(UserPtr<char> address, char (&name)[CLASS_NAME_SIZE], id_t& cid) {
  if (address.read(name, CLASS_NAME_SIZE) != 0) return EFAULT;
  name[CLASS_NAME_SIZE - 1] = '\0';
  return getcid(name, &cid) != 0 ? EINVAL : 0;
}

int set_keyed_parameters(UserPtr<procset_t> set, UserPtr<char> name_address, UserPtr<pc_vaparms_t> keys_address) {
  char name[CLASS_NAME_SIZE];
  pcparms_t parms{};
  pc_vaparms_t keyed;
  if (keys_address.read(keyed) != 0) return set_errno(EFAULT);
  if (const int error = read_class_name(name_address, name, parms.pc_cid)) return set_errno(error);
  return syscall_result(set_parameters(set, parms, &keyed));
}

int get_keyed_parameters(UserPtr<procset_t> set, UserPtr<char> name_address, UserPtr<pc_vaparms_t> keys_address) {
  char name[CLASS_NAME_SIZE];
  pc_vaparms_t keyed;
  GetParameters request{{ANY_CLASS}, &keyed};
  if (name_address) {
    if (const int error = read_class_name(name_address, name, request.parms.pc_cid)) return set_errno(error);
  }
  if (keys_address.read(keyed) != 0) return set_errno(EFAULT);
  if (const int error = get_parameters(set, request)) return set_errno(error);
  if (const int error = vaparmsout(name_address ? name : nullptr, &request.parms, &keyed)) return set_errno(error);
  return request.chosen_pid;
}

int administer(UserPtr<pcadmin_t> address) {
  pcadmin_t request;
  if (address.read(request) != 0) return set_errno(EFAULT);
  const ClassRef cls{request.pc_cid};
  if (!cls || request.pc_cid == SYSTEM_CLASS) return set_errno(EINVAL);
  MutexGuard guard{class_admin_lock};
  return syscall_result(cls->cl_admin(UserPtr<void>{request.pc_cladmin}, curcred()));
}

int get_priority_range(UserPtr<pcpri_t> address) {
  pcpri_t range;
  if (address.read(range) != 0) return set_errno(EFAULT);
  const ClassRef cls{range.pc_cid};
  if (!cls) return set_errno(EINVAL);
  if (const int error = cls->cl_getclpri(&range)) return set_errno(error);
  return syscall_result(address.write(range));
}

int nice_of_set(UserPtr<procset_t> set_address, UserPtr<pcnice_t> address) {
  pcnice_t request;
  procset_t set;
  if (address.read(request) != 0 || set_address.read(set) != 0) return set_errno(EFAULT);
  if (const int error = donice(set, request)) return set_errno(error);
  return request.pc_op == NiceOperation::get ? syscall_result(address.write(request)) : 0;
}

}  // namespace

int priocntlsys(int version, UserPtr<procset_t> set, PriocntlCommand command, UserPtr<void> arg, UserPtr<void> arg2) {
  if (version != PRIOCNTL_VERSION) return set_errno(EINVAL);
  switch (command) {
    case PriocntlCommand::get_class_id:
    case PriocntlCommand::get_class_info:
      return get_class_info(arg.as<pcinfo_t>(), command == PriocntlCommand::get_class_id);
    case PriocntlCommand::set_parameters: return set_plain_parameters(set, arg.as<pcparms_t>());
    case PriocntlCommand::get_parameters: return get_plain_parameters(set, arg.as<pcparms_t>());
    case PriocntlCommand::administer: return administer(arg.as<pcadmin_t>());
    case PriocntlCommand::get_priority_range: return get_priority_range(arg.as<pcpri_t>());
    case PriocntlCommand::nice: return nice_of_set(set, arg.as<pcnice_t>());
    case PriocntlCommand::set_keyed_parameters:
      return set_keyed_parameters(set, arg.as<char>(), arg2.as<pc_vaparms_t>());
    case PriocntlCommand::get_keyed_parameters:
      return get_keyed_parameters(set, arg.as<char>(), arg2.as<pc_vaparms_t>());
  }
  return set_errno(EINVAL);
}

int nice(int increment) {
  int first_error = 0;
  int value = 0;
  MutexGuard guard{p_lock(curproc())};
  for (kthread_t& t : threads_of(curproc())) {
    const int error = t.t_clfuncs->cl_donice(&t, curcred(), increment, &value);
    if (first_error == 0) first_error = error;
  }
  return first_error != 0 ? set_errno(first_error) : value;
}

int yield() {
  kthread_t* t = curthread;
  thread_lock(t);
  t->t_lwp->lwp_ru.nivcsw++;
  curcpu()->cpu_sysinfo.inv_swtch++;
  thread_transition(t);
  t->t_clfuncs->cl_yield(t);
  thread_unlock_high(t);  // as in preempt, the level stays raised until the switch
  swtch();
  return 0;
}
