// One process signalling others: by id, by group, by set, and through a notification that the receiver registered.

#include <os/guards.h>
#include <os/proc/cred.h>
#include <os/proc/syscall.h>
#include <os/sched/procset.h>
#include <os/signal/syscalls.h>
#include <vm/as.h>

#include "local.h"

namespace {

// 0 sends nothing, but finds out whether it could.
bool is_signal_or_probe(int sig) { return sig == 0 || is_signal(sig); }

k_siginfo_t sent_by_caller(int sig, int code, sigval value = {}) {
  return {.si_signo = sig, .si_code = code, .sender = {pid_of(curproc()), curcred()->cr_ruid, value}};
}

// A shell must be able to continue a job that has changed its ids.
bool may_signal(proc_t* p, int sig) { return may_act_on(p) || (sig == SIGCONT && p->p_sessp == curproc()->p_sessp); }

int send_to_group(pid_t pgid, sigsend_t* request) {
  int result = ESRCH;
  for (proc_t& member : chain<&proc_t::p_pglink>(pgfind(pgid))) {
    if (member.p_stat == ProcState::creating) continue;
    result = sigsendproc(&member, request);
    if (result != 0) break;
  }
  return result;
}

int send_to_process(pid_t id, sigsend_t* request) {
  proc_t* p = prfind(id);
  return p == nullptr || p->p_stat == ProcState::creating ? ESRCH : sigsendproc(p, request);
}

int sigqkill(pid_t id, sigsend_t request) {
  if (!is_signal_or_probe(request.sig)) return EINVAL;
  if (id == -1) {
    procset_t everyone = procset_of(idtype_t::all, P_MYID);
    return sigsendset(&everyone, &request);
  }
  if (id == INT32_MIN) return ESRCH;
  MutexGuard guard{pidlock};
  const int error =
      id > 0 ? send_to_process(id, &request) : send_to_group(id == 0 ? pgid_of(curproc()) : -id, &request);
  return error == 0 && request.perm == 0 ? EPERM : error;
}

// The same for every process that maps the memory at this address; 0 if there is none.
uint64_t get_sigid(proc_t* p, caddr_t address) {
  memid_t id;
  if (as_getmemid(p->p_as, address, &id) != 0) return 0;
  return id.val[0] << 32 | uint32_t(id.val[1]);
}

signotifyq_t* notifications_of(const proc_t* p) { return reinterpret_cast<signotifyq_t*>(p->p_signhdr + 1); }

// Calls `use`, under its process's lock, on the notification that `id` names, if that was registered with this memory.
template <typename Use>
bool with_registration(const signotify_id_t& id, uint64_t identity, Use use) {
  if (id.sn_pid <= 0 || identity == 0) return false;
  MutexGuard listed{pidlock};  // throughout: a zombie is freed without its own lock
  proc_t* p = prfind(id.sn_pid);
  if (p == nullptr) return false;
  MutexGuard guard{p_lock(p)};
  if (p->p_signhdr == nullptr) return false;
  signotifyq_t& notification = notifications_of(p)[id.sn_index];
  if (notification.sn_snid != identity) return false;
  use(p, notification);
  return true;
}

int register_notification(signotify_id_t& id, uint64_t identity, UserPtr<const siginfo_t> user_info) {
  if (with_registration(id, identity, [](proc_t*, signotifyq_t&) {})) return EBUSY;
  k_siginfo_t info;
  if (user_info.read(info) != 0) return EFAULT;
  // Memory without an identity would take an entry that nobody could ever send or cancel.
  if (!sigwillqueue(info.si_signo, info.si_code) || identity == 0) return EINVAL;

  proc_t* p = curproc();
  ensure_pool(&proc_t::p_signhdr, sizeof(signotifyq_t));
  MutexGuard guard{p_lock(p)};
  auto* notification = reinterpret_cast<signotifyq_t*>(sigqalloc(p->p_signhdr));
  if (notification == nullptr) return EAGAIN;
  info.sender.pid = pid_of(p);
  info.sender.uid = curcred()->cr_ruid;
  notification->sn_sigq.sq_info = info;
  notification->sn_snid = identity;
  id.sn_pid = pid_of(p);
  id.sn_index = notification - notifications_of(p);
  return 0;
}

int end_notification(signotify_id_t& id, uint64_t identity, NotifyCommand command) {
  const bool found = with_registration(id, identity, [command](proc_t* p, signotifyq_t& notification) {
    notification.sn_snid = 0;
    const bool silent = notification.sn_sigq.sq_info.si_signo <= 0;
    sigqsend(silent ? NotifyCommand::cancel : command, p, nullptr, &notification.sn_sigq);
  });
  id.sn_pid = id.sn_index = 0;
  return found ? 0 : EINVAL;
}

}  // namespace

int sigsendproc(proc_t* p, sigsend_t* request) {
  ASSERT(mutex_owned(&pidlock));
  const int sig = request->sig;
  if (p == proc_init && sig != 0 && cantmask.contains(sig)) return EPERM;
  if (request->checkperm && !may_signal(p, sig)) return 0;
  request->perm++;
  // A system process never returns to user mode to take a signal: one would only make its every sleep fail.
  if (sig == 0 || has(p->p_flag, ProcFlags::system)) return 0;

  const k_siginfo_t info = sent_by_caller(sig, request->sicode, request->value);
  if (request->sicode > SI_QUEUE) {
    MutexGuard guard{p_lock(p)};
    sigaddq(p, nullptr, &info, AllocFlags::no_sleep);
    return 0;
  }
  // The sender's pool cannot go while one of its LWPs is in here.
  sigqueue_t* entry = sigqalloc(curproc()->p_sigqhdr);
  if (entry == nullptr) return EAGAIN;
  entry->sq_info = info;
  MutexGuard guard{p_lock(p)};
  sigqsend(NotifyCommand::send, p, nullptr, entry);
  return 0;
}

int sigsendset(procset_t* set, sigsend_t* request) {
  const auto send = [](proc_t* p, void* arg) { return sigsendproc(p, static_cast<sigsend_t*>(arg)); };
  const int error = dotoprocs(set, send, request);
  return error == 0 && request->perm == 0 ? EPERM : error;
}

int kill(pid_t id, int sig) { return syscall_result(sigqkill(id, {.sig = sig, .checkperm = true, .sicode = SI_USER})); }

int sigqueue_syscall(pid_t id, int sig, int value, int code) {
  if (id <= 0 || !sigwillqueue(sig, code)) return set_errno(EINVAL);
  ensure_pool(&proc_t::p_sigqhdr, sizeof(sigqueue_t));
  return syscall_result(sigqkill(id, {.sig = sig, .checkperm = true, .sicode = code, .value = {value}}));
}

int sigsendsys(UserPtr<const procset_t> user_set, int sig) {
  if (!is_signal_or_probe(sig)) return set_errno(EINVAL);
  procset_t set;
  if (user_set.read(set) != 0) return set_errno(EFAULT);
  sigsend_t request{.sig = sig, .checkperm = true, .sicode = SI_USER};
  return syscall_result(sigsendset(&set, &request));
}

int lwp_kill(id_t lwpid, int sig) {
  if (!is_signal_or_probe(sig)) return set_errno(EINVAL);
  proc_t* p = curproc();
  auto entry = KmemBuffer<sigqueue_t>::zeroed(sig != 0 ? 1 : 0);
  MutexGuard guard{p_lock(p)};
  kthread_t* t = idtot(p, lwpid);
  if (t == nullptr) return set_errno(ESRCH);
  if (sig == 0) return 0;
  entry->sq_info = sent_by_caller(sig, SI_LWP);
  sigaddqa(p, t, entry.release());
  return 0;
}

int signotify(NotifyCommand command, UserPtr<const siginfo_t> info, UserPtr<signotify_id_t> user_id) {
  signotify_id_t id;
  if (user_id.read(id) != 0) return set_errno(EFAULT);
  if (id.sn_index < 0 || id.sn_index >= SIGQUEUE_MAX) return set_errno(EINVAL);
  if (command < NotifyCommand::register_id || command > NotifyCommand::send) return set_errno(EINVAL);

  const uint64_t identity = get_sigid(curproc(), user_id.caddr());
  const int error = command == NotifyCommand::register_id ? register_notification(id, identity, info)
                                                          : end_notification(id, identity, command);
  return syscall_result(error != 0 ? error : user_id.write(id));
}
