// exec: finding the program and its loader, deciding on its ids, and resetting what must not outlive the old image.
//
// The loader does the middle part, with the services of exec_stack.cc and exec_map.cc.

#include <fs/file.h>
#include <fs/vfs.h>
#include <fs/vnode.h>
#include <kplt/absent/procfs.h>
#include <kplt/rctlproc.h>
#include <os/guards.h>
#include <os/held.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/proc/cred.h>
#include <os/proc/exec.h>
#include <os/proc/syscall.h>
#include <os/proc/syscalls.h>
#include <os/sched/schedctl.h>
#include <os/signal/siginfo.h>
#include <os/signal/signal.h>
#include <os/thread/lifecycle.h>
#include <sparc/context.h>
#include <vm/seg_vn.h>

namespace {

constexpr mode_t ANY_EXECUTE = 0111;

bool forbids_setid(const vnode_t* vp) { return has(vp->v_vfsp->vfs_flag, VfsFlags::no_setuid); }

bool has_debugger(const proc_t* p) { return p->p_plist != nullptr || has(p->p_flag, ProcFlags::traced); }

// The old image's handlers for signals that the new one will ignore must not interrupt the exec.
class ExecScope : Immovable {
 public:
  ExecScope() {
    MutexGuard guard{p_lock(curproc())};
    prexecstart();
    saved_hold_ = std::exchange(curthread->t_hold, curthread->t_hold | ignoredefault);
  }
  ~ExecScope() {
    MutexGuard guard{p_lock(curproc())};
    curthread->t_hold = saved_hold_;
    aston(curthread);
    prexecend();
  }

 private:
  k_sigset_t saved_hold_;
};

// Caught signals go back to their defaults; ignored ones stay ignored, except SIGCLD.
void reset_signals(proc_t* p, kthread_t* t) {
  user_t& u = p->p_user;
  u.u_signodefer = u.u_sigonstack = u.u_sigresethand = {};
  for (int i = 0; i < MAXSIG; i++) {
    if (!is_handler(u.u_signal[i])) continue;
    u.u_signal[i] = SIG_DFL;
    u.u_sigmask[i] = {};
  }
  u.u_signal[SIGCLD - 1] = SIG_DFL;
  u.u_sigmask[SIGCLD - 1] = {};
  // NOLINTNEXTLINE(bugprone-infinite-loop): each turn takes a signal out of the set
  for (k_sigset_t left = ignoredefault & (p->p_sig | t->t_sig); const int sig = fsignum(&left); left.remove(sig)) {
    sigdelq(p, nullptr, sig);
    sigdelq(p, t, sig);
  }
  p->p_sig &= ~ignoredefault;
  t->t_sig &= ~ignoredefault;
  p->p_ignore |= ignoredefault;
  p->p_siginfo = fillset & ~cantmask;
  p->p_flag &= ~(ProcFlags::wants_sigwaiting | ProcFlags::no_zombies | ProcFlags::stop_notices);
  sigqfree(p);
}

// Whichever LWP made the call, the new image begins as the first LWP, with no memory of any other.
void become_first_lwp(proc_t* p, kthread_t* t) {
  klwp_t* lwp = t->t_lwp;
  lwp->lwp_oldcontext = lwp->lwp_ustack = lwp->lwp_old_stk_ctl = 0;
  lwp->lwp_sigaltstack = {.ss_flags = StackFlags::disabled};
  lwp_forget_ids(p);
  p->p_lwpid = t->t_tid = FIRST_LWP_ID;
  p->p_lwpdaemon = 0;
  t->t_proc_flag = (t->t_proc_flag & ~LwpFlags::daemon) | LwpFlags::waitable;
}

void start_image(const uarg_t& args, const char* command) {
  proc_t* p = curproc();
  kthread_t* t = curthread;
  user_t& u = p->p_user;
  lwp_freeregs(t->t_lwp, true);
  freectx(t, true);
  {
    MutexGuard guard{p_lock(p)};
    u.u_acflag &= ~AcctFlags::forked;
    strncpy(u.u_comm, command, sizeof u.u_comm);
    rctl_rlimit_get(rctlproc_legacy[RLIMIT_FSIZE], p, &u.u_saved_lf_rlimit);
    p->p_flag |= ProcFlags::has_execed;
    reset_signals(p, t);
    become_first_lwp(p, t);
  }
  {
    MutexGuard guard{p->p_pflock};
    p->p_prof = {};
  }
  if (t->t_schedctl != nullptr) schedctl_lwp_cleanup(t);
  utrap_free(p);
  close_exec(&u.u_finfo);
  setregs(args.entry);
}

int read_header(vnode_t** vpp, char (&header)[EXEC_HEADER_SIZE], cred_t* cr) {
  if (const int error = (*vpp)->v_op->vop_open(vpp, FileFlags::read, cr)) return error;
  ssize_t missing;
  const int error = vn_rdwr(UIO_READ, *vpp, header, sizeof header, 0, UIO_SYSSPACE, FileFlags::none, 0, cr, &missing);
  return error == 0 && missing != 0 ? ENOEXEC : error;
}

// The credential for the new image, if it needs one of its own. In it the saved ids equal the effective ones.
Held<cred_t> credential_for_image(const vnode_t* vp, const vattr_t& attributes, const cred_t* cr) {
  uid_t uid = cr->cr_uid;
  gid_t gid = cr->cr_gid;
  if (!execsetid(vp, &attributes, &uid, &gid) && cr->cr_suid == uid && cr->cr_sgid == gid) return {};
  auto copy = Held<cred_t>::adopt(crdup(cr));
  copy->cr_uid = copy->cr_suid = uid;
  copy->cr_gid = copy->cr_sgid = gid;
  return copy;
}

bool runs_setid(const vnode_t* vp, const vattr_t& attributes, const char* command, const cred_t* cr) {
  if ((attributes.va_mode & (S_ISUID | S_ISGID)) == 0) return false;
  if (!forbids_setid(vp)) return true;
  cmn_err(Severity::notice, "!%s, uid %d: setuid execution not allowed, dev=%lx", command, cr->cr_uid,
          vp->v_vfsp->vfs_dev);
  return false;
}

// Another LWP may have changed the process's ids since `cr` was worked out; the image gets those it was loaded for.
void assume_identity(proc_t* p, cred_t* cr) {
  if (cr != p->p_cred || cr != curcred()) crfree(set_cred(p, cr));
  MutexGuard guard{p_lock(p)};
  p->p_flag &= ~ProcFlags::setid;
  if (cr->cr_uid != cr->cr_ruid || !groupmember(cr->cr_rgid, cr)) p->p_flag |= ProcFlags::setid;
}

void tell_debuggers(proc_t* p, uarg_t* args, bool setid) {
  if (has(p->p_flag, ProcFlags::traced_by_parent)) {
    psignal(p, SIGTRAP);
  } else if (setid && has_debugger(p)) {
    args->traceinval = true;
  }
  if (args->traceinval) prinvalidate(p);
}

}  // namespace

int execpermissions(vnode_t* vp, vattr_t* attributes, uarg_t* args) {
  const proc_t* p = curproc();
  cred_t* cr = curcred();
  attributes->va_mask = AttrMask::mode | AttrMask::uid | AttrMask::gid | AttrMask::size;
  if (const int error = vp->v_op->vop_getattr(vp, attributes, AttrFlags::exec, cr)) return error;
  if (const int error = vp->v_op->vop_access(vp, Access::execute, 0, cr)) return error;
  if ((vp->v_type != VREG && !pr_isobject(vp)) || (attributes->va_mode & ANY_EXECUTE) == 0) return EACCES;

  // A debugger could read out of memory a program that its owner may only run.
  const bool traced_by_parent = has(p->p_flag, ProcFlags::traced_by_parent);
  if (!traced_by_parent && !has_debugger(p)) return 0;
  if (const int error = vp->v_op->vop_access(vp, Access::read, 0, cr)) {
    if (traced_by_parent) return error;
    args->traceinval = true;
  }
  return 0;
}

bool execsetid(const vnode_t* vp, const vattr_t* attributes, uid_t* uidp, gid_t* gidp) {
  const cred_t* cr = curcred();
  if (has(curproc()->p_flag, ProcFlags::traced_by_parent) && cr->cr_uid != 0) return false;
  const mode_t mode = forbids_setid(vp) ? 0 : attributes->va_mode;
  const uid_t uid = (mode & S_ISUID) != 0 ? attributes->va_uid : cr->cr_uid;
  const gid_t gid = (mode & S_ISGID) != 0 ? attributes->va_gid : cr->cr_gid;
  if (uid == cr->cr_uid && uid == cr->cr_suid && gid == cr->cr_gid && gid == cr->cr_sgid) return false;
  *uidp = uid;
  *gidp = gid;
  return true;
}

namespace {

// The body of gexec, and the body of exec_common below. The system call runs both in its own frame: the old image's
// teardown and the new stack's first page go deep, and each frame above them costs a register window spilled and
// filled again on the way.
[[gnu::always_inline]] inline int load_image(vnode_t** vpp, execa* uap, uarg_t* args, intpdata* intp, int level,
                                             long* execsz, const char* exec_file, cred_t* cr) {
  vattr_t attributes;
  char header[EXEC_HEADER_SIZE];
  if (const int error = execpermissions(*vpp, &attributes, args)) return error;
  if (const int error = read_header(vpp, header, cr)) return error;
  vnode_t* vp = *vpp;

  execsw_t* loader = findexec_by_hdr(header);
  if (loader == nullptr) return ENOEXEC;
  RwGuard loaded{*loader->exec_lock, already_held};  // findexec_by_hdr's hold

  // Only the file that was named decides the ids, never its interpreter.
  const Held<cred_t> changed = level == 0 ? credential_for_image(vp, attributes, cr) : Held<cred_t>{};
  const bool setid = runs_setid(vp, attributes, exec_file, cr);
  if (changed) cr = changed.get();
  if (noexec_user_stack) args->stk_prot &= ~Prot::exec;
  args->execswp = loader;
  if (const int error = loader->exec_func(vp, uap, args, intp, level, execsz, setid, exec_file, cr)) return error;
  loaded.unlock();

  if (level == 0) {
    assume_identity(curproc(), cr);
    tell_debuggers(curproc(), args, setid);
  } else if (setid && has_debugger(curproc())) {
    args->traceinval = true;
  }
  return 0;
}

[[gnu::always_inline]] inline int exec_image(const char* fname, const char* const* argp, const char* const* envp) {
  const proc_t* p = curproc();
  if (curthread == p->p_agenttp) return ENOTSUP;
  if (curthread == p->p_aslwptp) return EACCES;

  ExecScope scope;
  Pathname path, resolved;
  Held<vnode_t> program;
  if (const int error = pn_get(fname, UIO_USERSPACE, &path)) return error;
  pn_alloc(&resolved);
  if (const int error = lookuppn(&path, &resolved, FOLLOW, nullptr, program.out())) return error;

  char command[MAXCOMLEN + 1];
  copy_string(command, path.pn_path, sizeof command);
  execa uap{fname, argp, envp};
  uarg_t args{.pathname = resolved.pn_path, .stk_prot = Prot::all};
  long size = 0;
  curcpu()->cpu_sysinfo.sysexec++;

  // The thread's credential, unlike the process's, cannot be taken away by another LWP; gexec itself may replace it.
  const auto cr = Held<cred_t>::share(curcred());
  vnode_t* vp = program.hand_over();
  const int error = load_image(&vp, &uap, &args, nullptr, 0, &size, command, cr.get());
  program.reset(vp);
  if (error != 0) return error;

  start_image(args, command);
  vn_set_flags(vp, VnodeFlags::executed);
  return 0;
}

}  // namespace

int gexec(vnode_t** vpp, execa* uap, uarg_t* args, intpdata* intp, int level, long* execsz, const char* exec_file,
          cred_t* cr) {
  return load_image(vpp, uap, args, intp, level, execsz, exec_file, cr);
}

int exec_common(const char* fname, const char* const* argp, const char* const* envp) {
  return exec_image(fname, argp, envp);
}

// The pair that the adapter would make of a single result (the second word is %o1 as the call found it) is made here,
// so that the call reaches the exec with no frame of the adapter's above it.
int64_t exece(const char* fname, const char* const* argp, const char* const* envp) {
  return result_pair(syscall_result(exec_image(fname, argp, envp)), reinterpret_cast<uintptr_t>(argp));
}

int64_t exec(const char* fname, const char* const* argp) { return exece(fname, argp, nullptr); }

int execopen(vnode_t** vpp, int* fdp) {
  vn_hold(*vpp);  // for the descriptor
  const int error = fassign(vpp, FileFlags::read, fdp);
  if (error != 0) {
    vn_rele(*vpp);
    *fdp = -1;
  }
  return error;
}

int execclose(int fd) { return closeandsetf(fd, nullptr); }
