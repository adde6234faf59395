// Small services for modules and drivers: answering ioctls, reporting errors, reusing messages and summing bytes.

#include <kplt/checksum.h>
#include <os/log/cmn_err.h>
#include <os/proc/cred.h>
#include <streams/ioctl.h>

namespace {

void make_copy_request(mblk_t* mp, MessageType type, mblk_t* priv, size_t size, void* useraddr) {
  copyreq& request = mp->as<copyreq>();
  request.cq_addr = useraddr != nullptr ? static_cast<caddr_t>(useraddr) : mp->b_cont->as<caddr_t>();
  request.cq_size = size;
  request.cq_flag = 0;
  request.cq_private = priv;
  mp->set_type(type);
  mp->b_wptr = mp->b_rptr + sizeof request;
}

// The sum of bytes that start at an even address; an odd last one is the high byte of a word.
uint32_t sum_aligned(const uint8_t* bytes, size_t length, uint32_t sum) {
  sum = ip_ocsum_fold(ip_ocsum(static_cast<const uint16_t*>(static_cast<const void*>(bytes)), length / 2, sum));
  return length % 2 == 0 ? sum : ip_ocsum_fold(sum + (bytes[length - 1] << 8));
}

}  // namespace

mblk_t* mkiocb(int cmd) {
  mblk_t* mp = allocb(IOCTL_BLOCK_SIZE, BlockPriority::medium);
  if (mp == nullptr) return nullptr;
  memset(mp->b_rptr, 0, IOCTL_BLOCK_SIZE);
  mp->as<iocblk>() = {.ioc_cmd = cmd, .ioc_cr = kcred, .ioc_id = getiocseqno(), .ioc_flag = FILE_NATIVE_MODEL};
  mp->b_wptr += sizeof(iocblk);
  mp->set_type(MSGT_IOCTL);
  return mp;
}

void miocack(queue_t* wq, mblk_t* mp, size_t count, int rval) {
  iocblk& reply = mp->as<iocblk>();
  reply.ioc_count = count;
  reply.ioc_rval = rval;
  reply.ioc_error = 0;
  mp->set_type(MSGT_IOCACK);
  qreply(wq, mp);
}

void miocnak(queue_t* wq, mblk_t* mp, size_t count, int error) {
  iocblk& reply = mp->as<iocblk>();
  reply.ioc_count = count;
  reply.ioc_error = error;
  mp->set_type(MSGT_IOCNAK);
  qreply(wq, mp);
}

int miocpullup(mblk_t* mp, size_t size) {
  if (mp->length() != sizeof(iocblk)) {
    cmn_err(Severity::warning, "miocpullup: passed mblk_t %p is not an ioctl mblk_t", mp);
    return EINVAL;
  }
  if (mp->as<iocblk>().ioc_count == TRANSPARENT_IOCTL) return EINVAL;
  if (size == 0) return 0;
  if (mp->b_cont == nullptr) return EINVAL;
  if (mp->b_cont->length() >= size) return 0;

  mblk_t* joined = msgpullup(mp->b_cont, min<size_t>(size, INT_MAX));
  if (joined == nullptr) return ENOMEM;
  freemsg(std::exchange(mp->b_cont, joined));
  return 0;
}

void mcopyin(mblk_t* mp, mblk_t* priv, size_t size, void* useraddr) {
  make_copy_request(mp, MSGT_COPYIN, priv, size, useraddr);
  freemsg(unlinkb(mp));
}

void mcopyout(mblk_t* mp, mblk_t* priv, size_t size, void* useraddr, mblk_t* data) {
  make_copy_request(mp, MSGT_COPYOUT, priv, size, useraddr);
  if (data == nullptr) return;
  freemsg(std::exchange(mp->b_cont, data));
  data->b_wptr = data->b_rptr + size;
}

mblk_t* mexchange(queue_t* wq, mblk_t* mp, size_t size, MessageType type, int32_t primitive) {
  if (mp == nullptr || mp->b_datap->capacity() < size || mp->b_datap->db_ref > 1) {
    freemsg(mp);
    mp = allocb(size, BlockPriority::low);
  }
  if (mp == nullptr) {
    if (mblk_t* report = wq != nullptr ? allocb(1, BlockPriority::high) : nullptr) merror(wq, report, ENOSR);
    return nullptr;
  }
  mp->set_type(type);
  mp->b_rptr = mp->b_datap->db_base;
  mp->b_wptr = mp->b_rptr + size;
  if (primitive >= 0) memcpy(mp->b_rptr, &primitive, sizeof primitive);
  return mp;
}

void merror(queue_t* wq, mblk_t* mp, int error) {
  mp = mexchange(wq, mp, 1, MSGT_ERROR, NO_PRIMITIVE);
  if (mp == nullptr) return;
  *mp->b_rptr = error;
  qreply(wq, mp);
}

uint32_t bcksum(const uint8_t* bytes, size_t length, uint32_t partial_sum) {
  if (length == 0) return partial_sum;
  if (is_aligned(bytes, 2)) return sum_aligned(bytes, length, partial_sum);

  // Summed from the second byte on, every byte is in the wrong half of its word; so is the result.
  const uint32_t rest = sum_aligned(bytes + 1, length - 1, 0);
  return ip_ocsum_fold(ip_ocsum_fold(partial_sum) + (bytes[0] << 8) + ((rest << 8 | rest >> 8) & UINT16_MAX));
}
