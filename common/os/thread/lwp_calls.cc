// The calls by which a thread library makes, stops, joins and parks the LWPs of its process.
//
// Each finds its target by id and works on it in one hold of the process lock, which is what keeps the target alive.
// t_unpark is under the thread's t_delay_lock, taken inside the process lock.

#include <os/guards.h>
#include <os/proc/syscall.h>
#include <os/signal/siginfo.h>
#include <os/signal/signal.h>
#include <os/thread/syscalls.h>
#include <os/time/deadline.h>

#include "local.h"

namespace {

constexpr id_t ANY_LWP = 0;
constexpr int UNPARK_BATCH = 1024;

// A thread cannot be taken back once it is part of the process. It is told to exit as soon as it runs.
int dismiss_lwp(kthread_t* t, int error) {
  t->t_proc_flag = (t->t_proc_flag | LwpFlags::must_exit) & ~LwpFlags::hold;
  t->t_sysnum = 0;
  set_sig_check(t);
  lwp_create_done(t);
  return set_errno(error);
}

void setup_aslwp(proc_t* p, kthread_t* t) {
  p->p_flag |= ProcFlags::has_aslwp;
  p->p_aslwptp = t;
  t->t_sigqueue = sigappend(&t->t_sig, t->t_sigqueue, &p->p_sig, std::exchange(p->p_sigqueue, nullptr));
  p->p_sig = {};
}

// The new LWP leaves the kernel as if from the call that made it, which is how a debugger sees it begin.
void share_call(kthread_t* t) {
  klwp_t* lwp = t->t_lwp;
  t->t_sysnum = SYS_lwp_create;
  memcpy(lwp->lwp_arg, curlwp()->lwp_arg, sizeof lwp->lwp_arg);
  lwp->lwp_ap = lwp->lwp_arg;
  lwp->lwp_argsaved = true;
}

// One LWP's stay in lwp_wait, during which the others count it as waiting. The process lock is held.
class Waiter : Immovable {
 public:
  explicit Waiter(id_t lwpid) : wanted_{lwpid} {
    curthread->t_waitfor = lwpid;
    p_->p_lwpwait++;
    p_->p_lwpdwait += daemon_;
  }
  ~Waiter() {
    curthread->t_waitfor = NOT_WAITING;
    p_->p_lwpwait--;
    p_->p_lwpdwait -= daemon_;
  }

  int wait(id_t& departed) {
    for (;;) {
      bool promised = false;
      if (const int index = find_zombie(promised); index >= 0) {
        departed = collect_zombie(p_, index);
        return 0;
      }
      if (const int error = wanted_ != ANY_LWP ? check_target() : !promised && all_lwps_waiting(p_) ? EDEADLK : 0) {
        return error;
      }
      if (!cv_wait_sig(&p_->p_lwpexit, &p_lock(p_))) return EINTR;
    }
  }

 private:
  const kthread_t* waiter_for(id_t lwpid) const {
    for (const kthread_t& t : threads_of(p_)) {
      if (t.t_waitfor == lwpid) return &t;
    }
    return nullptr;
  }

  // A wait for any leaves alone those that are awaited by name. `promised` says that such a waiter is about to run on,
  // so that there is no deadlock yet.
  int find_zombie(bool& promised) const {
    int index = lwp_zombie_index(p_, 0, wanted_);
    if (wanted_ != ANY_LWP || p_->p_lwpwait == 1) return index;
    for (; index >= 0; index = lwp_zombie_index(p_, index + 1, ANY_LWP)) {
      const kthread_t* other = waiter_for(p_->p_zomb_tid[index]);
      if (other == nullptr) break;
      promised |= !has(other->t_proc_flag, LwpFlags::daemon);
    }
    return index;
  }

  // Follows the chain of waits from the target. It has no loop but one through the caller: each link was checked so.
  int check_target() const {
    const kthread_t* t = idtot(p_, wanted_);
    if (t == nullptr) return ESRCH;
    if (!has(t->t_proc_flag, LwpFlags::waitable)) return EINVAL;
    for (; t != nullptr && t->t_waitfor != NOT_WAITING; t = idtot(p_, t->t_waitfor)) {
      if (t == curthread) return EDEADLK;
      if (t->t_waitfor == ANY_LWP) {
        if (all_lwps_waiting(p_)) cv_broadcast(&p_->p_lwpexit);  // it is that one which has to give up
        break;
      }
    }
    return 0;
  }

  proc_t* const p_ = curproc();
  const id_t wanted_;
  const bool daemon_ = has(curthread->t_proc_flag, LwpFlags::daemon);
};

timespec ticks_to_time(clock_t ticks) { return {ticks / hz, int32_t(ticks % hz * nsec_per_tick)}; }

// The process lock is held.
int set_unpark(proc_t* p, id_t lwpid, bool wake) {
  kthread_t* t = idtot(p, lwpid);
  if (t == nullptr) return ESRCH;
  MutexGuard guard{t->t_delay_lock};
  t->t_unpark = wake;
  if (wake) cv_signal(&t->t_delay_cv);
  return 0;
}

// Without `wake`, cancels a wake-up that has not been used.
int lwp_unpark(id_t lwpid, bool wake) {
  if (lwpid == curthread->t_tid) {
    write_once(curthread->t_unpark, wake);
    return 0;
  }
  MutexGuard guard{p_lock(curproc())};
  return set_unpark(curproc(), lwpid, wake);
}

int lwp_unpark_all(UserPtr<const id_t> list, int count) {
  if (count <= 0) return EINVAL;
  const KmemBuffer<id_t> ids{size_t(min(count, UNPARK_BATCH))};
  int result = 0;
  for (int batch; count > 0; count -= batch, list = list + batch) {
    batch = min(count, UNPARK_BATCH);
    if (list.read(ids.get(), batch) != 0) return EFAULT;
    MutexGuard guard{p_lock(curproc())};
    for (int i = 0; i < batch; i++) {
      if (const int error = set_unpark(curproc(), ids[i], true)) result = error;
    }
  }
  return result;
}

int lwp_park(UserPtr<const timespec> timeout, id_t wake_first) {
  kthread_t* t = curthread;
  Deadline deadline;
  if (const int error = deadline.set_from(timeout)) return error;
  if (has(t->t_proc_flag, LwpFlags::microstates)) new_mstate(t, Microstate::user_lock);

  int error = wake_first != 0 ? lwp_unpark(wake_first, true) : 0;
  MutexGuard guard{t->t_delay_lock};
  while (error == 0 && !t->t_unpark) {
    const clock_t outcome = deadline.wait(&t->t_delay_cv, &t->t_delay_lock);
    if (outcome <= 0) error = outcome == CV_TIMED_OUT ? ETIME : EINTR;
  }
  t->t_unpark = false;
  return error;
}

}  // namespace

int syslwp_create(UserPtr<const ucontext_t> user_context, LwpCreateFlags flags, UserPtr<id_t> result) {
  proc_t* p = curproc();
  if (has(flags, ~LwpCreateFlags::valid)) return set_errno(EINVAL);
  if (curthread == p->p_agenttp) return set_errno(ENOTSUP);
  ucontext_t context;
  if (user_context.read(context) != 0) return set_errno(EFAULT);
  const k_sigset_t mask = context.uc_sigmask.signals & ~cantmask;
  save_syscall_args();

  klwp_t* lwp = lwp_create(lwp_rtt, nullptr, 0, p, ThreadState::stopped, curthread->t_pri, &mask, curthread->t_cid, 0);
  if (lwp == nullptr) return set_errno(EAGAIN);
  kthread_t* t = lwp->lwp_thread;
  const id_t lwpid = t->t_tid;
  lwp_load(lwp, context.uc_mcontext.gregs);
  const int error = result ? result.write(lwpid) : 0;
  if (error == 0) lwp_createctx(curthread, t);

  MutexGuard guard{p_lock(p)};
  if (error != 0) return dismiss_lwp(t, error);
  if (has(flags, LwpCreateFlags::async_signals)) {
    if (p->p_aslwptp != nullptr) return dismiss_lwp(t, EINVAL);
    setup_aslwp(p, t);
  }
  share_call(t);
  if (has(flags, LwpCreateFlags::daemon)) {
    t->t_proc_flag |= LwpFlags::daemon;
    p->p_lwpdaemon++;
  } else if (!has(flags, LwpCreateFlags::detached)) {
    t->t_proc_flag |= LwpFlags::waitable;
  }
  if (!has(flags, LwpCreateFlags::suspended)) t->t_proc_flag &= ~LwpFlags::hold;
  lwp_create_done(t);
  return lwpid;
}

void syslwp_exit() {
  mutex_enter(&p_lock(curproc()));  // for lwp_exit to release
  lwp_exit();
}

int lwp_self() { return curthread->t_tid; }

int64_t syslwp_suspend(id_t lwpid) {
  MutexGuard guard{p_lock(curproc())};
  kthread_t* t = idtot(curproc(), lwpid);
  int sysnum;
  if (const int error = t != nullptr ? lwp_suspend(t, &sysnum) : ESRCH) return set_errno(error);
  return result_pair(0, sysnum);
}

int syslwp_continue(id_t lwpid) {
  MutexGuard guard{p_lock(curproc())};
  kthread_t* t = idtot(curproc(), lwpid);
  if (t == nullptr) return set_errno(ESRCH);
  lwp_continue(t);
  return 0;
}

int lwp_wait(id_t lwpid, UserPtr<id_t> result) {
  MutexGuard guard{p_lock(curproc())};
  id_t departed;
  if (const int error = Waiter{lwpid}.wait(departed)) return set_errno(error);
  guard.unlock();
  return result ? syscall_result(result.write(departed)) : 0;
}

int lwp_detach(id_t lwpid) {
  proc_t* p = curproc();
  MutexGuard guard{p_lock(p)};
  if (kthread_t* t = idtot(p, lwpid)) {
    if (!has(t->t_proc_flag, LwpFlags::waitable)) return set_errno(EINVAL);
    t->t_proc_flag &= ~LwpFlags::waitable;
  } else {
    const int index = lwpid != ANY_LWP ? lwp_zombie_index(p, 0, lwpid) : -1;
    if (index < 0) return set_errno(ESRCH);
    collect_zombie(p, index);
  }
  cv_broadcast(&p->p_lwpexit);
  return 0;
}

int lwp_info(UserPtr<lwpinfo> result) {
  return syscall_result(result.write({ticks_to_time(curlwp()->lwp_utime), ticks_to_time(curlwp()->lwp_stime)}));
}

int syslwp_park(ParkCommand command, uintptr_t first, uintptr_t second) {
  switch (command) {
    case ParkCommand::park: return syscall_result(lwp_park(UserPtr<const timespec>{first}, second));
    case ParkCommand::unpark: return syscall_result(lwp_unpark(first, second != 0));
    case ParkCommand::unpark_all: return syscall_result(lwp_unpark_all(UserPtr<const id_t>{first}, second));
  }
  return set_errno(EINVAL);
}
