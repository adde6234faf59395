// An XDR stream over a chain of message blocks. Bytes may run from one block into the next; a word may not.
//
// `x_base` is the current block, or null once the chain has ended, and `x_private` the size of the blocks to add.
// Decoding moves the blocks' read pointers, and encoding their write pointers.
#include <os/log/cmn_err.h>
#include <streams/message.h>

#include "streams.h"

namespace {

mblk_t* current(const XDR* xdrs) { return static_cast<mblk_t*>(xdrs->x_base); }
bool is_decoding(const XDR* xdrs) { return xdrs->x_op == XDR_DECODE; }
size_t handy(const XDR* xdrs) { return xdrs->x_handy; }

// Where the current block is being read or written, and how far that may go.
uint8_t*& cursor(const XDR* xdrs) { return is_decoding(xdrs) ? current(xdrs)->b_rptr : current(xdrs)->b_wptr; }
uint8_t* limit(const XDR* xdrs) { return is_decoding(xdrs) ? current(xdrs)->b_wptr : current(xdrs)->b_datap->db_lim; }

bool move_to(XDR* xdrs, mblk_t* mp) {
  xdrs->x_base = mp;
  xdrs->x_handy = mp != nullptr ? limit(xdrs) - cursor(xdrs) : 0;
  return mp != nullptr;
}

uint8_t* advance(XDR* xdrs, size_t len) {
  xdrs->x_handy -= len;
  return std::exchange(cursor(xdrs), cursor(xdrs) + len);
}

mblk_t* xdrmblk_alloc(size_t size) {
  if (size == 0) return nullptr;
  mblk_t* mp;
  while ((mp = allocb(size, BlockPriority::low)) == nullptr) {
    if (strwaitbuf(size, BlockPriority::low) != 0) return nullptr;
  }
  // A little slack is left in front, for the headers of the layers below.
  if (mp->b_datap->capacity() <= 2 * size) mp->b_rptr = mp->b_wptr = mp->b_datap->db_lim - size;
  return mp;
}

// Goes on to the next block; when encoding, an empty or a new one.
bool next_block(XDR* xdrs) {
  mblk_t* mp = current(xdrs);
  if (mp == nullptr) return false;
  if (!is_decoding(xdrs)) {
    if (mp->b_cont == nullptr) mp->b_cont = xdrmblk_alloc(reinterpret_cast<size_t>(xdrs->x_private));
    if (mp->b_cont != nullptr) mp->b_cont->b_wptr = mp->b_cont->b_rptr;
  }
  return move_to(xdrs, mp->b_cont);
}

bool pass_exhausted_blocks(XDR* xdrs) {
  while (handy(xdrs) == 0) {
    if (!next_block(xdrs)) return false;
  }
  return true;
}

// Calls transfer(where in the block, bytes done, bytes now) until `len` bytes are done.
template <typename Transfer>
bool across_blocks(XDR* xdrs, size_t len, Transfer transfer) {
  for (size_t done = 0; done < len;) {
    if (!pass_exhausted_blocks(xdrs)) return false;
    const size_t piece = min(len - done, handy(xdrs));
    transfer(advance(xdrs, piece), done, piece);
    done += piece;
  }
  return true;
}

bool xdrmblk_getbytes(XDR* xdrs, void* addr, size_t len) {
  return across_blocks(xdrs, len,
                       [=](uint8_t* in, size_t done, size_t n) { memcpy(static_cast<char*>(addr) + done, in, n); });
}

bool xdrmblk_putbytes(XDR* xdrs, const void* addr, size_t len) {
  return across_blocks(
      xdrs, len, [=](uint8_t* out, size_t done, size_t n) { memcpy(out, static_cast<const char*>(addr) + done, n); });
}

bool has_word(XDR* xdrs) { return pass_exhausted_blocks(xdrs) && handy(xdrs) >= XDR_UNIT; }

bool xdrmblk_getint32(XDR* xdrs, int32_t* value) {
  return has_word(xdrs) && xdrmblk_getbytes(xdrs, value, sizeof *value);
}

bool xdrmblk_putint32(XDR* xdrs, const int32_t* value) {
  if (handy(xdrs) < XDR_UNIT && !next_block(xdrs)) return false;
  return handy(xdrs) >= XDR_UNIT && xdrmblk_putbytes(xdrs, value, sizeof *value);
}

uint32_t xdrmblk_getpos(XDR* xdrs) {
  return current(xdrs) != nullptr ? cursor(xdrs) - current(xdrs)->b_datap->db_base : 0;
}

bool xdrmblk_setpos(XDR* xdrs, uint32_t pos) {
  if (current(xdrs) == nullptr) return false;
  uint8_t* base = current(xdrs)->b_datap->db_base;
  if (pos > static_cast<size_t>(limit(xdrs) - base)) return false;
  cursor(xdrs) = base + pos;
  return move_to(xdrs, current(xdrs));
}

// The caller may write to what it is given, so a shared block is refused.
void* xdrmblk_inline(XDR* xdrs, size_t len) {
  if (xdrs->x_op == XDR_FREE || current(xdrs) == nullptr) return nullptr;
  return len <= handy(xdrs) && current(xdrs)->b_datap->db_ref == 1 ? advance(xdrs, len) : nullptr;
}

void xdrmblk_destroy(XDR*) {}

bool xdrmblk_control(XDR* xdrs, XdrControl request, uint32_t* info) {
  const auto skip = [&](size_t len) { return across_blocks(xdrs, len, [](uint8_t*, size_t, size_t) {}); };
  if (!is_decoding(xdrs)) return false;
  if (request == XdrControl::skip) return skip(*info) && skip(-*info % XDR_UNIT);
  if (request != XdrControl::peek || !has_word(xdrs)) return false;
  memcpy(info, cursor(xdrs), sizeof *info);
  return true;
}

}  // namespace

const xdr_ops xdrmblk_ops = {
    .x_getbytes = xdrmblk_getbytes,
    .x_putbytes = xdrmblk_putbytes,
    .x_getpostn = xdrmblk_getpos,
    .x_setpostn = xdrmblk_setpos,
    .x_inline = xdrmblk_inline,
    .x_destroy = xdrmblk_destroy,
    .x_control = xdrmblk_control,
    .x_getint32 = xdrmblk_getint32,
    .x_putint32 = xdrmblk_putint32,
};

void xdrmblk_init(XDR* xdrs, mblk_t* mp, xdr_op op, size_t block_size) {
  *xdrs = {.x_op = op, .x_ops = &xdrmblk_ops, .x_private = reinterpret_cast<void*>(block_size)};
  move_to(xdrs, mp);
}

size_t xdrmblk_remaining(const XDR* xdrs) { return current(xdrs) != nullptr ? msgsize(current(xdrs)) : 0; }

bool xdrmblk_getmblk(XDR* xdrs, mblk_t** mp, uint32_t* len) {
  if (!xdr_u_int(xdrs, len)) return false;
  *mp = current(xdrs);
  if (xdrmblk_remaining(xdrs) < *len) {
    printf("xdrmblk_getmblk failed\n");
    return false;
  }
  move_to(xdrs, nullptr);
  return true;
}

bool xdrmblk_putmblk(XDR* xdrs, mblk_t* mp, uint32_t len) {
  if (!is_aligned(msgsize(mp), XDR_UNIT) || !xdr_u_int(xdrs, &len)) return false;
  // Go on from the end of the chain, or the next word would be written over its second block.
  mblk_t* last = mp;
  while (last->b_cont != nullptr) last = last->b_cont;
  last->b_cont = std::exchange(current(xdrs)->b_cont, mp);
  xdrs->x_base = last;
  xdrs->x_handy = 0;
  return true;
}
