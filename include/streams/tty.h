// What terminal drivers have in common: the state of a line, the ioctls that need no hardware, and the default modes.
#pragma once

#include <abi/termios.h>
#include <streams/queue.h>

// The other bits are the driver's.
enum class TtyFlags : uint32_t { TTYF_EXCLUSIVE = 0x1, TTYF_SOFT_CARRIER = 0x2 };
KIVRA_FLAG_SET(TtyFlags);
using enum TtyFlags;

struct tty_common {
  TtyFlags t_flags;
  queue_t* t_readq;
  queue_t* t_writeq;
  InputModes t_iflag;
  ControlModes t_cflag;
  uint8_t t_stopc;
  uint8_t t_startc;
  winsize t_size;
  mblk_t* t_iocpending;  // an ioctl that waits for memory for its reply
  kmutex_t t_excl;       // guards the rest
};
using tty_common_t = tty_common;

// In *errorp of ttycommon_ioctl: the command is left to the driver. The message may look like an ACK by then.
constexpr int TTY_NOT_HANDLED = -1;

// Sets as much of a mode word as a termio holds.
template <typename Modes>
void set_low_half(Modes& modes, uint16_t half) {
  modes = static_cast<Modes>((raw(modes) & ~tcflag_t{UINT16_MAX}) | half);
}

extern "C" {

extern const termios default_termios;

// Turns the ioctl mp into its reply, for the driver to send. A non-zero result is the size of a block that could
// not be had: mp then waits in t_iocpending for the driver to try again.
size_t ttycommon_ioctl(tty_common_t* tc, queue_t* q, mblk_t* mp, int* errorp);
// Input has overflowed the read queue q.
void ttycommon_qfull(tty_common_t* tc, queue_t* q);
void ttycommon_close(tty_common_t* tc);

// Publishes the modes that terminals start with as the termios property "ttymodes" of the options node.
void ttyinit();
int termioval(const char** cursor, uint32_t* value, const char* end);

}  // extern "C"
