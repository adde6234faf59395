// The system-call table.
//
// It is built at compile time. Each row gives the handler, the number of argument words that programs pass, and the
// number of the call; the compiler checks the second against the first.

#include <fs/syscalls.h>
#include <modules/syscalls.h>
#include <os/admin/syscalls.h>
#include <os/proc/syscalls.h>
#include <os/proc/sysent.h>
#include <os/resource/syscalls.h>
#include <os/sched/syscalls.h>
#include <os/signal/syscalls.h>
#include <os/thread/syscalls.h>
#include <os/time/syscalls.h>
#include <os/usync/syscalls.h>
#include <sparc/context.h>
#include <streams/syscalls.h>
#include <vm/syscalls.h>

namespace {

// Marks calls that answer with a pair, such as fork and getpid. On success the first value goes
// back to the program in register o0 and the second in o1. For vfork, finish_call also reads the
// second value: where it is zero, the LWP waits in vfwait.
constexpr SysentFlags TWO_RESULTS = SysentFlags::two_results;
// Marks entries whose answer may fill 64 bits, as the int64_t of syscall_ap and indir does. The
// indirect call needs it because it passes on the result of whatever call it was asked to make,
// one value or two.
constexpr SysentFlags WIDE_RESULT = SysentFlags::wide_result;

// Carries its own number, so the order of ROWS has no meaning and a gap needs no filler.
// build_table copies the entry to the place that the number names.
struct Row {
  SyscallNumber number;
  sysent_t entry;
};

// WORDS repeats by hand what can be worked out from the handler, so that a changed parameter list
// shows up here and not in a running program. It counts 32-bit words, not parameters: pread is
// listed with 4 and pread64 with 5, because a 64-bit offset takes two words.
template <auto Handler, int WORDS>
constexpr Row call(SyscallNumber number, SysentFlags flags = SysentFlags::none) {
  // A wrong count must not get through: save_syscall_args uses sy_narg to decide how many words to
  // fetch from the user's stack, and get_syscall_args to decide how many to report.
  static_assert(builtin_syscall<Handler>().sy_narg == WORDS);
  // The check above covers the words only. Flags come from the row as written, so a handler that
  // begins to return a pair needs its row changed too.
  return {number, builtin_syscall<Handler>(flags)};
}

// For a handler that takes its arguments as one record.
constexpr Row with_vector(SyscallNumber number, syscall_vector_t* handler, int8_t words) {
  // The trap code enters through syscall_ap, which finds this entry again by t_sysnum and passes
  // the saved words to the vector as one array. The count is taken on trust, since the handler's
  // type does not reveal it. It matters for mount, with 8 words: called through indir, five come
  // from registers and the rest have to be read from the stack.
  return {number,
          {.sy_narg = words,
           .sy_flags = WIDE_RESULT,
           .sy_call = {.vector = handler},
           .sy_callc = builtin_syscall<syscall_ap>().sy_callc}};
}

// Kivra has no sockets. Their calls keep their numbers and their argument counts, for tracing.
constexpr Row absent(SyscallNumber number, int8_t words) {
  // Without the loadable flag, save_syscall_args takes the count as it stands and never touches
  // sy_lock, which is null here. A program that makes the call gets SIGSYS and ENOSYS from nosys.
  return {number, {.sy_narg = words, .sy_callc = builtin_syscall<nosys>().sy_callc}};
}

// One handler may serve several numbers, as alarm does for SYS_alarm and SYS_lwp_alarm. The row
// for SYS_indir counts just one word, the number of the wanted call: indir stores that number in
// t_sysnum, and from then on the arguments are counted by the target's entry.
constexpr Row ROWS[] = {
    {SYS_indir, {.sy_narg = 1, .sy_flags = WIDE_RESULT, .sy_callc = indir}},
    call<rexit, 1>(SYS_exit),
    call<fork, 0>(SYS_fork, TWO_RESULTS),
    call<read, 3>(SYS_read),
    call<write, 3>(SYS_write),
    call<open, 3>(SYS_open),
    call<close, 1>(SYS_close),
    call<wait, 0>(SYS_wait, TWO_RESULTS),
    call<creat, 2>(SYS_creat),
    call<link, 2>(SYS_link),
    call<unlink, 1>(SYS_unlink),
    call<exec, 2>(SYS_exec),
    call<chdir, 1>(SYS_chdir),
    call<gtime, 0>(SYS_time),
    call<mknod, 3>(SYS_mknod),
    call<chmod, 2>(SYS_chmod),
    call<chown, 3>(SYS_chown),
    call<brk, 1>(SYS_brk),
    call<stat, 2>(SYS_stat),
    call<lseek32, 3>(SYS_lseek),
    call<getpid, 0>(SYS_getpid, TWO_RESULTS),
    with_vector(SYS_mount, mount, 8),
    call<umount, 1>(SYS_umount),
    call<setuid, 1>(SYS_setuid),
    call<getuid, 0>(SYS_getuid, TWO_RESULTS),
    call<stime, 1>(SYS_stime),
    call<pcsample, 2>(SYS_pcsample),
    call<alarm, 1>(SYS_alarm),
    call<fstat, 2>(SYS_fstat),
    call<pause, 0>(SYS_pause),
    call<utime, 2>(SYS_utime),
    call<stty, 2>(SYS_stty),
    call<gtty, 2>(SYS_gtty),
    call<access, 2>(SYS_access),
    call<nice, 1>(SYS_nice),
    call<statfs32, 4>(SYS_statfs),
    call<syssync, 0>(SYS_sync),
    call<kill, 2>(SYS_kill),
    call<fstatfs32, 4>(SYS_fstatfs),
    call<setpgrp, 3>(SYS_setpgrp),
    call<dup, 1>(SYS_dup),
    call<times, 1>(SYS_times),
    call<profil, 4>(SYS_profil),
    call<setgid, 1>(SYS_setgid),
    call<getgid, 0>(SYS_getgid, TWO_RESULTS),
    call<ssig, 2>(SYS_signal),
    call<ioctl, 3>(SYS_ioctl),
    call<uadmin, 3>(SYS_uadmin),
    call<utssys32, 4>(SYS_utssys, TWO_RESULTS),
    call<fdsync, 2>(SYS_fdsync),
    call<exece, 3>(SYS_exece),
    call<umask, 1>(SYS_umask),
    call<chroot, 1>(SYS_chroot),
    call<fcntl, 3>(SYS_fcntl),
    call<ulimit, 2>(SYS_ulimit),
    call<tasksys, 5>(SYS_tasksys),
    call<getpagesizes, 2>(SYS_getpagesizes),
    call<rctlsys, 6>(SYS_rctlsys),
    call<issetugid, 0>(SYS_issetugid),
    call<fsat32, 6>(SYS_fsat),
    call<syslwp_park, 3>(SYS_lwp_park),
    call<sendfilev, 5>(SYS_sendfilev),
    call<rmdir, 1>(SYS_rmdir),
    call<mkdir, 2>(SYS_mkdir),
    call<getdents32, 3>(SYS_getdents),
    call<sysfs, 3>(SYS_sysfs),
    call<getmsg, 4>(SYS_getmsg),
    call<putmsg, 4>(SYS_putmsg),
    call<poll, 3>(SYS_poll),
    call<lstat, 2>(SYS_lstat),
    call<symlink, 2>(SYS_symlink),
    call<readlink, 3>(SYS_readlink),
    call<setgroups, 2>(SYS_setgroups),
    call<getgroups, 2>(SYS_getgroups),
    call<fchmod, 2>(SYS_fchmod),
    call<fchown, 3>(SYS_fchown),
    call<sigprocmask, 3>(SYS_sigprocmask),
    call<sigsuspend, 1>(SYS_sigsuspend),
    call<sigaltstack, 2>(SYS_sigaltstack),
    call<sigaction, 3>(SYS_sigaction),
    call<sigpending, 2>(SYS_sigpending),
    call<getsetcontext, 2>(SYS_getsetcontext),
    call<statvfs, 2>(SYS_statvfs),
    call<fstatvfs, 2>(SYS_fstatvfs),
    call<getloadavg, 2>(SYS_getloadavg),
    call<waitsys, 4>(SYS_waitsys),
    call<sigsendsys, 2>(SYS_sigsendsys),
    call<priocntlsys, 5>(SYS_priocntl),
    call<pathconf, 2>(SYS_pathconf),
    call<mincore, 3>(SYS_mincore),
    call<smmap32, 6>(SYS_mmap),
    call<mprotect, 3>(SYS_mprotect),
    call<munmap, 2>(SYS_munmap),
    call<fpathconf, 2>(SYS_fpathconf),
    call<vfork, 0>(SYS_vfork, TWO_RESULTS),
    call<fchdir, 1>(SYS_fchdir),
    call<readv, 3>(SYS_readv),
    call<writev, 3>(SYS_writev),
    call<xstat, 3>(SYS_xstat),
    call<lxstat, 3>(SYS_lxstat),
    call<fxstat, 3>(SYS_fxstat),
    call<xmknod, 4>(SYS_xmknod),
    call<setrlimit32, 2>(SYS_setrlimit),
    call<getrlimit32, 2>(SYS_getrlimit),
    call<lchown, 3>(SYS_lchown),
    call<memcntl, 6>(SYS_memcntl),
    call<getpmsg, 5>(SYS_getpmsg),
    call<putpmsg, 5>(SYS_putpmsg),
    call<rename, 2>(SYS_rename),
    call<uname, 1>(SYS_uname),
    call<setegid, 1>(SYS_setegid),
    call<sysconfig, 1>(SYS_sysconfig),
    call<adjtime, 2>(SYS_adjtime),
    call<systeminfo, 3>(SYS_systeminfo),
    call<seteuid, 1>(SYS_seteuid),
    call<fork1, 0>(SYS_fork1, TWO_RESULTS),
    call<sigtimedwait, 3>(SYS_sigtimedwait),
    call<lwp_info, 1>(SYS_lwp_info),
    call<yield, 0>(SYS_yield),
    call<lwp_sema_wait, 1>(SYS_lwp_sema_wait),
    call<lwp_sema_post, 1>(SYS_lwp_sema_post),
    call<lwp_sema_trywait, 1>(SYS_lwp_sema_trywait),
    call<lwp_detach, 1>(SYS_lwp_detach),
    call<corectl, 4>(SYS_corectl),
    call<modctl_syscall, 6>(SYS_modctl),
    call<fchroot, 1>(SYS_fchroot),
    call<utimes, 2>(SYS_utimes),
    call<vhangup, 0>(SYS_vhangup),
    call<gettimeofday, 1>(SYS_gettimeofday),
    call<getitimer, 2>(SYS_getitimer),
    call<setitimer, 3>(SYS_setitimer),
    call<syslwp_create, 3>(SYS_lwp_create),
    call<syslwp_exit, 0>(SYS_lwp_exit),
    call<syslwp_suspend, 1>(SYS_lwp_suspend, TWO_RESULTS),
    call<syslwp_continue, 1>(SYS_lwp_continue),
    call<lwp_kill, 2>(SYS_lwp_kill),
    call<lwp_self, 0>(SYS_lwp_self),
    call<lwp_setprivate, 1>(SYS_lwp_setprivate),
    call<lwp_getprivate, 0>(SYS_lwp_getprivate),
    call<lwp_wait, 2>(SYS_lwp_wait),
    call<lwp_mutex_wakeup, 1>(SYS_lwp_mutex_wakeup),
    call<lwp_mutex_lock, 1>(SYS_lwp_mutex_lock),
    call<lwp_cond_wait, 3>(SYS_lwp_cond_wait),
    call<lwp_cond_signal, 1>(SYS_lwp_cond_signal),
    call<lwp_cond_broadcast, 1>(SYS_lwp_cond_broadcast),
    call<pread, 4>(SYS_pread),
    call<pwrite, 4>(SYS_pwrite),
    call<llseek32, 4>(SYS_llseek, WIDE_RESULT),
    call<lgrpsys, 3>(SYS_lgrpsys),
    call<rusagesys, 2>(SYS_rusagesys),
    call<acl, 4>(SYS_acl),
    with_vector(SYS_auditsys, auditsys, 2),
    call<processor_bind, 4>(SYS_processor_bind),
    call<processor_info, 2>(SYS_processor_info),
    call<p_online, 2>(SYS_p_online),
    call<sigqueue_syscall, 4>(SYS_sigqueue),
    call<clock_gettime, 2>(SYS_clock_gettime),
    call<clock_settime, 2>(SYS_clock_settime),
    call<clock_getres, 2>(SYS_clock_getres),
    call<timer_create, 3>(SYS_timer_create),
    call<timer_delete, 1>(SYS_timer_delete),
    call<timer_settime, 4>(SYS_timer_settime),
    call<timer_gettime, 2>(SYS_timer_gettime),
    call<timer_getoverrun, 1>(SYS_timer_getoverrun),
    call<nanosleep, 2>(SYS_nanosleep),
    call<facl, 4>(SYS_facl),
    call<setreuid, 2>(SYS_setreuid),
    call<setregid, 2>(SYS_setregid),
    call<install_utrap, 3>(SYS_install_utrap),
    call<signotify, 3>(SYS_signotify),
    call<schedctl, 3>(SYS_schedctl),
    call<resolvepath, 3>(SYS_resolvepath),
    call<signotifywait, 0>(SYS_signotifywait),
    call<lwp_sigredirect, 3>(SYS_lwp_sigredirect),
    call<alarm, 1>(SYS_lwp_alarm),
    call<getdents64, 3>(SYS_getdents64),
    call<smmaplf32, 7>(SYS_mmap64),
    call<stat64, 2>(SYS_stat64),
    call<lstat64, 2>(SYS_lstat64),
    call<fstat64, 2>(SYS_fstat64),
    call<statvfs64, 2>(SYS_statvfs64),
    call<fstatvfs64, 2>(SYS_fstatvfs64),
    call<setrlimit64, 2>(SYS_setrlimit64),
    call<getrlimit64, 2>(SYS_getrlimit64),
    call<pread64, 5>(SYS_pread64),
    call<pwrite64, 5>(SYS_pwrite64),
    call<creat64, 2>(SYS_creat64),
    call<open64, 3>(SYS_open64),
    call<ntp_gettime, 1>(SYS_ntp_gettime),
    call<ntp_adjtime, 1>(SYS_ntp_adjtime),
    call<lwp_mutex_unlock, 1>(SYS_lwp_mutex_unlock),
    call<lwp_mutex_trylock, 1>(SYS_lwp_mutex_trylock),
    call<lwp_mutex_init, 2>(SYS_lwp_mutex_init),
    call<cladm, 3>(SYS_cladm),
    call<lwp_sigtimedwait, 4>(SYS_lwp_sigtimedwait),
    call<umount2, 2>(SYS_umount2),
    absent(SYS_so_socket, 5),
    absent(SYS_so_socketpair, 1),
    absent(SYS_bind, 4),
    absent(SYS_listen, 3),
    absent(SYS_accept, 4),
    absent(SYS_connect, 4),
    absent(SYS_shutdown, 3),
    absent(SYS_recv, 4),
    absent(SYS_recvfrom, 6),
    absent(SYS_recvmsg, 3),
    absent(SYS_send, 4),
    absent(SYS_sendmsg, 3),
    absent(SYS_sendto, 6),
    absent(SYS_getpeername, 4),
    absent(SYS_getsockname, 4),
    absent(SYS_getsockopt, 6),
    absent(SYS_setsockopt, 6),
    absent(SYS_sockconfig, 4),
};

// The numbers that a module may fill; /etc/name_to_sysnum says which one.
constexpr uint8_t LOADABLE[] = {40,  42,  45,  49,  50,  51,  52,  53,  56,  64,  65,  66,  67,  68,
                                69,  71,  72,  82,  83,  101, 102, 106, 109, 110, 111, 127, 140, 142,
                                176, 177, 178, 179, 182, 183, 184, 201, 207, 226, 227, 228, 229};

// One lock for each element of LOADABLE, paired by index: number 45 is LOADABLE[2] and uses
// loadable_locks[2]. A call holds its lock as reader while it runs, which keeps the module's entry
// in place. The locks lie outside the table because their addresses are constants, while their
// contents change.
krwlock_t loadable_locks[count_of(LOADABLE)];

// nosys takes no arguments, so the count is 0, and tracing such a call reads nothing from the
// user's stack.
constexpr sysent_t UNUSED = builtin_syscall<nosys>(WIDE_RESULT);

// The three steps go from general to particular, and each overwrites what an earlier one left, so
// their order matters.
constexpr SyscallTable build_table() {
  SyscallTable table{};
  // Every number needs a callable sy_callc, because indir checks only that a number is in range
  // before it jumps through the entry. This has to come first, or it would wipe out the real rows.
  for (sysent_t& entry : table.entry) entry = UNUSED;
  // Two rows with the same number raise no complaint here: the later one wins.
  for (const Row& row : ROWS) table[row.number] = row.entry;
  // A number that stands both in ROWS and in LOADABLE ends up loadable, and its row is lost.
  for (size_t i = 0; i < count_of(LOADABLE); i++) {
    // The count stays 0 until a module supplies one. Together with the loadable flag, that 0 tells
    // argument_count to go through lock_syscall, which tries to load the module, and then to read
    // the count again. The loaded flag is left out for the same reason: its absence makes the
    // first call look for the module.
    table[LOADABLE[i]] = {.sy_flags = SysentFlags::loadable,
                          .sy_call = {.vector = nosys_vector},
                          .sy_lock = &loadable_locks[i],
                          .sy_callc = loadable_syscall};
  }
  return table;
}

}  // namespace

// Offers the refusing entry to code outside the unnamed namespace, where UNUSED cannot be named.
constinit const sysent_t nosys_ent = UNUSED;
// Not const, unlike the entry above, because loadable entries change as modules come and go. With
// constinit the table is complete before any code runs, so no call can find it half built.
constinit SyscallTable sysent = build_table();
