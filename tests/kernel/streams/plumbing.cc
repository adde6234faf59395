// Perimeters seen from inside, opening, autopush, and the kernel's own use of streams.
#include <abi/termios.h>
#include <devices/driver.h>
#include <kplt/atomic.h>
#include <os/log/console.h>
#include <os/proc/cred.h>
#include <os/time/clock.h>
#include <streams/ioctl.h>
#include <streams/module.h>
#include <tests/kernel/threads.h>

#include "support.h"

namespace {

// Runs on another thread while the tests poll the counter, hence the atomic addition.
void count_call(void* counter) { atomic_add(static_cast<int*>(counter), 1); }

}  // namespace

TEST("driver flags become perimeters, or are refused") {
  using enum DriverFlags;
  constexpr struct {
    DriverFlags flags;
    uint32_t queue_flags;  // 0: refused
    uint16_t type;
  } CASES[] = {
      {mt_safe, 0x4000, 0xff00},
      {mt_safe | per_queue | hot_plumb | synchronous, 0x1101000, 0xf000},
      {mt_safe | per_pair | outer_perimeter | exclusive_open_close, 0x8800, 0xb000},
      {mt_safe | per_module | shared_put | shared_service | shared_callbacks | shared_open_close, 0x2000, 0xff00},
      {per_pair},
      {mt_safe | old_style},
      {mt_safe | shared_put},
      {mt_safe | per_module | outer_perimeter},
      {mt_safe | per_pair | shared_put | shared_service},
      {mt_safe | per_pair | shared_callbacks},
      {mt_safe | per_pair | exclusive_open_close},
  };
  const streamtab head{&strdata};
  for (const auto& row : CASES) {
    QueueFlags flags{};
    SyncType type{};
    CHECK_EQ(devflg_to_qflag(&head, row.flags, &flags, &type), row.queue_flags != 0 ? 0 : EINVAL);
    CHECK(raw(flags) == row.queue_flags && raw(type) == row.type);
  }
}

TEST("a pushed module is held until it is popped") {
  KernelStream stream;
  REQUIRE_EQ(stream.error, 0);
  const int index = findmod("pair");
  // Looking the module up took a hold. Giving it back leaves the pushed instance as the only one
  // counted below.
  fmod_release(index);
  CHECK(kstr_push(stream.vp, "pair") == 0 && fmodsw[index].f_count == 1);
  // The failed push must leave "pair" on top, since the pop that follows has to remove it and
  // bring its count to zero.
  CHECK(kstr_push(stream.vp, "failing") == ENOEXEC && kstr_pop(stream.vp) == 0);
  CHECK_EQ(fmodsw[index].f_count, 0);
  CHECK(findmod("pairpairp") == NO_MODULE && !findmodbyindex(fmodcnt - 1) && fmod_hold(fmodcnt - 1) == 1);
}

TEST("messages wait outside an occupied perimeter, hold writers back, and then run in order") {
  KernelStream stream;
  kstr_push(stream.vp, "queue");
  queue_t* head = stream.head()->sd_wrq;
  queue_t* module = head->q_next;
  // Being inside the module's perimeter makes whatever the head sends pile up at its entrance.
  enterq(module);
  char text[] = "a";
  // Each message is the next letter, and the loop ends when the writer is held back. By then
  // text[0] is one past the last letter sent, which gives the later loop its end.
  for (; canputnext(head); text[0]++) putnext(head, message(text));
  CHECK_EQ(module->q_syncqmsgs, sq_max_size + 2);
  CHECK_TEXT(next_message(stream, 0), "");
  leaveq(module);
  for (char expected[] = "a"; expected[0] < text[0]; expected[0]++) CHECK_TEXT(next_message(stream), expected);
  CHECK(canputnext(head));
}

TEST("a frozen stream delivers nothing until it thaws, and its queues are the freezer's") {
  KernelStream stream;
  queue_t* wq = stream.driver();
  freezestr(wq);
  mblk_t* second = message("second");
  // The freezer already holds the queue's lock, and putq and insq must work all the same. The
  // second message goes in first and the other is inserted before it.
  CHECK(putq(wq, second) && insq(wq, second, message("first")));
  // A few ticks in which the service procedure would have emptied the queue had it been able to
  // run.
  delay(3);
  CHECK_EQ(qsize(wq), 2);
  unfreezestr(wq);
  CHECK_TEXT(next_message(stream), "first");
  CHECK_TEXT(next_message(stream), "second");
}

TEST("a callback that waits to enter is cancelled from inside") {
  KernelStream stream;
  queue_t* wq = stream.driver();
  int calls = 0;
  // With the perimeter occupied, both callbacks fire but have to wait to enter. The loop below
  // goes on once two are waiting.
  enterq(wq);
  const timeout_id_t timer = qtimeout(wq, count_call, &calls, 1);
  const bufcall_id_t buffer = qbufcall(wq, 1, BlockPriority::low, count_call, &calls);
  while (read_once(wq->q_syncq->sq_needexcl) < 2) delay(1);
  // Zero means that the time had run out but the callback was stopped before it ran. A positive
  // result is time left, and -1, at the end of this test, means that the callback has run.
  CHECK_EQ(quntimeout(wq, timer), 0);
  qunbufcall(wq, buffer);
  CHECK_GT(quntimeout(wq, qtimeout(wq, count_call, &calls, 1000 * hz)), 0);
  CHECK_EQ(wq->q_syncq->sq_callbpend, nullptr);
  leaveq(wq);
  // Read after leaving: a callback that was not really cancelled could have entered by now.
  CHECK_EQ(calls, 0);

  const timeout_id_t finished = qtimeout(wq, count_call, &calls, 1);
  while (read_once(calls) == 0) delay(1);
  CHECK_EQ(quntimeout(wq, finished), -1);
}

TEST("a put procedure can step outside to let another thread through") {
  KernelStream stream;
  queue_t* wq = stream.driver();
  int calls = 0;
  // Enters as a put procedure does. The timer's callback cannot get in beside it, so the count
  // stays at zero.
  entersq(wq->q_syncq, SQE_PUT);
  qtimeout(wq, count_call, &calls, 1);
  delay(3);
  CHECK_EQ(read_once(calls), 0);
  while (read_once(calls) == 0) qwait_rw(wq);
  // After stepping outside, the thread must hold the perimeter just as before, with one claim, or
  // the leave below would not balance.
  CHECK(has(wq->q_syncq->sq_flags, SQF_EXCL) && wq->q_syncq->sq_count == 1);
  leavesq(wq->q_syncq, SQE_PUT);
}

TEST("a driver that is not a stream's cannot be attached, and the console is not for everybody") {
  KernelStream stream;
  // This driver exists but offers no streams, which is what the attach has to notice.
  const major_t plain = ddi_name_to_major("null");
  dev_t dev = stream.vp->v_rdev;
  CHECK_EQ(
      qattach(head_read_queue(stream.head()), &dev, FileFlags::none, StreamOpen::device, false, plain, kcred, false),
      ENXIO);

  // A copy is changed, as kcred itself is used throughout the kernel.
  cred* nobody = crdup(kcred);
  nobody->cr_uid = 1;
  const auto reopen = [&](StreamOpen how, cred* who) {
    // Passes this stream off as the real console for one open. The old value comes back on each
    // way out.
    vnode_t* real = std::exchange(rconsvp, stream.vp);
    ScopeExit restore{[real] { rconsvp = real; }};
    return stropen(stream.vp, &dev, FileFlags::none, how, who);
  };
  CHECK_EQ(reopen(StreamOpen::device, nobody), EACCES);
  CHECK(reopen(StreamOpen::console, nobody) == 0 && reopen(StreamOpen::device, kcred) == 0);
  crfree(nobody);
}

// The special-device file system would make these opens take turns.
TEST("racing opens wait for the first, and survive its failure") {
  // Keeps the driver in use between the rounds, as the failing opens leave nothing behind that
  // would.
  KernelStream keeps_driver_loaded;
  const int heads = in_use("stream_head_cache");
  for (const minor_t minor : {SLOW_MINOR, FAILING_MINOR}) {
    vnode_t node{};
    node.v_type = VCHR;
    node.v_rdev = makedevice(LOOP_MAJOR, minor);
    // In the slow round the fourth opener holds off until another has set v_stream, and then opens
    // without blocking. In the failing round all four open at once and wait for each other.
    in_parallel(4, [&](int opener) {
      while (opener == 3 && read_once(node.v_stream) == nullptr && minor == SLOW_MINOR) continue;
      dev_t dev = node.v_rdev;
      const bool impatient = opener == 3 && minor == SLOW_MINOR;
      const int error =
          stropen(&node, &dev, impatient ? FileFlags::non_block : FileFlags::none, StreamOpen::device, kcred);
      // The impatient opener may also succeed, if the first open finished before it came. The
      // others must get the result that belongs to the minor.
      if (!impatient || error != 0) CHECK_EQ(error, impatient ? EAGAIN : minor == SLOW_MINOR ? 0 : ENODEV);
    });
    CHECK_EQ(node.v_stream != nullptr, minor == SLOW_MINOR);
    // All the openers share one stream, so a single close undoes them, and the count of heads must
    // come back to where it was.
    if (node.v_stream != nullptr) strclose(&node, FileFlags::none, kcred);
  }
  CHECK_EQ(in_use("stream_head_cache"), heads);
}

TEST("autopush honours its range and anchor, and reads back as it was set") {
  // An open stream of the same driver keeps it loaded while the others come and go.
  KernelStream keeps_modules_loaded;
  major_t major = LOOP_MAJOR;
  minor_t first = 5;
  minor_t last = 9;
  uint32_t anchor = 2;
  char names[AUTOPUSH_MAX + 1][16] = {"pair", "queue", "none", "none", "none", "none", "none", "outer"};
  char* list[AUTOPUSH_MAX + 1];
  for (size_t i = 0; i <= AUTOPUSH_MAX; i++) list[i] = names[i];
  REQUIRE_EQ(kstr_autopush(AutopushOp::set, &major, &first, &last, &anchor, list), 0);

  // Minors 5 and 9 are the ends of the range and belong to it. 4 and 10 lie just outside and get a
  // bare stream.
  for (const minor_t minor : {4, 5, 9, 10}) {
    KernelStream stream{minor};
    const bool covered = minor == 5 || minor == 9;
    CHECK(stream.head()->sd_pushcnt == (covered ? 8 : 0) && stream.head()->sd_anchor == (covered ? 2 : 0));
    // The list is pushed in order, so its last name ends up next to the head. Without autopush the
    // driver is there.
    CHECK_TEXT(module_name(stream.head()->sd_wrq->q_next), covered ? "outer" : "loop");
  }
  const int pairs = in_use("queue_cache");
  // Allows fewer modules than the list has, so the open fails halfway. The modules already pushed
  // must be popped again, as the count of queues shows.
  nstrpush = 3;
  CHECK_EQ(KernelStream{5}.error, EINVAL);
  nstrpush = 9;
  CHECK_EQ(in_use("queue_cache"), pairs);

  // Wipes what was set, so that the values found below can only come from the kernel. The entry is
  // looked up by its major and first minor.
  last = anchor = 0;
  memset(names, 0, sizeof names);
  CHECK_EQ(kstr_autopush(AutopushOp::get, &major, &first, &last, &anchor, list), 0);
  // The eight names are followed by a null pointer, not by an empty string.
  CHECK(last == 9 && anchor == 2 && strings_equal(list[7], "outer") && list[8] == nullptr);
  CHECK_EQ(kstr_autopush(AutopushOp::clear, &major, &first, nullptr, nullptr, nullptr), 0);
  // Nine letters are one more than a module name may have.
  strcpy(names[0], "ninechars");
  CHECK_EQ(kstr_autopush(AutopushOp::set, &major, &first, &last, &anchor, list), EINVAL);
}

TEST("the kernel sends and receives messages, and learns only of the receive's failure") {
  KernelStream stream;
  mblk_t* reply;
  CHECK_EQ(kstr_msg(stream.vp, message("PQ|data"), &reply, nullptr), 0);
  CHECK_TEXT(text_of(reply), "PQ|data");
  const timespec second{1, 0};
  // A time limit makes sense only with a reply to wait for. The message was not used up by the
  // refusal, so it can be sent next.
  CHECK_EQ(kstr_msg(stream.vp, reply, nullptr, &second), EINVAL);
  CHECK_EQ(kstrwritemp(stream.vp, reply, FileFlags::none), 0);
  CHECK_TEXT(next_message(stream), "PQ|data");

  // A linked stream belongs to its multiplexor. The send reports success all the same, and only
  // the call that wants a reply fails. Nothing comes back once the flag is off, so neither message
  // got through.
  stream.head()->sd_flag |= SDF_LINKED;
  CHECK_EQ(kstr_msg(stream.vp, message("x"), nullptr, nullptr), 0);
  CHECK_EQ(kstr_msg(stream.vp, message("y"), &reply, nullptr), EINVAL);
  CHECK_EQ(reply, nullptr);
  stream.head()->sd_flag &= ~SDF_LINKED;
  CHECK_TEXT(next_message(stream, 0), "");
}

TEST("a reply to the kernel's own ioctl fills no more of its buffer than the request said") {
  KernelStream stream;
  // No room, part of the structure, and all of it.
  for (const int room : {0, 2, int(sizeof(winsize))}) {
    char buffer[sizeof(winsize) + 4];
    // A known pattern shows which bytes were written. The four spare bytes catch a write past the
    // whole structure.
    memset(buffer, 0xa5, sizeof buffer);
    strioctl_t request{TTY_GET_WINDOW, 0, room, buffer};
    CHECK_EQ(kstr_ioctl(stream.vp, I_STR, reinterpret_cast<intptr_t>(&request)), 0);
    CHECK_EQ(request.ic_len, room);
    bool untouched = true;
    for (size_t i = room; i < sizeof buffer; i++) untouched &= buffer[i] == char(0xa5);
    CHECK(untouched);
  }
}

TEST("a kernel reader can peek at a high-priority message, or drop its tail") {
  KernelStream stream;
  const auto get = [&](TransferFlags flags, const char* expected) {
    char data[3] = {};
    // Room for two bytes of the three in each message, so more data is reported. The third byte of
    // the array stays zero and ends the text.
    SimpleUio uio{data, 2, 0, UIO_SYSSPACE};
    mblk_t* control;
    uint8_t band = 0;
    int more;
    CHECK_EQ(kstrgetmsg(stream.vp, &control, &uio, &band, &flags, 0, &more), 0);
    CHECK(flags == MSG_HIPRI && more == MOREDATA && strings_equal(text_of(control), "P"));
    CHECK_TEXT(data, expected);
    freemsg(control);
  };
  // The peek leaves the message in place, so the second read sees the same text. That read also
  // drops the last letter: if "c" were left, the next round would not start with "P|de|f".
  for (const char* text : {"P|ab|c", "P|de|f"}) {
    mblk_t* mp = message(text);
    mp->set_type(MSGT_PCPROTO);
    qreply(stream.driver(), mp);
    const char expected[] = {text[2], text[3], '\0'};
    get(MSG_ANY | KMSG_PEEKERR, expected);
    get(MSG_ANY | KMSG_DISCARDTAIL, expected);
  }
  CHECK_TEXT(next_message(stream, 0), "");
}

TEST("a kernel reader can put an error off until the data before it has been read") {
  KernelStream stream;
  // The data is queued before the error is set, so both are present when the first read comes.
  qreply(stream.driver(), message("a"));
  strsetrerror(stream.vp, ERANGE, true, nullptr);
  const auto get = [&](TransferFlags flags) {
    char byte;
    SimpleUio uio{&byte, 1, 0, UIO_SYSSPACE, FileFlags::non_block};
    mblk_t* control;
    uint8_t band = 0;
    int more;
    flags |= MSG_ANY;
    return kstrgetmsg(stream.vp, &control, &uio, &band, &flags, WAIT_FOREVER, &more);
  };
  // Without a flag the error wins over the data, and the data stays for the next read.
  CHECK_EQ(get({}), ERANGE);
  CHECK_EQ(get(KMSG_NOERRCHECK), 0);
  CHECK_EQ(get(KMSG_NOERRCHECK), ERANGE);
  // The error is still set but ignored, so the empty queue decides, and a reader that does not
  // block gets EAGAIN.
  CHECK_EQ(get(KMSG_IGNERR), EAGAIN);
}

TEST("the head keeps track of the mark, and asks a module's callback for errors") {
  KernelStream stream;
  const auto send_up = [&](const char* text, MessageFlags flags) {
    mblk_t* mp = message(text);
    mp->b_flag = flags;
    qreply(stream.driver(), mp);
  };
  // Minus one stands for no mark in sight, 0 for a mark further on or ruled out, and 1 for a
  // reader who has arrived at it.
  CHECK_EQ(strwaitmark(stream.vp), -1);
  // The flag marks what follows the message, so the mark is reached only after "before" has been
  // read.
  send_up("before", MSGF_MARKNEXT);
  CHECK_EQ(strwaitmark(stream.vp), 0);
  CHECK_TEXT(next_message(stream), "before");
  CHECK_EQ(strwaitmark(stream.vp), 1);
  strsetrputhooks(stream.vp, HookFlags::ignore_empty, nullptr, nullptr);
  // An empty message is not queued under this hook setting, but its flag still counts and takes
  // the mark away.
  send_up("", MSGF_NOTMARKNEXT);
  CHECK_EQ(strwaitmark(stream.vp), 0);

  // The callback supplies the error in place of the zero passed here. By setting clear it makes
  // the error a single event, so the second ioctl succeeds.
  strsetrerror(stream.vp, 0, true, [](vnode_t*, bool, bool* clear) {
    *clear = true;
    return ERANGE;
  });
  CHECK_EQ(kstr_ioctl(stream.vp, I_CKBAND, 0), ERANGE);
  CHECK_EQ(kstr_ioctl(stream.vp, I_CKBAND, 0), 0);
}

TEST("only bare heads are mated, and they can be parted again") {
  KernelStream device;
  vnode_t nodes[2] = {};
  queue_t* ends[2];
  for (int i = 0; i < 2; i++) {
    nodes[i].v_type = VFIFO;
    REQUIRE_EQ(stropen(&nodes[i], &nodes[i].v_rdev, FileFlags::none, StreamOpen::device, kcred), 0);
    ends[i] = strvp2wq(&nodes[i]);
  }
  // A driver's queue is not a stream head, and the failed attempt must leave ends[0] fit to be
  // mated next.
  CHECK_EQ(str_mate(ends[0], device.driver()), EINVAL);
  CHECK_EQ(str_mate(ends[0], ends[1]), 0);
  // The back link lets a reader that drains one end wake the writer at the other.
  CHECK(mate_of(nodes[0].v_stream) == nodes[1].v_stream && RD(ends[1])->q_nbsrv == ends[0]);
  CHECK_EQ(str_unmate(ends[0], ends[1]), 0);
  CHECK(mate_of(nodes[0].v_stream) == nullptr && ends[0]->q_next == nullptr && RD(ends[1])->q_nbsrv == nullptr);
  for (vnode_t& node : nodes) strclose(&node, FileFlags::none, kcred);
}

TEST("the closed end of a pipe refuses requests, turns a flush around, and swallows the rest") {
  // Static, because the hook is a plain function pointer and its lambda can capture nothing.
  static MessageType answer;
  vnode_t nodes[2] = {};
  for (vnode_t& node : nodes) {
    node.v_type = VFIFO;
    REQUIRE_EQ(stropen(&node, &node.v_rdev, FileFlags::none, StreamOpen::device, kcred), 0);
  }
  queue_t* wq = strvp2wq(&nodes[0]);
  str_mate(wq, strvp2wq(&nodes[1]));
  strclose(&nodes[1], FileFlags::none, kcred);
  // Notes the type of whatever arrives at the end still open, and frees it before it can be
  // queued.
  strsetrputhooks(&nodes[0], HookFlags::none, nullptr,
                  [](vnode_t*, mblk_t* mp, HeadFlags*, StreamEvents*, StreamEvents*, PollEvents*) -> mblk_t* {
                    answer = mp->type();
                    freemsg(mp);
                    return nullptr;
                  });

  constexpr struct {
    MessageType sent, answer;  // MSGT_DATA: none
  } CASES[] = {{MSGT_IOCTL, MSGT_IOCNAK}, {MSGT_COPYIN, MSGT_IOCDATA}, {MSGT_PROTO, MSGT_DATA}};
  for (const auto& row : CASES) {
    // Built as an ioctl message whatever its type will be, so the closed end has a request block
    // to turn into an answer.
    mblk_t* mp = mkiocb(0);
    mp->set_type(row.sent);
    // The hook overwrites this if anything comes back, so MSGT_DATA afterwards means silence.
    answer = MSGT_DATA;
    putnext(wq, mp);
    CHECK_EQ(answer, row.answer);
  }
  // The last row left MSGT_DATA here, so it also proves that neither a read flush nor a break is
  // answered. Only a write flush is, as it has to reach the other end's read side.
  CHECK(putctl1(wq->q_next, MSGT_FLUSH, raw(FLUSHR)) && putnextctl_wait(wq, MSGT_BREAK) && answer == MSGT_DATA);
  CHECK(putctl1(wq->q_next, MSGT_FLUSH, raw(FLUSHW)) && answer == MSGT_FLUSH);
  // putctl makes control messages only and refuses a protocol type. The empty queue shows that the
  // closed end has kept nothing of all this.
  CHECK(!putctl(wq->q_next, MSGT_PROTO) && qsize(wq->q_next) == 0);
  strclose(&nodes[0], FileFlags::none, kcred);
}

TEST("a queue can be kept from enabling itself, and a module can flush the head") {
  KernelStream stream;
  queue_t* wq = stream.driver();
  // A message put now does not schedule the service procedure. Enabling the queue does not make up
  // for that: the next putq does, and both messages then leave in order.
  noenable(wq);
  putq(wq, message("held"));
  CHECK_TEXT(next_message(stream, 0), "");
  enableok(wq);
  putq(wq, message("freed"));
  CHECK_TEXT(next_message(stream), "held");
  CHECK_TEXT(next_message(stream), "freed");

  for (const char* text : {"FLUSHED", "KEPT"}) {
    // Flushes before each send: the first flush finds nothing, and the second removes "FLUSHED"
    // before "KEPT" is sent.
    strflushrq(stream.vp, FlushScope::all);
    mblk_t* mp = message(text);
    mp->set_type(MSGT_PCPROTO);
    qreply(wq, mp);
  }
  CHECK_TEXT(next_message(stream), "KEPT");
}
