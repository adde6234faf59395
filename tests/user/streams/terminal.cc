// Controlling terminals, job control and the line discipline, on a loop-back stream that plays the terminal.
#include <abi/procset.h>
#include <abi/termios.h>

#include "loop_stream.h"

namespace {

// Runs body(terminal) in the leader of a new session, whose controlling terminal that is.
template <typename Body>
void in_session(Body body) {
  // The leader is a child, so its session, terminal and signal settings end with it. Loop 2 is
  // opened twice: the first open gains no controlling terminal, hence -ENOTTY, and only the open
  // after the option is set makes the session its owner.
  CHECK_EQ(wait_for(spawn([&] {
             syscall(SYS_setpgrp, GroupCommand::new_session);
             Loop before{2};
             pid_t id;
             CHECK_EQ(ioctl(before, TTY_GET_SESSION, &id), -ENOTTY);
             before.set(Option::terminal);
             Loop terminal{2};
             CHECK(ioctl(terminal, TTY_GET_SESSION, &id) == 0 && id == getpid());
             body(terminal);
             // The Loops close after this line. A hang-up at that point would kill the leader
             // under the default disposition, and its status would no longer be 0.
             set_disposition(SIGHUP, SIG_IGN);
           })),
           0);
}

template <typename Body>
pid_t in_background(Body body) {
  // Parent and child both set the group, so it is in place before either goes on, whichever runs
  // first. The child's pid then serves as the group's id too.
  const pid_t child = spawn([&] {
    syscall(SYS_setpgrp, GroupCommand::set_group, 0, 0);
    body();
  });
  syscall(SYS_setpgrp, GroupCommand::set_group, child, child);
  return child;
}

// Gives the signal that stopped the child. Waiting for an exit as well means that a child which
// ends without stopping yields its exit status, a mismatch for the caller, and not a hang.
int stopped_by(pid_t child) {
  siginfo_t info{};
  syscall(SYS_waitsys, idtype_t::pid, child, &info, WaitFlags::stopped | WaitFlags::exited);
  return info.child.status;
}

}  // namespace

TEST("a background process stops when it reads, until it is in the foreground") {
  in_session([](Loop& terminal) {
    terminal.put("line");
    const pid_t reader = in_background([&] { CHECK_TEXT(terminal.get(), "line"); });
    CHECK_EQ(stopped_by(reader), SIGTTIN);
    const pid_t stranger = 1;
    CHECK_EQ(ioctl(terminal, TTY_SET_FOREGROUND, &stranger), -EPERM);
    // The foreground is set before SIGCONT: continued first, the reader could still be in the
    // background and stop once more.
    CHECK_EQ(ioctl(terminal, TTY_SET_FOREGROUND, &reader), 0);
    kill(reader, SIGCONT);
    CHECK_EQ(wait_for(reader), 0);

    // The reader's group still holds the foreground, so the test itself is now in the background.
    // With SIGTTIN ignored it cannot be stopped, and the read fails with EIO, which is 5.
    set_disposition(SIGTTIN, SIG_IGN);
    CHECK_TEXT(terminal.get(), "error 5");
  });
}

TEST("a background process may write unless the terminal says otherwise, but never set modes") {
  in_session([](Loop& terminal) {
    const auto stops = [](pid_t child) {
      CHECK_EQ(stopped_by(child), SIGTTOU);
      kill(child, SIGKILL);
      wait_for(child);
    };
    CHECK_EQ(wait_for(in_background([&] { CHECK_EQ(terminal.put("a"), 1); })), 0);
    // A flush counts as a change to the terminal, so it stops the process although the plain write
    // above went through.
    stops(in_background([&] { ioctl(terminal, I_FLUSH, FLUSHR); }));
    terminal.set(Option::terminal, 2);
    stops(in_background([&] { terminal.put("b"); }));
  });
}

TEST("the foreground hears of each change of window size, and the leader of a hang-up") {
  in_session([](Loop& terminal) {
    Awaited resized{SIGWINCH};
    Awaited hung_up{SIGHUP};
    const winsize size{24, 80, 0, 0};
    winsize seen;
    CHECK(ioctl(terminal, TTY_SET_WINDOW, &size) == 0 && resized.came());
    // Setting the same size again is no change, so no second signal comes.
    CHECK(ioctl(terminal, TTY_SET_WINDOW, &size) == 0 && !resized.came());
    CHECK(ioctl(terminal, TTY_GET_WINDOW, &seen) == 0 && seen == size);
    terminal.inject({MSGT_HANGUP});
    CHECK(hung_up.came());
    CHECK_EQ(ioctl(terminal, TTY_GET_WINDOW, &seen), -ENXIO);
  });
}

TEST("the superuser hands his terminal to a leader that has none, who takes it with him") {
  in_session([](Loop& terminal) {
    set_disposition(SIGHUP, SIG_IGN);
    const auto hand_to = [&](pid_t heir) { return ioctl(terminal, TTY_HAND_OVER, &heir); };
    // The heir halts twice. At the first stop it does not yet lead a session and is refused; at
    // the second it leads one without a terminal, and the hand-over can succeed.
    const pid_t heir = spawn([] {
      kill(getpid(), SIGSTOP);
      syscall(SYS_setpgrp, GroupCommand::new_session);
      kill(getpid(), SIGSTOP);
    });
    stopped_by(heir);
    CHECK_EQ(hand_to(heir), -EPERM);
    kill(heir, SIGCONT);
    stopped_by(heir);
    CHECK_EQ(hand_to(getpid()), -EPERM);
    CHECK_EQ(hand_to(29999), -ESRCH);
    CHECK_EQ(wait_for(spawn([&] { setuid(NOBODY), CHECK_EQ(hand_to(heir), -EACCES); })), 0);

    // Its old session is shut out, so the question comes from a third.
    const auto expect_owner = [&](pid_t expected) {
      const pid_t asker = spawn([&] {
        syscall(SYS_setpgrp, GroupCommand::new_session);
        // Zero to begin with, so a query that fails without writing also counts as finding no
        // owner.
        pid_t owner = 0;
        ioctl(terminal, TTY_GET_SESSION, &owner);
        CHECK_EQ(owner, expected);
      });
      CHECK_EQ(wait_for(asker), 0);
    };
    CHECK_EQ(hand_to(heir), 0);
    expect_owner(heir);
    CHECK_EQ(hand_to(0), -EIO);
    kill(heir, SIGKILL);
    wait_for(heir);
    expect_owner(0);
  });
}

TEST("input can be simulated only on one's own terminal, by either route") {
  in_session([](Loop& terminal) {
    Loop foreign{3};
    setuid(NOBODY);
    const char byte = 'x';
    CHECK_EQ(ioctl(foreign, TTY_SIMULATE_INPUT, &byte), -EACCES);
    CHECK_EQ(foreign.command(TTY_SIMULATE_INPUT, byte), -EACCES);
    CHECK_EQ(ioctl(terminal, TTY_SIMULATE_INPUT, &byte), 0);
    CHECK_TEXT(terminal.get(), "x");
  });
}

TEST("the line discipline edits lines, sends signals, and can be made raw") {
  in_session([](Loop& terminal) {
    Awaited interrupted{SIGINT};
    REQUIRE_EQ(ioctl(terminal, I_PUSH, "line"), 0);
    termios modes;
    REQUIRE_EQ(ioctl(terminal, TTY_GET_MODES, &modes), 0);
    CHECK(raw(modes.c_iflag) == 0x2502 && raw(modes.c_oflag) == 0x1805 && raw(modes.c_lflag) == 0x8a3b);
    modes.c_lflag &= ~LocalModes::echo;  // it would come back as input
    CHECK_EQ(ioctl(terminal, TTY_SET_MODES, &modes), 0);

    // \177 erases the x and \r arrives as a newline, which gives "abc\n". \25 wipes out "no". The
    // first \4 ends "de" without a newline, and the second, on an empty line, reads as end of
    // file.
    terminal.inject({MSGT_DATA, "abx\177c\rno\25de\4\4"});
    CHECK_TEXT(terminal.get(), "abc\n");
    CHECK_TEXT(terminal.get(), "de");
    CHECK_TEXT(terminal.get(), "");
    // \3 raises SIGINT and throws away the finished line as well as the unfinished one. Only
    // "kept", typed after it, remains.
    terminal.inject({MSGT_DATA, "lost\rlost\3kept"});
    CHECK(interrupted.came(60));

    // Outside canonical mode the unfinished "kept" can be read without a newline. The output modes
    // stay as they were, which the next write relies on.
    modes.c_lflag = LocalModes::none;
    modes.c_iflag = InputModes::none;
    CHECK_EQ(ioctl(terminal, TTY_SET_MODES, &modes), 0);
    CHECK_TEXT(terminal.get(), "kept");
    // Output processing turns the tab into eight spaces and \n into \r\n: 1 + 8 + 1 + 2 = 12
    // bytes. Looped back, \3 is now plain input. They may arrive in pieces, hence the loop.
    terminal.put("\3\tb\n");
    char seen[16] = {};
    for (size_t got = 0; got < 12;) got += read(terminal, seen + got, 12 - got);
    CHECK_TEXT(seen, "\3        b\r\n");
  });
}

TEST("a line for which there is no buffer waits for one") {
  Loop terminal{0, O_NONBLOCK | O_NOCTTY};
  REQUIRE_EQ(ioctl(terminal, I_PUSH_NOCTTY, "line"), 0);
  const termios quiet{.c_lflag = LocalModes::canonical};
  CHECK_EQ(ioctl(terminal, TTY_SET_MODES, &quiet), 0);
  terminal.set(Option::starve_one_size);
  // Tens are typed until one ten is missing, and the last brings the newline. Were the size 40,
  // three would go in here. The final check needs STARVED_SIZE to be a multiple of ten.
  for (size_t typed = 10; typed < STARVED_SIZE; typed += 10) terminal.inject({MSGT_DATA, "0123456789"});
  terminal.inject({MSGT_DATA, "012345678\n"});
  CHECK_EQ(terminal.events(PollEvents::input, 100), PollEvents::none);
  terminal.set(Option::starve_one_size, 0);

  static char line[2 * STARVED_SIZE];
  // The line turns up some time after buffers return, and a non-blocking read might come too
  // early.
  terminal.events(PollEvents::input, -1);
  CHECK_EQ(read(terminal, line, sizeof line), STARVED_SIZE);
}

TEST("the short form of the modes sets only the low halves, and a terminal remembers its carrier") {
  Loop terminal;
  // 0x100bd keeps its upper half and has 0x00bd replaced by 0x0030, which makes 0x10030.
  termios modes{.c_cflag = ControlModes{0x100bd}};
  termio short_modes{.c_cflag = 0x30};
  CHECK(ioctl(terminal, TTY_SET_MODES, &modes) == 0 && ioctl(terminal, TTY_SET_SHORT_MODES, &short_modes) == 0);
  CHECK(ioctl(terminal, TTY_GET_MODES, &modes) == 0 && raw(modes.c_cflag) == 0x10030);
  CHECK_EQ(terminal.command(TTY_SET_SHORT_MODES, 0), -EINVAL);

  // Any value but zero is remembered as 1. Starting from 5 shows that the answer came from the
  // terminal.
  int carrier = 5;
  CHECK(ioctl(terminal, TTY_SET_SOFT_CARRIER, &carrier) == 0 && ioctl(terminal, TTY_GET_SOFT_CARRIER, &carrier) == 0);
  CHECK_EQ(carrier, 1);
}
