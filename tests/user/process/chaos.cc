// Every way of holding, stopping, copying and ending LWPs, all at once. However they interleave, a process that is told
// to stop does so, and one that is killed goes, with all that it made.
#include <abi/resource.h>
#include <abi/system.h>

#include "support.h"

namespace {

constexpr int ROUNDS = 150;
// Ids are drawn from 1 to this. Some may belong to no LWP, in which case the call simply fails.
constexpr id_t MOST_LWPS = 8;
constexpr const char* QUIET_PROGRAM[] = {"/bin/cat", "/dev/null", nullptr};

class Dice {
 public:
  explicit Dice(uint32_t seed) : state_{seed} {}
  // The low bits of such a generator repeat after few steps, so the lowest eight are dropped. The
  // result is from 0 to `sides - 1`, and `sides` must not be 0.
  uint32_t roll(uint32_t sides) { return ((state_ = state_ * 1664525 + 1013904223) >> 8) % sides; }

 private:
  uint32_t state_;
};

// The LWPs of a forked child would go on forking.
void end_if_child(pid_t self) {
  if (getpid() != self) exit(0);
}

void do_anything(Dice& dice, pid_t self) {
  static constexpr timespec MOMENT{0, 1000};
  const id_t lwp = 1 + dice.roll(MOST_LWPS);
  const sigset_t mask = signal_set({SIGUSR1, SIGRTMIN});
  switch (dice.roll(16)) {
    case 0: fork(); break;
    case 1: fork1([] {}); break;
    case 2:
      // The child borrows its parent's memory until it execs or exits, so it does nothing else,
      // and exits if the exec fails.
      if (vfork() == 0) exit(execve(QUIET_PROGRAM[0], QUIET_PROGRAM));
      break;
    case 3: syscall(SYS_lwp_suspend, lwp); break;
    case 4:
    case 5:
      // Suspending has one side of the dice and hits one LWP. Continuing has two and reaches every
      // id, so the process seldom stays stuck.
      for (id_t each = 1; each <= MOST_LWPS; each++) syscall(SYS_lwp_continue, each);
      break;
    case 6: start_lwp([](void*) {}, nullptr, LwpCreateFlags::detached); break;
    case 7: syscall(SYS_lwp_kill, lwp, SIGUSR1); break;
    case 8: syscall(SYS_sigqueue, self, SIGRTMIN, 0, SI_QUEUE); break;
    case 9: sigprocmask(dice.roll(2) == 0 ? MaskChange::block : MaskChange::unblock, mask); break;
    case 10: syscall(SYS_lwp_park, ParkCommand::park, &MOMENT, lwp); break;
    // Only the real id changes, as -1 leaves the effective one alone. This moves the process
    // between the users whose counts are checked at the end.
    case 11: syscall(SYS_setreuid, 1 + dice.roll(3), -1); break;
    case 12: syscall(SYS_sigtimedwait, &mask, nullptr, &MOMENT); break;
    case 13: {
      f_user users[128];
      syscall(SYS_utssys, "/dev/console", 0, UtsCommand::file_users, users);
      break;
    }
    default:
      // Sides 14 and 15 come here, and one in 40 of those goes on, so about one action in 320 ends
      // the LWP or the whole program.
      if (dice.roll(40) != 0) break;
      if (dice.roll(3) == 0) __builtin_trap();
      dice.roll(2) == 0 ? execve(QUIET_PROGRAM[0], QUIET_PROGRAM) : syscall(SYS_lwp_exit);
  }
}

// A forked child inherits the value but has another pid, which is how `end_if_child` knows it.
pid_t victim;

void meddle(void* seed) {
  for (Dice dice{syscall_word(seed)};; end_if_child(victim)) do_anything(dice, victim);
}

void run_victim(uint32_t seed) {
  victim = getpid();
  // The parent does the same, so the group exists whichever of them runs first.
  set_group(0, 0);
  const rlimit32 small_core{8192, 8192};
  syscall(SYS_setrlimit, RLIMIT_CORE, &small_core);
  chdir("/tmp");
  // With SIGCLD ignored, ended children leave no zombies, and nobody here has to wait for them.
  set_disposition(SIGCLD, SIG_IGN);
  for (const int sig : {SIGUSR1, SIGRTMIN}) catch_signal(sig, [](int, siginfo_t*, ucontext_t*) {});
  // Five seeds are set aside for each victim: seed 7 gives 35 to 39, and seed 8 gives 40 to 44.
  for (uint32_t n = 1; n < 5; n++) start_lwp(meddle, reinterpret_cast<void*>(seed * 5 + n));
  meddle(reinterpret_cast<void*>(seed * 5));
}

// Nobody is left to take a stop in a process whose LWPs have all suspended one another.
bool has_answered_stop(pid_t child) {
  if (await_change(child, WaitFlags::stopped | WaitFlags::exited | WaitFlags::keep_status | WaitFlags::no_hang)
          .si_signo) {
    return true;
  }
  for (id_t lwp = 1; lwp <= 5; lwp++) {
    const int reason = inspect(Inspect::is_stopped, child, lwp);
    if (reason != SUSPENDED && reason != -ESRCH) return false;
  }
  return true;
}

}  // namespace

TEST("whatever its LWPs are doing to one another, a process can be stopped and killed") {
  const int processes = inspect(Inspect::processes);
  timeval now;
  syscall(SYS_gettimeofday, &now);
  // The dice can be rolled the same way again from this number, though the interleaving may
  // differ.
  test_note("seed %u", now.tv_usec);
  Dice dice{uint32_t(now.tv_usec)};
  for (int round = 0; round < ROUNDS; round++) {
    const uint32_t seed = dice.roll(1 << 20);
    const pid_t child = spawn([=] { run_victim(seed); });
    set_group(child, child);
    for (uint32_t stops = dice.roll(6); stops > 0; stops--) {
      dice.roll(2) == 0 ? sleep_ms(1) : yield();
      kill(child, SIGSTOP);
      if (dice.roll(2) == 0) wait_until([=] { return has_answered_stop(child); });
      // Only after the last stop may the child be left stopped, so SIGKILL is tried on stopped
      // processes too.
      if (stops > 1 || dice.roll(2) == 0) kill(child, SIGCONT);
    }
    kill(child, SIGKILL);
    wait_for(child);
    // Descendants may outlive the child in its group, so the group is killed again and again until
    // nobody is left in it.
    wait_until([=] { return kill(-child, SIGKILL) == -ESRCH; });
  }
  CHECK_LE(inspect(Inspect::processes), processes);
  for (const uid_t uid : {1, 2, 3}) CHECK_EQ(inspect(Inspect::processes_of_user, 0, uid), 0);
  unlink("/tmp/core");
}
