// The ioctls of the head: plumbing, requests to the driver, and signal registration.
#include "loop_stream.h"

namespace {

// The names from the top down, with blanks between.
const char* stack_of(int fd) {
  // The result lives in this one buffer and lasts until the next call. Twelve names of at most 8
  // characters with their blanks need 108 bytes, so 128 are enough.
  static char text[128];
  str_mlist names[12];
  str_list list{count_of(names), names};
  CHECK_EQ(ioctl(fd, I_LIST, &list), 0);
  // Without a list the call only counts, and the count includes the driver at the bottom.
  CHECK_EQ(ioctl(fd, I_LIST, nullptr), list.sl_nmods);
  int length = 0;
  for (int i = 0; i < list.sl_nmods; i++) {
    length += snprintf(text + length, sizeof text - length, i == 0 ? "%s" : " %s", names[i].l_name);
  }
  return text;
}

// Positions count from the top: 0 is the module right below the head. The name has to match what
// is found there when a module is removed.
int change(int fd, int cmd, int position, const char* name) {
  const strmodconf placement{position, name};
  return ioctl(fd, cmd, &placement);
}

}  // namespace

TEST("modules are pushed, inserted, listed, removed and popped") {
  Loop loop;
  char name[9];
  CHECK_EQ(ioctl(loop, I_LOOK, name), -EINVAL);
  CHECK_EQ(ioctl(loop, I_POP), -EINVAL);
  // A push goes on top, so "pair" ends up above "queue".
  CHECK(ioctl(loop, I_PUSH, "queue") == 0 && ioctl(loop, I_PUSH, "pair") == 0);
  CHECK_EQ(ioctl(loop, I_PUSH, "failing"), -ENOEXEC);
  CHECK_EQ(change(loop, I_INSERTMOD, 1, "failing"), -ENOEXEC);
  // Position 1 puts "outer" below "pair". That makes three modules, so position 3 lies below
  // "queue" and right above the driver.
  CHECK(change(loop, I_INSERTMOD, 1, "outer") == 0 && change(loop, I_INSERTMOD, 3, "none") == 0);
  CHECK_TEXT(stack_of(loop), "pair outer queue none loop");
  CHECK(ioctl(loop, I_LOOK, name) == 0 && strcmp(name, "pair") == 0);
  CHECK(ioctl(loop, I_FIND, "queue") == 1 && ioctl(loop, I_FIND, "module") == 0);
  CHECK_EQ(loop.put("through"), 7);
  CHECK_TEXT(loop.get(), "through");

  // Position 2 holds "queue", so the wrong name must stop the removal. Position 4 is the driver,
  // which cannot be removed even under its right name.
  CHECK_EQ(change(loop, I_REMOVEMOD, 2, "outer"), -EINVAL);
  CHECK_EQ(change(loop, I_REMOVEMOD, 4, "loop"), -EINVAL);
  CHECK(change(loop, I_REMOVEMOD, 2, "queue") == 0 && ioctl(loop, I_POP) == 0);
  CHECK_TEXT(stack_of(loop), "outer none loop");

  // "outer" and "none" are still there, so seven more pushes succeed before the limit of nine
  // modules.
  int pushed = 2;
  while (ioctl(loop, I_PUSH, "queue") == 0) pushed++;
  CHECK_EQ(pushed, 9);
  CHECK_EQ(loop.put("deep"), 4);
  CHECK_TEXT(loop.get(), "deep");
}

TEST("only a privileged caller pops past the anchor, wherever insertion has moved it") {
  Loop loop;
  ioctl(loop, I_PUSH, "pair");
  // The anchor is at "pair", one module above the driver. Inserting "none" below it makes that
  // two, and the anchor has to stay with "pair" and not with the count.
  CHECK_EQ(ioctl(loop, I_SETANCHOR), 0);
  ioctl(loop, I_PUSH, "queue");
  CHECK_EQ(change(loop, I_INSERTMOD, 2, "none"), 0);
  CHECK_EQ(wait_for(spawn([&] {
             setuid(NOBODY);
             // "queue" lies above the anchor, so anyone may pop it. From here on the topmost
             // module is the anchored one.
             CHECK_EQ(ioctl(loop, I_POP), 0);
             // A push that is under way, and will fail, must not pass for a module above the anchor.
             const pid_t pusher = spawn([&] {
               for (;;) ioctl(loop, I_PUSH, "failing");
             });
             // Many rounds are needed for some of them to fall into a push that is under way.
             for (int round = 0; round < 300; round++) CHECK_EQ(ioctl(loop, I_POP), -EPERM);
             kill(pusher, SIGKILL);
             wait_for(pusher);
             CHECK_EQ(change(loop, I_REMOVEMOD, 0, "pair"), -EPERM);
           })),
           0);
  CHECK_TEXT(stack_of(loop), "pair none loop");
  // The test process is privileged, so the same pop that was refused to NOBODY succeeds.
  CHECK_EQ(ioctl(loop, I_POP), 0);
}

TEST("a signal ends an open that waits in the driver") {
  Loop watcher;
  // Taken with the watcher already open, so that one more head can only be the opener's. The loop
  // below waits for it, as a signal sent before the open has reached the driver would test
  // nothing.
  const int heads = watcher.count(Counter::heads);
  const pid_t opener = spawn([] { open_loop(STUCK_MINOR); });
  while (watcher.count(Counter::heads) == heads) sleep_ms(10);
  kill(opener, SIGKILL);
  CHECK_EQ(wait_for(opener), SIGKILL);
  // The half-opened stream must be taken down again along with its opener.
  CHECK_EQ(watcher.count(Counter::heads), heads);
}

TEST("a request is acknowledged, refused or timed out, and the next one works") {
  Loop loop;
  static char data[3000];
  data[0] = 'a';
  data[1500] = 'b';
  strioctl_t request{LOOP_REVERSE, 0, sizeof data, data};
  // The 7 is the value that the driver returns with its acknowledgement, not a length; the length
  // comes back in ic_len.
  CHECK_EQ(ioctl(loop, I_STR, &request), 7);
  // Byte i moves to 2999 - i, so 'a' goes from 0 to 2999 and 'b' from 1500 to 1499.
  CHECK(request.ic_len == 3000 && data[2999] == 'a' && data[1499] == 'b');
  CHECK_EQ(loop.command(LOOP_REFUSE, ERANGE), -ERANGE);
  CHECK_EQ(loop.command(LOOP_REFUSE, 0), -EINVAL);

  // Claims on the stream wake the waiting ioctl, and must not start its time anew.
  const pid_t meddler = spawn([&] {
    for (;;) ioctl(loop, I_CANPUT, 1), sleep_ms(50);
  });
  // The meddler wakes the waiter every 50 milliseconds. If each wakeup started the second anew,
  // this call would not end.
  CHECK_EQ(loop.command(LOOP_IGNORE, 0, 1), -ETIME);
  kill(meddler, SIGKILL);
  wait_for(meddler);
  // The longest possible timeout must not overflow into one that has already passed, and the
  // request given up just before must not disturb this one.
  CHECK_EQ(loop.command(LOOP_REVERSE, 0, INT_MAX), 7);
}

TEST("a transparent ioctl copies in and out, and survives a bad address") {
  Loop loop;
  char text[] = "12345678";
  CHECK_EQ(ioctl(loop, LOOP_REVERSE, text), 7);
  CHECK_TEXT(text, "87654321");
  CHECK_EQ(ioctl(loop, LOOP_REVERSE, 4), -EFAULT);
  // A literal can be read but not written, so the copy in works and the copy out fails. Address 4
  // above fails on the way in.
  CHECK_EQ(ioctl(loop, LOOP_REVERSE, "readonly"), -EFAULT);
  // Reversing the text again works only if neither failure has left the stream waiting for the
  // rest of an ioctl.
  CHECK_EQ(ioctl(loop, LOOP_REVERSE, text), 7);
  CHECK_EQ(ioctl(loop, 0x4cff), -EINVAL);
}

TEST("hostile arguments are refused") {
  Loop loop;
  char control[8] = {};
  const strioctl_t endless{LOOP_REVERSE, 0, INT_MAX, control};
  // Linking needs a second stream that the kernel itself looks up, so the command may not be sent
  // to a driver as an ordinary request with made-up data.
  const strioctl_t forged_link{I_LINK, 0, 8, control};
  // The offset is a multiple of 4, but 4 more bytes end at INT_MAX + 1. A check that adds before
  // it compares would wrap and let it pass.
  const strfdinsert wrapping{{0, 8, control}, {0, -1, nullptr}, {}, loop, INT_MAX - 3};
  // The pointer would take bytes 4 to 7, and the control part ends after byte 6.
  const strfdinsert no_room{{0, 7, control}, {0, -1, nullptr}, {}, loop, 4};
  const strmodconf above_the_head{-1, "pair"};
  const bandinfo strange_flush{1, 4};
  // A negative id names a process group, and INT_MIN has no positive counterpart in an int.
  const strsigset no_such_group{INT_MIN, S_INPUT};
  const struct {
    const char* name;
    int cmd;
    // Wide enough for an address as well as a plain number, so that one table serves both kinds of
    // command.
    uintptr_t argument;
    int error;
  } cases[] = {
      {"length", I_STR, syscall_word(&endless), EINVAL},
      {"link", I_STR, syscall_word(&forged_link), EINVAL},
      {"offset", I_FDINSERT, syscall_word(&wrapping), EINVAL},
      {"room", I_FDINSERT, syscall_word(&no_room), EINVAL},
      {"insert", I_INSERTMOD, syscall_word(&above_the_head), EINVAL},
      {"remove", I_REMOVEMOD, syscall_word(&above_the_head), EINVAL},
      {"check band", I_CKBAND, syscall_word(-1), EINVAL},
      {"can put", I_CANPUT, syscall_word(-1), EINVAL},
      {"flush", I_FLUSHBAND, syscall_word(&strange_flush), EINVAL},
      {"long name", I_PUSH, syscall_word(+"ninechars"), EINVAL},
      {"unknown name", I_PUSH, syscall_word(+"nothing"), EINVAL},
      {"wild name", I_PUSH, 0, EFAULT},
      {"urgent alone", I_SETSIG, raw(S_BANDURG), EINVAL},
      {"never registered", I_SETSIG, 0, EINVAL},
      {"group", I_SETSIGPID, syscall_word(&no_such_group), ESRCH},
      {"two modes", I_SRDOPT, raw(RMSGD | RMSGN), EINVAL},
      {"reserved", I_FTRACE_RESERVED_A, 0, EINVAL},
  };
  // The rows share one stream, so a refused request must also leave it fit for the next.
  for (const auto& row : cases) CHECK_EQ(ioctl(loop, row.cmd, row.argument), -row.error, row.name);
}

TEST("I_FDINSERT names another stream's queue in the control part") {
  Loop loop;
  Loop other{1};
  uint32_t words[2] = {1, 2};
  char* bytes = reinterpret_cast<char*>(words);
  const strfdinsert request{{0, 8, bytes}, {0, -1, nullptr}, {}, other, 4};
  CHECK_EQ(ioctl(loop, I_FDINSERT, &request), 0);
  strbuf control{8, 0, bytes};
  TransferFlags flags{};
  CHECK_EQ(getmsg(loop, &control, nullptr, &flags), 0);
  // Offset 4 selects words[1], whose 2 has been replaced by an address in the kernel's part of
  // memory. words[0] must come back untouched.
  CHECK(control.len == 8 && words[0] == 1 && words[1] >= 0xc0000000);
}

TEST("a file is passed between two streams that their driver has connected") {
  Loop sender;
  Loop receiver{1};
  Pipe passed;
  // Refused as long as the driver has not joined the two streams. The receiver then has to offer
  // itself before the sender connects.
  CHECK_EQ(ioctl(sender, I_SENDFD, passed.far.fd), -EINVAL);
  receiver.set(Option::offer);
  sender.set(Option::connect);
  CHECK_EQ(ioctl(sender, I_SENDFD, passed.far.fd), 0);
  sender.set(Option::connect, 0);

  strrecvfd received;
  // Stops the test on failure, because received.fd would hold nothing usable.
  REQUIRE_EQ(ioctl(receiver, I_RECVFD, &received), 0);
  passed.near.put("secret");
  // What was written to the near end arrives through the received descriptor, so it stands for the
  // same open pipe end as the one that was sent.
  CHECK_TEXT(Stream{received.fd}.get(), "secret");
}

TEST("a close ends the closing process's registrations on the stream, and nobody else's") {
  Loop loop;
  Pipe pipe;
  const struct {
    const char* kind;
    int fd;
  } streams[] = {{"device", loop}, {"pipe", pipe.near}};
  for (const auto& stream : streams) {
    Pipe turns;
    const pid_t other = spawn([&] {
      CHECK_EQ(ioctl(stream.fd, I_SETSIG, S_INPUT), 0, stream.kind);
      turns.far.put("registered");
      turns.far.get();
    });
    // The other process must have registered before this one does and closes, or the checks below
    // could not tell a lost registration from one not yet made.
    CHECK_TEXT(turns.near.get(), "registered");
    CHECK_EQ(ioctl(stream.fd, I_SETSIG, S_RDNORM), 0, stream.kind);
    // Closing any descriptor of the stream drops the caller's registration, even though stream.fd
    // stays open.
    close(dup(stream.fd));  // not the last close

    StreamEvents events{};
    CHECK_EQ(ioctl(stream.fd, I_GETSIG, &events), -EINVAL, stream.kind);
    // The events start out empty, so S_INPUT must come from the call. The other process is kept
    // alive until this has been read.
    strsigset theirs{other, {}};
    CHECK_EQ(ioctl(stream.fd, I_GETSIGPID, &theirs), 0, stream.kind);
    CHECK(theirs.ss_pid == other && theirs.ss_events == S_INPUT, stream.kind);
    turns.near.put("done");
    CHECK_EQ(wait_for(other), 0, stream.kind);
  }
}

TEST("only those who have registered are signalled") {
  // Set up before the spawns below, so that the children start with these signals already caught.
  Awaited polled{SIGPOLL};
  Awaited urgent{SIGURG};
  Loop loop;
  Pipe turns;
  const pid_t bystander = spawn([&] {
    turns.far.get();
    CHECK(!polled.came());
    turns.far.put("ready");
    CHECK(polled.came(60));
  });

  // Id 0 stands for the caller, and the query below answers with the real process id in its place.
  strsigset self{0, S_INPUT};
  CHECK_EQ(ioctl(loop, I_SETSIGPID, &self), 0);
  self.ss_events = {};
  CHECK(ioctl(loop, I_GETSIGPID, &self) == 0 && self.ss_pid == getpid() && self.ss_events == S_INPUT);
  loop.put("a");
  CHECK(polled.came(60));
  loop.get();
  // Sent after the signal has arrived here, so the bystander looks at a moment when a stray one
  // would have shown.
  turns.near.put("look");
  turns.near.get();

  CHECK_EQ(ioctl(loop, I_SETSIG, S_RDBAND | S_BANDURG), 0);
  const strsigset other{bystander, S_INPUT};
  CHECK_EQ(ioctl(loop, I_SETSIGPID, &other), 0);
  // One message, two outcomes: this process asked for urgent bands and gets SIGURG in place of
  // SIGPOLL, while the bystander asked for input and gets SIGPOLL.
  loop.inject({MSGT_DATA, "b", 1});
  CHECK(urgent.came() && !polled.came());
  CHECK_EQ(wait_for(bystander), 0);

  // A registration for a process that never had the stream open goes with the stream's last close.
  const pid_t stranger = spawn([&] {
    CHECK_TEXT(turns.far.get(), "closed");
    CHECK(!polled.came());
  });
  {
    // The inner block closes the stream before "closed" is sent, so the stranger looks only after
    // its registration should be gone.
    Loop unseen{1};
    const strsigset theirs{stranger, S_INPUT};
    CHECK_EQ(ioctl(unseen, I_SETSIGPID, &theirs), 0);
  }
  turns.near.put("closed");
  CHECK_EQ(wait_for(stranger), 0);

  // Its registration has outlived it.
  loop.get();
  // The bystander has exited but is still registered, so this message raises a signal for a
  // process that no longer exists. The write must succeed all the same.
  CHECK_EQ(loop.put("c"), 1);
  CHECK_EQ(wait_for(spawn([&] {
             setuid(NOBODY);
             // getppid runs in the child and so names the test process, which NOBODY may not
             // signal. The -1 tries the same with a process group.
             for (const pid_t target : {getppid(), -1}) {
               const strsigset forbidden{target, S_INPUT};
               CHECK_EQ(ioctl(loop, I_SETSIGPID, &forbidden), -EPERM);
             }
           })),
           0);
}
