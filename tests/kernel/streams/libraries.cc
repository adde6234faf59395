// The libraries for drivers: checksums, link and transport replies, terminal modes and pseudo-terminal tables.
#include <devices/devno.h>
#include <devices/minor.h>
#include <devices/property.h>
#include <streams/dlpi.h>
#include <streams/ioctl.h>
#include <streams/pty.h>
#include <streams/tpi.h>

#include "support.h"

namespace {

// Whether the next message is these words and then the text.
bool reply_is(const KernelStream& stream, std::initializer_list<uint32_t> words, const char* text = "") {
  mblk_t* mp;
  kstr_msg(stream.vp, nullptr, &mp, nullptr);
  ScopeExit done{[mp] { freemsg(mp); }};
  const size_t size = words.size() * sizeof(uint32_t);
  // The length is compared first, which keeps both memcmp calls inside the message.
  return mp->type() == MSGT_PCPROTO && mp->length() == size + strlen(text) &&
         memcmp(mp->b_rptr, words.begin(), size) == 0 && memcmp(mp->b_rptr + size, text, strlen(text)) == 0;
}

termios modes_made_of(const char* text) {
  dev_info_t* options = ddi_find_devinfo("options", -1, false);
  // The text is stored, and the bytes are looked up, under the same name, so whatever an earlier
  // call left must go first.
  ddi_prop_remove(NODEV, options, "ttymodes");
  e_ddi_prop_remove(NODEV, options, "ttymodes");
  e_ddi_prop_update_string(NODEV, options, "ttymodes", text);
  ttyinit();

  termios modes{};
  uint8_t* bytes;
  uint32_t count;
  if (ddi_prop_lookup_byte_array(ANY_DEVICE, options, PropFlags::none, "ttymodes", &bytes, &count) == PropResult::ok) {
    // Copies no more than either side holds. What the property does not supply stays zero.
    memcpy(&modes, bytes, min(count, sizeof modes));
    ddi_prop_free(bytes);
  }
  return modes;
}

}  // namespace

TEST("bcksum agrees with a sum made byte by byte") {
  // The array is aligned, so start 0 gives an even address and start 1 an odd one.
  alignas(4) constexpr uint8_t BYTES[] = {0xff, 0xfe, 0x80, 0x01, 0xff, 0xff, 0x12, 0xf0, 0x9a, 0xff, 0x77};
  for (size_t start = 0; start < 2; start++) {
    for (size_t length = 0; length < 10; length++) {
      uint32_t sum = 0xfff0;
      for (size_t i = 0; i < length; i++) sum += BYTES[start + i] << (i % 2 == 0 ? 8 : 0);
      // Folding carries into 16 bits keeps a sum's remainder modulo 0xffff, and 0 and 0xffff count
      // as equal. For the single byte 0xff the plain sum is 0xfff0 + 0xff00 = 0x1fef0, which folds
      // to 0xfef1, and both leave 0xfef1.
      CHECK_EQ(bcksum(BYTES + start, length, 0xfff0) % 0xffff, sum % 0xffff);
    }
  }
}

TEST("link replies have their layouts, even when the address lies in the request") {
  constexpr char LONG[] = "0123456789012345678901234567890123456789012345678901234567890123456789012345678901234567";
  KernelStream stream;
  queue_t* wq = stream.driver();
  mblk_t* request = message("Address");
  // The address is a pointer into the request itself, so it must be copied before that block is
  // reused or freed. It lands at offset 24, just after the six words, and -2 shows up as
  // 0xfffffffe.
  dlbindack(wq, request, -2, request->b_rptr, 7, 3, 4);
  CHECK(reply_is(stream, {4, 0xfffffffe, 7, 24, 3, 4}, "Address"));
  request = message(LONG);
  dlphysaddrack(wq, request, request->b_rptr, strlen(LONG));
  CHECK(reply_is(stream, {0x32, 88, 12}, LONG));
  request = message(LONG);
  // The request claims 100 bytes, but only 80 of the 88 are left after skipping 8, so the reply
  // says 80. The last two arguments appear in the reply in the opposite order.
  dluderrorind(wq, request, request->b_rptr + 8, 100, 1, 2);
  CHECK(reply_is(stream, {9, 80, 20, 2, 1}, LONG + 8));
  dlokack(wq, message("R"), 11);
  CHECK(reply_is(stream, {6, 11}));
  dlerrorack(wq, nullptr, 11, 12, 13);
  CHECK(reply_is(stream, {5, 11, 12, 13}));
  qreply(wq, tpi_ack_alloc(message("R|more"), 4, MSGT_PCPROTO, 17));
  CHECK(reply_is(stream, {17}));
}

TEST("a reply for which there is no memory becomes an error, or waits") {
  KernelStream stream;
  static const char address[STARVED_SIZE] = {};
  starve(STARVED_CACHE, 1);
  dlphysaddrack(stream.driver(), message("R"), address, sizeof address);
  // With no memory for the larger block the caller gets null and has nothing to send.
  CHECK_EQ(tpi_ack_alloc(message("R"), STARVED_SIZE, MSGT_PCPROTO, 1), nullptr);
  starve(STARVED_CACHE, 0);
  // The reply that could not be built reached the head as an error, which the next ioctl reports.
  CHECK_EQ(kstr_ioctl(stream.vp, I_CKBAND, 0), ENOSR);

  tty_common_t tty{};
  mblk_t* request = mkiocb(TTY_GET_WINDOW);
  int error;
  starve("streams_dblk_", 1);
  // A request that cannot be answered yet is parked in t_iocpending, and the size that was lacking
  // is returned, for the caller to wait for.
  const size_t wanted = ttycommon_ioctl(&tty, stream.driver(), request, &error);
  starve("streams_dblk_", 0);
  CHECK(wanted == sizeof(winsize) && tty.t_iocpending == request);
  ttycommon_close(&tty);
}

TEST("a terminal whose input overflows rings, or else forgets the input") {
  KernelStream stream;
  queue_t* rq = RD(stream.driver());
  tty_common_t tty{};
  // The flag is still clear here, so the overflow flushes this message. With the flag set, the
  // second one stays and the bell follows it.
  putnext(rq, message("lost"));
  ttycommon_qfull(&tty, rq);
  putnext(rq, message("kept"));
  tty.t_iflag = InputModes::bell_when_full;
  ttycommon_qfull(&tty, rq);
  CHECK_TEXT(next_message(stream), "kept");
  CHECK_TEXT(next_message(stream), "\a");
}

TEST("streams with the same stack share a provider record") {
  KernelStream one{0};
  KernelStream two{1};
  // Records are compared by address. They agree only while both streams have the same modules over
  // the same driver: one "pair" each matches, but none or two against one does not.
  const auto record = [](const KernelStream& stream) { return tpi_findprov(stream.head()->sd_wrq); };
  kstr_push(one.vp, "pair");
  CHECK_NE(record(one), record(two));
  kstr_push(two.vp, "pair");
  CHECK_EQ(record(one), record(two));
  kstr_push(two.vp, "pair");
  CHECK_NE(record(one), record(two));
  CHECK_EQ(tpi_findprov(one.driver()), &tpi_nullprov);
}

TEST("terminal modes are read from text, or fall back to the defaults") {
  // The fields are hexadecimal: four mode words, then the control characters. The tenth field, A,
  // is therefore c_cc[5], the twentieth is c_cc[15] and keeps only the low byte of 0x114, and the
  // rest is dropped.
  const termios other = modes_made_of("1:2:3:4:5:6:7:8:9:A:b:c:d:e:f:10:11:12:13:114:ignored");
  CHECK(raw(other.c_lflag) == 4 && other.c_cc[5] == 10 && other.c_cc[15] == 0x14 && other.c_cc[16] == 0);
  // The first text is one field short, the second has an empty field, and the third has a digit
  // that is not hexadecimal. The last is well formed and spells out the defaults, which pins their
  // values.
  for (const char* text : {"1:2:3:4:5:6:7:8:9:a:b:c:d:e:f:10:11:12:13", "1::3", "1:g",
                           "2502:1805:bd:8a3b:3:1c:7f:15:4:0:0:0:11:13:1a:19:12:f:17:16"}) {
    const termios modes = modes_made_of(text);
    CHECK_EQ(memcmp(&modes, &default_termios, sizeof modes - 1), 0, text);
  }
}

TEST("the table of pseudo-terminals grows, makes nodes ahead, reuses minors and keeps its limit") {
  KernelStream stream;
  dev_info_t* node = ddi_find_devinfo("loop", -1, true);
  const auto has_node = [node](const char* name) {
    dev_t dev;
    SpecType type;
    return ddi_minorname_to_devtspectype(node, name, &dev, &type) == DEV_OK;
  };
  ptms_init();
  ptms_create_pts_nodes(node);
  CHECK(has_node("32") && !has_node("33"));

  pt_ttys* pairs[17];
  for (pt_ttys*& pair : pairs) pair = pt_ttys_alloc();
  // Minors count from 1, so the seventeenth pair gets 17. It no longer fits the first table, which
  // grows to 32 slots, and the nodes now reach 64, twice that.
  CHECK(pairs[16]->pt_minor == 17 && ptms_nslots == 32 && has_node("64") && !has_node("65"));
  // The limit equals the number of pairs in use, so the next one is refused although the table has
  // free slots.
  pt_max_pty = 17;
  CHECK_EQ(pt_ttys_alloc(), nullptr);

  const minor_t minor = pairs[3]->pt_minor;
  const auto lookup = [](minor_t wanted) {
    MutexGuard guard{ptms_lock};
    return ptms_minor2ptty(wanted);
  };
  // Marks the other side as open without opening it. The pair must then survive the master's close
  // and go away only when both sides are closed.
  pairs[3]->pt_state |= PairState::subsidiary_open;
  ptms_close(pairs[3], PairState::master_open);
  CHECK(lookup(minor) == pairs[3] && lookup(0) == nullptr && lookup(33) == nullptr);
  ptms_close(pairs[3], PairState::subsidiary_open);
  CHECK_EQ(lookup(minor), nullptr);
  pairs[3] = pt_ttys_alloc();
  // With one pair gone the count is below the limit again, and the freed minor is handed out
  // before a new one.
  CHECK_EQ(pairs[3]->pt_minor, minor);

  // No pair has its subsidiary side marked open now, so closing the masters frees them all.
  for (pt_ttys* pair : pairs) ptms_close(pair, PairState::master_open);
  ptms_destroy_pts_nodes(node);
  CHECK(ptms_inuse == 0 && !has_node("1"));
}
