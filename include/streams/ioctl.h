// Ioctls on their way down a stream and back, and the helpers with which modules and drivers answer them.
//
// A request is a MSGT_IOCTL whose data, if any, follows in b_cont. It ends as a MSGT_IOCACK or MSGT_IOCNAK. A
// transparent request carries only the caller's argument word: whoever serves it fetches and delivers the data with
// MSGT_COPYIN and MSGT_COPYOUT, each answered by a MSGT_IOCDATA. One block serves as all of these in turn.
#pragma once

#include <streams/queue.h>

// The ioc_count of a transparent request.
constexpr size_t TRANSPARENT_IOCTL = SIZE_MAX;

struct iocblk {
  int ioc_cmd;
  cred* ioc_cr;
  uint32_t ioc_id;
  size_t ioc_count;
  int ioc_error;
  int ioc_rval;
  int ioc_fill1;
  FileFlags ioc_flag;  // the caller's data model
  int ioc_filler[2];
};

struct copyreq {
  int cq_cmd;
  cred* cq_cr;
  uint32_t cq_id;
  caddr_t cq_addr;
  size_t cq_size;
  int cq_flag;
  mblk_t* cq_private;  // the requester's; comes back as cp_private
  int cq_filler[4];
};

struct copyresp {
  int cp_cmd;
  cred* cp_cr;
  uint32_t cp_id;
  int cp_rval;  // non-zero: the copy failed, and the ioctl is over
  uint32_t cp_pad1;
  int cp_pad2;
  mblk_t* cp_private;
  FileFlags cp_flag;
  int cp_filler[3];
};

constexpr size_t IOCTL_BLOCK_SIZE = sizeof(copyresp);
static_assert(sizeof(iocblk) == 40 && sizeof(copyreq) == 44 && sizeof(copyresp) == 44);
static_assert(offsetof(iocblk, ioc_id) == offsetof(copyreq, cq_id));
static_assert(offsetof(copyreq, cq_private) == offsetof(copyresp, cp_private));

// The data of a link or unlink request.
struct linkblk {
  queue_t* l_qtop;  // the multiplexor's upper write queue; null for a persistent link
  queue_t* l_qbot;  // the write queue that it gains
  int l_index;
};

// As a primitive: none.
constexpr int32_t NO_PRIMITIVE = -1;

extern "C" {

uint32_t getiocseqno();
// A request from the kernel itself.
mblk_t* mkiocb(int cmd);

void miocack(queue_t* wq, mblk_t* mp, size_t count, int rval);
void miocnak(queue_t* wq, mblk_t* mp, size_t count, int error);
// Makes the first `size` bytes of a request's data contiguous: 0, EINVAL or ENOMEM.
int miocpullup(mblk_t* mp, size_t size);

// Turn mp into a copy request, for the caller to send. A null address means a transparent request's argument.
void mcopyin(mblk_t* mp, mblk_t* priv, size_t size, void* useraddr);
void mcopyout(mblk_t* mp, mblk_t* priv, size_t size, void* useraddr, mblk_t* data);

// A block of `size` bytes and this type, mp itself if it will do. On failure mp is freed, and the stream of wq, if
// that is given, gets the error ENOSR.
mblk_t* mexchange(queue_t* wq, mblk_t* mp, size_t size, MessageType type, int32_t primitive);
void merror(queue_t* wq, mblk_t* mp, int error);

// Adds bytes to an Internet checksum.
uint32_t bcksum(const uint8_t* bytes, size_t length, uint32_t partial_sum);

}  // extern "C"
