// Resource limits and controls, tasks and projects.
#include <user/lib/controls.h>
#include <user/lib/lwp.h>
#include <user/lib/signals.h>

#include "../sched/support.h"

namespace {

using enum RctlPrivilege;
using enum RctlSet;
constexpr RctlLocalFlags SIGNAL = RctlLocalFlags::signal;
constexpr RctlLocalFlags DENY = RctlLocalFlags::deny;

constexpr char MAX_LWPS[] = "task.max-lwps";
constexpr char MAX_FILES[] = "process.max-file-descriptor";

// Counted by the handler in whichever process it runs. A forked child goes on with its own copy,
// so its signals do not show in the parent.
volatile int signals_taken;
volatile int last_code;

void count_signals(int sig) {
  catch_signal(sig, [](int, siginfo_t* info, ucontext_t*) {
    last_code = info != nullptr ? info->si_code : SI_NOINFO;
    signals_taken = signals_taken + 1;
  });
}

constexpr rctl_opaque_t value(RctlPrivilege privilege, rctl_qty_t quantity, RctlLocalFlags flags, int sig = 0) {
  return {.rcq_privilege = privilege, .rcq_value = quantity, .rcq_local_flagaction = flags, .rcq_local_signal = sig};
}

// Walks the values by handing back the one just read. With a single value the first call succeeds,
// the second gives -ENOENT, and the count is 1. The bound of 100 turns a walk in circles into a
// failed check instead of a hang.
int count_values(const char* name) {
  rctl_opaque_t current;
  int count = 0;
  int result = rctl_get(name, nullptr, &current);
  for (; result == 0 && count < 100; count++) result = rctl_get(name, &current, &current);
  CHECK_EQ(result, -ENOENT);
  return count;
}

// The LWP stays until its process ends and counts against task.max-lwps all that time. A refusal
// comes back as a negative error number.
id_t idle_lwp() {
  return start_lwp([](void*) {
    for (;;) syscall(SYS_pause);
  });
}

// Without a buffer the call just reports how many projects there are.
int count_projects() { return syscall(SYS_tasksys, TaskCall::list_projects, 0, 0, nullptr, 0); }

}  // namespace

TEST("lowered limits bite, are inherited, and cannot be raised again") {
  as_user(100, [] {
    const int file = open("/tmp/limited", O_WRONLY | O_CREAT);
    unlink("/tmp/limited");
    // The limit is one above the highest descriptor allowed: with file + 2 one more dup succeeds,
    // giving file + 1, and the next is refused.
    CHECK_EQ(set_limit(RLIMIT_NOFILE, file + 2, file + 3), 0);
    CHECK_EQ(set_limit(RLIMIT_FSIZE, 4, 4), 0);
    as_user(100, [=] {
      CHECK_EQ(dup(file), file + 1);
      CHECK_EQ(dup(file), -EMFILE);
      // Anyone may raise the current limit as far as the maximum, but raising the maximum itself
      // takes privilege.
      CHECK_EQ(set_limit(RLIMIT_NOFILE, file + 3, file + 3), 0);
      CHECK_EQ(dup(file), file + 2);
      CHECK_EQ(set_limit(RLIMIT_NOFILE, file + 3, file + 4), -EPERM);
      CHECK_EQ(set_limit(RLIMIT_NOFILE, 2, 1), -EINVAL);

      count_signals(SIGXFSZ);
      // Fills the file exactly to its limit of 4 bytes. The next byte then fails and also raises
      // SIGXFSZ.
      CHECK_EQ(write(file, "four", 4), 4);
      CHECK_EQ(write(file, "!", 1), -EFBIG);
      CHECK_EQ(signals_taken, 1);
    });
    // The child raised its own copy of the limit, not its parent's.
    CHECK_EQ(get_limit(RLIMIT_NOFILE).rlim_cur, file + 2);
    for (const int resource : {-1, RLIMIT_COUNT}) CHECK_EQ(set_limit(resource, 1, 1), -EINVAL);
  });

  // Through an exec: cat cannot open what it is told to.
  const pid_t child = spawn([] {
    // Allows descriptors 0 to 2, and the dup fills the place of the one closed, so cat has none
    // left for its file. If the exec failed, the body would return and the status would be 0,
    // which the check rejects.
    set_limit(RLIMIT_NOFILE, 3, 3);
    close(STDERR);
    dup(STDIN);
    const char* const argv[] = {"cat", "/etc/system", nullptr};
    execve("/bin/cat", argv);
  });
  CHECK_NE(wait_for(child), 0);
}

TEST("processor time is limited for a process, and for a task") {
  const pid_t process = spawn([] {
    count_signals(SIGXCPU);
    // One second is 100 ticks.
    set_limit(RLIMIT_CPU, 1, RLIM64_INFINITY);
    tms used{};
    while (signals_taken == 0) continue;
    times(&used);
    CHECK_GE(used.tms_utime + used.tms_stime, 100);
    while (used.tms_utime < 110) times(&used);
    // Running on to 110 ticks shows that passing the limit does not signal again and again.
    CHECK_EQ(signals_taken, 1);
  });
  const pid_t in_task = spawn([] {
    // A task of its own, so that the limit counts this process's time and its signal reaches no
    // one else.
    new_task(0);
    CHECK_EQ(rctl_set("task.max-cpu-time", insert, value(privileged, 1, SIGNAL, SIGKILL)), 0);
    for (;;) yield();
  });
  CHECK_EQ(wait_for(process), 0);
  CHECK_EQ(wait_for(in_task), SIGKILL);
}

TEST("limits too wide for 32 bits come back as they were") {
  as_user(0, [] {
    constexpr rlim64_t GB = 1 << 30;
    const struct {
      // What the process sets through the 64-bit interface, and what the 32-bit one shows for it.
      // Too large a number becomes a marker: "saved maximum" if it equals the maximum, otherwise
      // "saved current". Infinity has its own value.
      rlimit64 wide;
      rlimit32 narrow;
    } rows[] = {
        {{4 * GB, 4 * GB}, {RLIM32_SAVED_MAX, RLIM32_SAVED_MAX}},
        {{5 * GB, 6 * GB}, {RLIM32_SAVED_CUR, RLIM32_SAVED_MAX}},
        {{512, RLIM64_INFINITY}, {512, RLIM32_INFINITY}},
    };
    for (const auto& [wide, narrow] : rows) {
      rlimit32 seen;
      set_limit(RLIMIT_FSIZE, wide.rlim_cur, wide.rlim_max);
      CHECK_EQ(syscall(SYS_getrlimit, RLIMIT_FSIZE, &seen), 0);
      CHECK(seen.rlim_cur == narrow.rlim_cur && seen.rlim_max == narrow.rlim_max);
      // Lowers both limits before the markers are handed back, so the wide numbers can come only
      // from what was saved. Raising the maximum again is why this runs as user 0.
      set_limit(RLIMIT_FSIZE, 1, 1);
      CHECK_EQ(syscall(SYS_setrlimit, RLIMIT_FSIZE, &seen), 0);
      CHECK(get_limit(RLIMIT_FSIZE).rlim_cur == wide.rlim_cur && get_limit(RLIMIT_FSIZE).rlim_max == wide.rlim_max);
    }

    // File sizes are in blocks of 512 bytes here, and the last row left a limit of 512.
    CHECK_EQ(syscall(SYS_ulimit, UlimitCommand::get_file_size), 1);
    CHECK_EQ(syscall(SYS_ulimit, UlimitCommand::set_file_size, INT32_MAX), INT32_MAX);
    // So many blocks would be too many bytes for 32 bits, so the limit in bytes stops at
    // INT32_MAX: 2147483647 / 512 is 4194303, or 0x3fffff.
    CHECK_EQ(syscall(SYS_ulimit, UlimitCommand::get_file_size), 0x3fffff);
    CHECK_EQ(syscall(SYS_ulimit, UlimitCommand::get_descriptor_limit), get_limit(RLIMIT_NOFILE).rlim_cur);
    set_limit(RLIMIT_DATA, 1 << 20, 1 << 20);
    char* const highest = reinterpret_cast<char*>(syscall(SYS_ulimit, UlimitCommand::get_break_limit));
    CHECK_EQ(brk(highest + 2 * 4096), -ENOMEM);
    CHECK_EQ(brk(highest - 4096), 0);
  });
}

TEST("who may insert, delete and replace which values") {
  as_user(100, [] {
    // Counted first, so that the checks do not depend on how many values the system starts with.
    const int at_first = count_values(MAX_LWPS);
    // The order matters: the second row replaces the value of the first, which the third then
    // fails to find. The refused rows after that leave the 60 in place, one value more than at
    // first.
    const struct {
      const char* why;
      const char* control;
      RctlSet action;
      rctl_opaque_t block;
      int result;
    } rows[] = {
        {"basic", MAX_LWPS, insert, value(basic, 50, DENY), 0},
        {"takes its place", MAX_LWPS, insert, value(basic, 60, DENY), 0},
        {"is gone", MAX_LWPS, remove, value(basic, 50, DENY), -ESRCH},
        {"privileged", MAX_LWPS, insert, value(privileged, 70, DENY), -EACCES},
        {"system", MAX_LWPS, insert, value(system, 70, DENY), -EPERM},
        {"no such privilege", MAX_LWPS, insert, value(RctlPrivilege{1}, 70, DENY), -EINVAL},
        {"above the maximum", MAX_LWPS, insert, value(basic, 1u << 31, DENY), -EINVAL},
        {"foreign signal", MAX_LWPS, insert, value(basic, 70, SIGNAL, SIGXCPU), -EINVAL},
        {"no signal", MAX_LWPS, insert, value(basic, 70, SIGNAL), -EINVAL},
        {"must deny", MAX_FILES, insert, value(basic, 70, SIGNAL, SIGHUP), -EINVAL},
        {"may not deny", "task.max-cpu-time", insert, value(basic, 70, DENY), -EINVAL},
        {"has no basic values", "project.cpu-shares", insert, value(basic, 7, RctlLocalFlags::none), -EINVAL},
        {"unknown", "task.max-nothing", insert, value(basic, 70, DENY), -EINVAL},
    };
    for (const auto& row : rows) CHECK_EQ(rctl_set(row.control, row.action, row.block), row.result, row.why);
    CHECK_EQ(count_values(MAX_LWPS), at_first + 1);

    // Another member's equal value does not trap a walk, and goes when it does.
    as_user(100, [=] {
      // A basic value belongs to the process that set it, so the child can neither remove nor
      // replace its parent's, even though both are in the same task.
      CHECK_EQ(rctl_set(MAX_LWPS, remove, value(basic, 60, DENY)), -ESRCH);
      const rctl_opaque_t parents = value(basic, 60, DENY);
      CHECK_EQ(rctl_set(MAX_LWPS, replace, value(basic, 61, DENY), &parents), -EACCES);
      CHECK_EQ(rctl_set(MAX_LWPS, insert, parents), 0);
      CHECK_EQ(count_values(MAX_LWPS), at_first + 1);
      CHECK_EQ(rctl_set(MAX_LWPS, insert, value(basic, 61, DENY)), 0);
    });
    CHECK_EQ(count_values(MAX_LWPS), at_first + 1);

    // The maximum of a resource limit is the privileged value of its control, seen through another
    // interface. An ordinary user may lower it but not raise it.
    const rlim64_t hard = get_limit(RLIMIT_NOFILE).rlim_max;
    const rctl_opaque_t ceiling = value(privileged, hard, DENY);
    CHECK_EQ(rctl_set(MAX_FILES, replace, value(privileged, hard + 1, DENY), &ceiling), -EACCES);
    CHECK_EQ(rctl_set(MAX_FILES, replace, value(privileged, hard - 1, DENY), &ceiling), 0);
    CHECK_EQ(get_limit(RLIMIT_NOFILE).rlim_max, hard - 1);
  });
}

TEST("controls are listed, and their global settings are the super-user's") {
  char names[512] = "untouched";
  // The size needed is returned in any case, and a buffer one byte too small is left untouched.
  const int size = syscall(SYS_rctlsys, RctlCall::list, nullptr, nullptr, nullptr, 0);
  CHECK_EQ(syscall(SYS_rctlsys, RctlCall::list, nullptr, names, nullptr, size - 1), size);
  CHECK_TEXT(names, "untouched");
  CHECK_EQ(syscall(SYS_rctlsys, RctlCall::list, nullptr, names, nullptr, size), size);
  int count = 0;
  // The names lie one after another, each with its null.
  for (const char* name = names; name < names + size; name += strlen(name) + 1, count++)
    CHECK_GE(count_values(name), 1);
  CHECK_EQ(count, RLIMIT_COUNT + 3);

  const auto control = [](RctlControl action, rctl_opaque_t& block) {
    return syscall(SYS_rctlsys, RctlCall::control, MAX_LWPS, &block, nullptr, 0, action);
  };
  rctl_opaque_t block{.rcq_global_flagaction = RctlGlobalFlags::log, .rcq_global_syslog_level = 6};
  as_user(100, [&] { CHECK_EQ(control(RctlControl::set, block), -EPERM); });
  CHECK_EQ(control(RctlControl::set, block), 0);
  // Cleared, so that the level found afterwards must have come from the kernel.
  block = {};
  CHECK_EQ(control(RctlControl::get, block), 0);
  CHECK_EQ(block.rcq_global_syslog_level, 6);
  // The console shows the excess, on a line of its own: this case's result has to start the next.
  as_user(100, [] {
    // The process's own LWP already uses up the 1, so the next is refused and logged.
    CHECK_EQ(rctl_set(MAX_LWPS, insert, value(basic, 1, DENY)), 0);
    CHECK_EQ(idle_lwp(), -EAGAIN);
  });
  // The setting belongs to the control and not to this process, so it has to be undone here.
  block.rcq_global_flagaction &= ~RctlGlobalFlags::log;
  CHECK_EQ(control(RctlControl::set, block), 0);
}

TEST("a value that only signals fires once, for its owner; the next one denies") {
  as_user(0, [] {
    // Starts the count afresh: just this process and its child are in the task.
    new_task(0);
    count_signals(SIGHUP);
    CHECK_EQ(rctl_set(MAX_LWPS, insert, value(basic, 2, SIGNAL, SIGHUP)), 0);
    CHECK_EQ(rctl_set(MAX_LWPS, insert, value(privileged, 4, DENY)), 0);
    as_user(0, [] {
      // Parent and child have one LWP each. The first new one makes 3, exceeds the 2 and signals
      // the owner of that value; the second makes 4, and a fifth is denied, whether it comes from
      // a new LWP or from a fork.
      for (int n = 0; n < 2; n++) CHECK_GT(idle_lwp(), 0);
      CHECK_EQ(idle_lwp(), -EAGAIN);
      CHECK_EQ(fork(), -EAGAIN);
      // The child caused the excess, but the signal went to its parent, which had set the value.
      CHECK_EQ(signals_taken, 0);
    });
    CHECK_EQ(signals_taken, 1);
    CHECK_EQ(last_code, SI_RCTL);
    rctl_opaque_t first;
    rctl_get(MAX_LWPS, nullptr, &first);
    CHECK_GT(first.rcq_firing_time, 0);
    // One LWP and three more make exactly 4, which fits only if none of the child's are still
    // counted.
    for (int n = 0; n < 3; n++) CHECK_GT(idle_lwp(), 0, "the child's have been given back");
  });
}

TEST("a new task takes every LWP into its project, which ends with it") {
  const int projects = count_projects();
  as_user(100, [] { CHECK_EQ(new_task(7), -EPERM); });
  as_user(0, [=] {
    // A second LWP, so that the move has more than the caller to take along.
    idle_lwp();
    CHECK_EQ(new_task(-1), -EINVAL);
    const taskid_t id = new_task(7, TaskOptions::final);
    CHECK_EQ(syscall(SYS_tasksys, TaskCall::get_task_id), id);
    as_user(0, [] {
      CHECK_EQ(syscall(SYS_tasksys, TaskCall::get_project_id), 7);
      // The task was made final, so its members cannot leave it for another, not even as user 0.
      CHECK_EQ(new_task(8), -EACCES);
    });

    projid_t ids[3] = {-1, -1, -1};
    // The answer is the full number of projects, though the buffer has room for two; the third
    // entry must keep its -1.
    CHECK_EQ(syscall(SYS_tasksys, TaskCall::list_projects, 0, 0, ids, 2 * sizeof(projid_t)), projects + 1);
    CHECK(ids[0] == 0 && ids[1] == 7 && ids[2] == -1);
    rctl_opaque_t shares;
    rctl_get("project.cpu-shares", nullptr, &shares);
    CHECK_EQ(shares.rcq_value, 1);
  });
  // The project goes some time after its last process could be waited for, hence the repeated
  // look.
  CHECK(eventually([=] { return count_projects() == projects; }));
}

TEST("tasks are made and ended on every processor while others look them up") {
  const int projects = count_projects();
  for (int worker = 0; worker < PROCESSORS; worker++) {
    spawn([=] {
      for (int n = 0; n < 150; n++) {
        // The workers share projects 1 to 3, so these are joined, left and made anew on several
        // processors at once.
        const taskid_t id = new_task(1 + n % 3);
        REQUIRE(id > 0);
        // Looks up ids that other workers may be creating or ending at this moment. Either outcome
        // is right, so the result is not checked.
        for (int ahead = 1; ahead < 4; ahead++) processor_bind(idtype_t::taskid, id + ahead, BIND_QUERY);
        rctl_set(MAX_LWPS, insert, value(basic, 100 + n, DENY));
      }
    });
  }
  int status;
  while (wait(&status) > 0) CHECK_EQ(status, 0);
  CHECK(eventually([=] { return count_projects() == projects; }));
}
