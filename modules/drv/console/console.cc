// The console: the first line of the serial chip, as a stream.
//
// Output is sent before the put procedure returns, so none is in a queue when the power goes. Input interrupts come
// at a level that may not block: they fill a ring, and a soft interrupt enables the read queue, which empties it.
// When the ring is full the receiver is switched off, which holds the sender back.
//
// The kernel prints on the same line, so the chip, and the ring with it, are guarded by prom_console_lock.
#include <abi/stropts.h>
#include <devices/driver.h>
#include <devices/helpers.h>
#include <devices/interrupt.h>
#include <devices/minor.h>
#include <devices/registers.h>
#include <kplt/prom.h>
#include <kplt/spin.h>
#include <modules/linkage.h>
#include <os/ranges.h>
#include <streams/ioctl.h>
#include <streams/perimeter.h>
#include <streams/tty.h>

namespace {

// A read of `control` gives the status. A write names a register, and the next write sets it.
struct Channel {
  uint8_t control;
  uint8_t unused;
  uint8_t data;
};
constexpr off_t CHANNEL_OFFSET = 4;

constexpr uint8_t STATUS_RECEIVED = 0x01;
constexpr uint8_t STATUS_CAN_SEND = 0x04;

enum class Register : uint8_t { interrupts = 1, receiver = 3, master = 9 };
constexpr uint8_t INTERRUPT_ON_EACH_BYTE = 0x10;
constexpr uint8_t RECEIVER_EIGHT_BITS = 0xc0;
constexpr uint8_t RECEIVER_ON = 0x01;
constexpr uint8_t MASTER_INTERRUPTS_ON = 0x08;

constexpr size_t RING_SIZE = 1024;
constexpr size_t BURST = 128;  // bytes moved with the lock held

dev_info_t* console_node;
volatile Channel* channel;
ddi_softintr_t input_waiting;

struct {
  uint8_t bytes[RING_SIZE];
  size_t added;  // both count for ever
  size_t taken;
  bool throttled;

  size_t used() const { return added - taken; }
} input;

tty_common_t tty;  // t_excl also keeps t_readq from being closed while it is enabled
bufcall_id_t awaiting_memory;
bool started;  // the line discipline has asked for input; what is typed ahead must not slip past it

void set_register(Register number, uint8_t value) {
  channel->control = raw(number);
  channel->control = value;
}

void throttle(bool on) {
  input.throttled = on;
  set_register(Register::receiver, on ? RECEIVER_EIGHT_BITS : RECEIVER_EIGHT_BITS | RECEIVER_ON);
}

// Takes what the chip has, and says whether it had anything.
bool receive() {
  SpinGuard guard{prom_console_lock, MAX_LEVEL};
  const size_t before = input.added;
  while ((channel->control & STATUS_RECEIVED) != 0) {
    // Before the byte is taken, for that lets the next one in.
    if (input.used() + 1 >= RING_SIZE) throttle(true);
    const uint8_t byte = channel->data;
    if (input.used() < RING_SIZE) input.bytes[input.added++ % RING_SIZE] = byte;
  }
  return input.added != before;
}

uint_t console_interrupt(caddr_t) {
  if (!receive()) return INTERRUPT_UNCLAIMED;
  ddi_trigger_softintr(input_waiting);
  return INTERRUPT_CLAIMED;
}

uint_t console_soft_interrupt(caddr_t) {
  MutexGuard guard{tty.t_excl};
  if (tty.t_readq != nullptr) qenable(tty.t_readq);
  return INTERRUPT_CLAIMED;
}

// Moves a burst of input into mp, or with a null mp throws all of it away.
void take_input(mblk_t* mp) {
  SpinGuard guard{prom_console_lock, MAX_LEVEL};
  if (mp == nullptr) input.taken = input.added;
  while (input.used() > 0 && mp->length() < BURST) *mp->b_wptr++ = input.bytes[input.taken++ % RING_SIZE];
  if (input.throttled && input.used() <= RING_SIZE / 2) throttle(false);
}

void retry_input(void* rq) {
  awaiting_memory = 0;
  qenable(static_cast<queue_t*>(rq));
}

// The ring's counts are read without the console lock: input that comes after a look finds it empty raises a soft
// interrupt, which enables this again.
void console_rsrv(queue_t* rq) {
  while (started && read_once(input.added) != read_once(input.taken) && canputnext(rq)) {
    mblk_t* mp = allocb(BURST);
    if (mp == nullptr) {
      qunbufcall(rq, awaiting_memory);
      awaiting_memory = qbufcall(rq, BURST, BlockPriority::medium, retry_input, rq);
      return;
    }
    take_input(mp);
    putnext(rq, mp);
  }
}

void transmit(mblk_t* mp) {
  for (mblk_t& block : chain<&mblk_t::b_cont>(mp)) {
    while (block.length() > 0) {
      SpinGuard guard{prom_console_lock, MAX_LEVEL};
      for (size_t count = min(block.length(), BURST); count > 0; count--) {
        while ((channel->control & STATUS_CAN_SEND) == 0) continue;
        channel->data = *block.b_rptr++;
      }
    }
  }
  freemsg(mp);
}

void serve_ioctl(queue_t* wq, mblk_t* mp) {
  // Unread input includes what is still in the ring.
  const int cmd = mp->as<iocblk>().ioc_cmd;
  if (cmd == TTY_SET_MODES_FLUSHED || cmd == TTY_SET_SHORT_MODES_FLUSHED) take_input(nullptr);

  int error;
  if (ttycommon_ioctl(&tty, wq, mp, &error) != 0) {
    MutexGuard guard{tty.t_excl};
    mp = std::exchange(tty.t_iocpending, nullptr);
    guard.unlock();
    if (mp != nullptr) miocnak(wq, mp, 0, ENOSR);
    return;
  }
  if (error == TTY_NOT_HANDLED) return miocnak(wq, mp, 0, EINVAL);
  qreply(wq, mp);
}

void console_wput(queue_t* wq, mblk_t* mp) {
  switch (mp->type()) {
    case MSGT_DATA: return transmit(mp);
    case MSGT_STARTI:
      started = true;
      qenable(RD(wq));
      return freemsg(mp);
    case MSGT_IOCTL: return serve_ioctl(wq, mp);
    case MSGT_FLUSH:
      if (!has(mp->as<FlushFlags>(), FLUSHR)) return freemsg(mp);
      take_input(nullptr);
      mp->as<FlushFlags>() &= ~FLUSHW;
      return qreply(wq, mp);
    default: return freemsg(mp);
  }
}

int console_open(queue_t* rq, dev_t* devp, FileFlags, StreamOpen how, cred* cr) {
  if (console_node == nullptr || how != StreamOpen::device || getminor(*devp) != 0) return ENXIO;
  if (has(tty.t_flags, TTYF_EXCLUSIVE) && drv_priv(cr) != 0) return EBUSY;
  qprocson(rq);

  MutexGuard guard{tty.t_excl};
  const bool first = tty.t_readq == nullptr;
  tty.t_readq = rq;
  tty.t_writeq = WR(rq);
  if (first) {
    tty.t_iflag = default_termios.c_iflag;
    tty.t_cflag = default_termios.c_cflag;
  }
  return 0;
}

int console_close(queue_t* rq, FileFlags, cred*) {
  qprocsoff(rq);
  ttycommon_close(&tty);
  started = false;
  qunbufcall(rq, std::exchange(awaiting_memory, 0));
  return 0;
}

// The chip's twin serves the keyboard and the mouse.
int console_probe(dev_info_t* dip) {
  return ddi_prop_exists(ANY_DEVICE, dip, PropFlags::this_node, "keyboard") ? PROBE_ABSENT : PROBE_FOUND;
}

int console_attach(dev_info_t* dip, ddi_attach_cmd_t command) {
  if (command != DDI_ATTACH) return DEV_OK;
  caddr_t registers;
  if (console_node != nullptr || ddi_map_regs(dip, 0, &registers, 0, 0) != DEV_OK) return DEV_FAILED;
  channel = reinterpret_cast<Channel*>(registers + CHANNEL_OFFSET);
  ScopeExit unmap{[&] { ddi_unmap_regs(dip, 0, &registers, 0, 0); }};

  if (ddi_add_softintr(dip, SoftPreference::medium, &input_waiting, nullptr, nullptr, console_soft_interrupt,
                       nullptr) != DEV_OK) {
    return DEV_FAILED;
  }
  if (ddi_create_minor_node(dip, "console", SpecType::character, 0, "ddi_serial", MinorFlags::none) != DEV_OK ||
      ddi_add_intr(dip, 0, nullptr, nullptr, console_interrupt, nullptr) != DEV_OK) {
    ddi_remove_softintr(input_waiting);
    return DEV_FAILED;
  }
  unmap.dismiss();
  console_node = dip;
  ttyinit();
  {
    SpinGuard guard{prom_console_lock, MAX_LEVEL};
    set_register(Register::interrupts, INTERRUPT_ON_EACH_BYTE);
    set_register(Register::master, MASTER_INTERRUPTS_ON);
    throttle(false);
  }
  receive();  // a byte that came earlier raises no interrupt
  return DEV_OK;
}

int console_info(dev_info_t*, ddi_info_cmd_t command, void*, void** result) {
  if (console_node == nullptr) return DEV_FAILED;
  *result = command == DDI_INFO_DEVT2DEVINFO ? console_node : info_instance(ddi_get_instance(console_node));
  return DEV_OK;
}

constexpr module_info console_limits{.mi_idname = "console", .mi_maxpsz = ANY_SIZE, .mi_hiwat = 1024, .mi_lowat = 128};
constexpr qinit read_side{
    .qi_srvp = console_rsrv, .qi_qopen = console_open, .qi_qclose = console_close, .qi_minfo = &console_limits};
constexpr qinit write_side{.qi_putp = console_wput, .qi_minfo = &console_limits};
constexpr streamtab console_streamtab{&read_side, &write_side};

cb_ops console_entries{.cb_str = &console_streamtab, .cb_flag = DriverFlags::mt_safe};
dev_ops console_ops{
    .devo_getinfo = console_info,
    .devo_probe = console_probe,
    .devo_attach = console_attach,
    .devo_cb_ops = &console_entries,
};
modldrv driver{&mod_driverops, "serial console", &console_ops};

}  // namespace

MODULE_LINKAGE(&driver)
