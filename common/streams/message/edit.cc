// Measuring, copying and reshaping messages. A routine that fails leaves its message as it was.

#include <os/ranges.h>
#include <streams/flow_trace.h>
#include <streams/multidata.h>

namespace {

// Messages are handled as chains of blocks joined by b_cont, and the routines walk a chain, build
// a second one from it, or move bytes between its blocks. Copying and duplicating share
// clone_message and differ only in the routine that makes each block. Bytes are joined by
// pullupmsg within the caller's own message and by msgpullup in a new one. Lengths are checked and
// memory is allocated before a message is changed, so a failure can simply return.
constexpr size_t WORD_ALIGN = 4;

template <typename Block>
auto blocks_of(Block* mp) {
  return chain<&mblk_t::b_cont>(mp);
}

// A message of the blocks that `clone` makes of mp's.
mblk_t* clone_message(mblk_t* mp, mblk_t* (*clone)(mblk_t*)) {
  mblk_t* head = nullptr;
  // The place for the next clone's address: first head itself, then the b_cont of the latest
  // clone. A failed clone stores null there, which leaves a properly ended chain to free.
  mblk_t** end = &head;
  for (mblk_t& block : blocks_of(mp)) {
    *end = clone(&block);
    if (*end == nullptr) {
      freemsg(head);
      return nullptr;
    }
    end = &(*end)->b_cont;
  }
  return head;
}

// An empty block whose data block is described like mp's.
mblk_t* allocb_like(const mblk_t* mp, size_t size, BlockPriority pri) {
  mblk_t* bp = allocb(size, pri);
  if (bp == nullptr) return nullptr;
  bp->set_type(mp->type());
  copy_data_owner(mp, bp);
  return bp;
}

void copy_band_and_flags(const mblk_t* from, mblk_t* to) {
  to->b_band = from->b_band;
  to->b_flag = from->b_flag;
}

// A copy of an ordinary block, with the same head room and the same alignment within a word.
mblk_t* copy_buffer(const mblk_t* bp, BlockPriority pri) {
  const dblk_t* dbp = bp->b_datap;
  // A base that lies 2 bytes past a word boundary gives a skew of 2; a read pointer 10 bytes into
  // that buffer then starts 12 bytes into the copy.
  const size_t skew = reinterpret_cast<uintptr_t>(dbp->db_base) % WORD_ALIGN;
  mblk_t* copy = allocb_like(bp, dbp->capacity() + skew, pri);
  if (copy == nullptr) return nullptr;
  copy->b_rptr = copy->b_wptr += skew + (bp->b_rptr - dbp->db_base);
  copy->append(bp->b_rptr, bp->length());
  return copy;
}

// Gives mp the empty data block of `fresh`, and `fresh` all that mp was: so the caller's pointer stays good.
void exchange_buffers(mblk_t* mp, mblk_t* fresh) {
  // Must be read first, since the assignment below overwrites fresh->b_datap. mp keeps its b_cont,
  // which fresh then has too, until the caller sets a new one.
  dblk_t* empty = fresh->b_datap;
  *fresh = *mp;
  fresh->b_datap->db_mblk = fresh;
  empty->db_mblk = mp;
  mp->b_datap = empty;
  mp->b_rptr = mp->b_wptr = empty->db_base;
}

// The message must hold at least count bytes, or the walk runs off the chain. mp stays even when
// emptied, because the caller holds it; emptied blocks behind it are freed. Taking 5 bytes from
// blocks of 3 and 4 leaves blocks of 0 and 2.
void trim_front(mblk_t* mp, size_t count) {
  for (mblk_t* bp = mp; count > 0; bp = mp->b_cont) {
    const size_t taken = min(count, bp->length());
    bp->b_rptr += taken;
    count -= taken;
    if (bp != mp && bp->length() == 0) {
      mp->b_cont = bp->b_cont;
      freeb(bp);
    }
  }
}

// Each round looks for the last block of mp's leading run of one type again, because the round
// before may have freed it.
void trim_back(mblk_t* mp, size_t count) {
  while (count > 0) {
    mblk_t* before = nullptr;
    mblk_t* last = mp;
    while (last->b_cont != nullptr && last->b_cont->type() == mp->type()) before = std::exchange(last, last->b_cont);

    const size_t taken = min(count, last->length());
    last->b_wptr -= taken;
    count -= taken;
    if (before != nullptr && last->length() == 0) {
      before->b_cont = last->b_cont;
      freeb(last);
    }
  }
}

}  // namespace

size_t msgsize(const mblk_t* mp) {
  size_t size = 0;
  for (const mblk_t& block : blocks_of(mp)) size += block.length();
  return size;
}

size_t msgdsize(const mblk_t* mp) {
  size_t size = 0;
  for (const mblk_t& block : blocks_of(mp)) {
    if (block.type() == MSGT_DATA) size += block.length();
  }
  return size;
}

size_t xmsgsize(const mblk_t* mp) {
  size_t size = 0;
  for (const mblk_t& block : blocks_of(mp)) {
    if (block.type() != mp->type()) break;
    size += block.length();
  }
  return size;
}

bool msghasdata(const mblk_t* mp) {
  for (const mblk_t& block : blocks_of(mp)) {
    if (block.type() == MSGT_DATA && block.length() > 0) return true;
  }
  return false;
}

mblk_t* copyb(mblk_t* mp) {
  const bool traced = mp->b_datap->db_fthdr != nullptr;
  const BlockPriority pri = traced ? BlockPriority::medium | BlockPriority::traced : BlockPriority::medium;
  trace_block(mp, CALLER(), FlowEvent::copyb, 0);

  // A multidata block holds pointers into other buffers, so copying its bytes is not enough;
  // mmd_copy builds a new object around copied buffers.
  mblk_t* copy = mp->type() == MSGT_MULTIDATA ? mmd_copy(mp, AllocFlags::no_sleep) : copy_buffer(mp, pri);
  if (copy == nullptr) return nullptr;
  copy_band_and_flags(mp, copy);
  copy_data_owner(mp, copy);
  trace_block(copy, CALLER(), FlowEvent::copyb, 1);
  return copy;
}

mblk_t* copymsg(mblk_t* mp) { return clone_message(mp, copyb); }

mblk_t* dupmsg(mblk_t* mp) { return clone_message(mp, dupb); }

void mcopymsg(mblk_t* mp, void* buffer) {
  auto* to = static_cast<uint8_t*>(buffer);
  for (const mblk_t& block : blocks_of(mp)) {
    memcpy(to, block.b_rptr, block.length());
    to += block.length();
  }
  freemsg(mp);
}

mblk_t* reallocb(mblk_t* mp, size_t size, bool copy) {
  if (mp == nullptr) return allocb(size, BlockPriority::high);
  const dblk_t* dbp = mp->b_datap;
  const size_t kept = copy ? mp->length() : 0;

  // The bytes may be moved only while nobody else refers to them. With a capacity of 100, 20 bytes
  // at offset 60 and a size of 50, only 40 bytes lie past the read pointer, so the data moves down
  // to the base.
  if (dbp->db_ref == 1 && dbp->capacity() >= size) {
    if (copy && static_cast<size_t>(dbp->db_lim - mp->b_rptr) >= size) return mp;
    memmove(dbp->db_base, mp->b_rptr, kept);
    mp->b_rptr = dbp->db_base;
    mp->b_wptr = dbp->db_base + kept;
    return mp;
  }

  mblk_t* larger = allocb_like(mp, max(size, kept), BlockPriority::high);
  if (larger == nullptr) return nullptr;
  larger->b_cont = mp->b_cont;
  larger->append(mp->b_rptr, kept);
  freeb(mp);
  return larger;
}

void linkb(mblk_t* mp, mblk_t* bp) {
  while (mp->b_cont != nullptr) mp = mp->b_cont;
  mp->b_cont = bp;
}

mblk_t* unlinkb(mblk_t* mp) { return std::exchange(mp->b_cont, nullptr); }

mblk_t* rmvb(mblk_t* mp, mblk_t* bp) {
  if (!unlink_from_chain<&mblk_t::b_cont>(mp, bp)) return reinterpret_cast<mblk_t*>(~uintptr_t{0});
  bp->b_cont = nullptr;
  return mp;
}

bool pullupmsg(mblk_t* mp, ssize_t len) {
  if (mp->type() == MSGT_MULTIDATA) return false;
  const size_t available = xmsgsize(mp);
  // A len shorter than the first block asks for no more than that block. A negative len other than
  // PULL_UP_ALL becomes a huge size and fails the next check.
  const size_t wanted = len == PULL_UP_ALL ? available : max(static_cast<size_t>(len), mp->length());
  if (wanted > available) return false;

  const bool contiguous = len == PULL_UP_ALL ? mp->b_cont == nullptr : wanted == mp->length();
  if (contiguous && is_aligned(mp->b_rptr, WORD_ALIGN)) return true;

  mblk_t* source = allocb_like(mp, wanted, BlockPriority::medium);
  if (source == nullptr) return false;
  exchange_buffers(mp, source);
  // One pass is made even when nothing is wanted, which frees an empty first block. Pulling up 5
  // bytes of blocks of 3 and 4 uses up the first and leaves 2 bytes in the second, which stays
  // linked behind mp.
  do {
    const size_t moved = min(wanted - mp->length(), source->length());
    mp->append(source->b_rptr, moved);
    source->b_rptr += moved;
    if (source->length() == 0) freeb(std::exchange(source, source->b_cont));
  } while (mp->length() < wanted);
  mp->b_cont = source;
  return true;
}

mblk_t* msgpullup(mblk_t* mp, ssize_t len) {
  if (mp->type() == MSGT_MULTIDATA) return nullptr;
  const size_t total = xmsgsize(mp);
  if (len > 0 && static_cast<size_t>(len) > total) return nullptr;

  mblk_t* joined = allocb_like(mp, total, BlockPriority::low);
  if (joined == nullptr) return nullptr;
  copy_band_and_flags(mp, joined);

  mblk_t* rest = mp;
  for (; rest != nullptr && rest->type() == mp->type(); rest = rest->b_cont)
    joined->append(rest->b_rptr, rest->length());
  joined->b_cont = dupmsg(rest);
  // dupmsg gives null both for no blocks and for no memory; it has failed only if there were
  // blocks to duplicate.
  if (rest != nullptr && joined->b_cont == nullptr) {
    freeb(joined);
    return nullptr;
  }
  return joined;
}

bool adjmsg(mblk_t* mp, ssize_t len) {
  // Negated as unsigned, so that even the most negative len has a defined count.
  const size_t count = len >= 0 ? len : -static_cast<size_t>(len);
  if (mp->type() == MSGT_MULTIDATA || xmsgsize(mp) < count) return false;
  (len >= 0 ? trim_front : trim_back)(mp, count);
  return true;
}
