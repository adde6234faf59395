// The order of a queue and its flow control, against a model.
#include <kplt/segkmem.h>
#include <os/ranges.h>
#include <streams/ioctl.h>
#include <streams/sync_io.h>

#include "support.h"

namespace {

// Runs operations on a queue with no neighbours and on an array of the same message pointers, and
// compares the two after each step. The model keeps its messages in falling rank, so one search
// gives the index for putq(), putbq() and insq() alike. The other tests take single edges: refused
// inserts, water marks, a band record that cannot be made, and synchronous copies. What is still
// queued when a test ends is freed with the queue, so a test frees just what it took off or never
// put on.
constexpr module_info LIMITS{0, "bare", 0, ANY_SIZE, 100, 20};
constexpr qinit PROCEDURES{.qi_minfo = &LIMITS};

// A queue that is connected to nothing.
struct BareQueue : Immovable {
  BareQueue() {
    // Both halves of the pair share one stream head, so the destructor has a single one to free.
    q->q_stream = WR(q)->q_stream = shalloc(q);
    setq(q, &PROCEDURES, &PROCEDURES, nullptr, nullptr, QF_NOPERIM, SQT_UNRESTRICTED, false);
  }
  ~BareQueue() {
    // The head is read out first, because q is gone after freeq().
    stdata_t* head = q->q_stream;
    flushq(q, FlushScope::all);
    freeq(q);
    shfree(head);
  }
  queue_t* q = allocq();
};

constexpr int URGENT = 4;  // as a rank; the others are bands

mblk_t* ranked(int rank, size_t size, MessageType type = MSGT_DATA) {
  mblk_t* mp = allocb(size);
  mp->b_wptr += size;
  mp->b_band = rank;
  mp->set_type(rank == URGENT ? MSGT_PCPROTO : type);
  return mp;
}

int rank_of(const mblk_t* mp) { return mp->high_priority() ? URGENT : mp->b_band; }

class Model {
 public:
  size_t count() const { return count_; }
  mblk_t* at(size_t index) const { return index < count_ ? messages_[index] : nullptr; }

  // Before the first message of a rank below `limit`.
  size_t place(int limit) const {
    // With ranks 4, 2, 2, 0, place(2) is 3, behind the equals, and place(3) is 1, ahead of them.
    size_t index = 0;
    while (index < count_ && rank_of(messages_[index]) >= limit) index++;
    return index;
  }

  void insert(size_t index, mblk_t* mp) {
    // There is no bounds check: the caller must keep the count within the array. With five
    // messages and index 2, three pointers move up.
    memmove(&messages_[index + 1], &messages_[index], (count_++ - index) * sizeof mp);
    messages_[index] = mp;
  }

  mblk_t* remove(size_t index) {
    mblk_t* mp = at(index);
    // The count falls before the subtraction, so taking index 2 of five moves 4 - 2 = 2 pointers.
    // An index past the end gives nullptr, which matches getq() on an empty queue.
    if (mp != nullptr) memmove(&messages_[index], &messages_[index + 1], (--count_ - index) * sizeof mp);
    return mp;
  }

  template <typename Doomed>
  void remove_if(Doomed doomed) {
    // Goes backwards, so the messages that remove() shifts down have been judged already.
    for (size_t index = count_; index-- > 0;) {
      if (doomed(messages_[index])) remove(index);
    }
  }

  bool matches(queue_t* q) const {
    size_t index = 0;
    for (const mblk_t& queued : chain<&mblk_t::b_next>(q->q_first)) {
      // A queued message beyond the model's end is compared with nullptr and fails, so even a list
      // that loops is left. One that is too short shows in the final index.
      if (&queued != at(index) || queued.b_prev != (index > 0 ? at(index - 1) : nullptr)) return false;
      index++;
    }
    bool same = index == count_ && q->q_last == (count_ > 0 ? at(count_ - 1) : nullptr);
    for (int band = 0; band < URGENT; band++) same = same && band_matches(q, band);
    return same;
  }

 private:
  bool band_matches(queue_t* q, int band) const {
    size_t bytes = 0;
    mblk_t* first = nullptr;
    mblk_t* last = nullptr;
    for (size_t index = 0; index < count_; index++) {
      if (at(index)->b_band != band) continue;
      bytes += at(index)->length();
      last = at(index);
      if (first == nullptr) first = last;
    }
    size_t counted;
    mblk_t* ends[2];
    strqget(q, QCOUNT, band, &counted);
    strqget(q, QFIRST, band, &ends[0]);
    strqget(q, QLAST, band, &ends[1]);
    // The random test holds at most 40 messages, fewer than the mark of 100, so bytes alone decide
    // bcanput() there. Band 0 has only its count and flow control compared.
    return counted == bytes && bcanput(q, band) == (bytes < LIMITS.mi_hiwat) &&
           (band == 0 || (ends[0] == first && ends[1] == last));
  }

  mblk_t* messages_[64];
  size_t count_ = 0;
};

}  // namespace

TEST("a queue keeps its order, bands and counts through any sequence of operations") {
  BareQueue bare;
  queue_t* q = bare.q;
  Model model;
  uint32_t seed = 1;
  // A linear congruential generator with a fixed seed, so that a failing sequence can be run
  // again. The shift drops the low bits, which repeat with short periods. `limit` must not be 0.
  const auto pick = [&](uint32_t limit) { return ((seed = seed * 1103515245 + 12345) >> 16) % limit; };

  for (int step = 0; step < 20000; step++) {
    const int rank = pick(URGENT + 1);
    // From 40 messages on, the operation is at least 12 and adds nothing, which keeps the model
    // inside its array.
    const uint32_t operation = model.count() < 40 ? pick(20) : 12 + pick(8);
    mblk_t* mp = operation < 12 ? ranked(rank, 1 + pick(40), pick(4) == 0 ? MSGT_CTL : MSGT_DATA) : nullptr;
    const auto is_data = [](const mblk_t* queued) { return queued->type() != MSGT_CTL; };

    if (operation < 6) {
      model.insert(model.place(rank), mp);
      CHECK(putq(q, mp));
    } else if (operation < 9) {
      model.insert(model.place(rank + 1), mp);
      CHECK(putbq(q, mp));
    } else if (operation < 12) {
      // Every place among the equals is legal, both ends included: rank 2 going into 4, 2, 2, 0
      // gives 1 + pick(3). At the end of the queue at() gives nullptr, and insq() appends.
      const size_t index = model.place(rank + 1) + pick(model.place(rank) - model.place(rank + 1) + 1);
      CHECK(insq(q, model.at(index), mp));
      model.insert(index, mp);
    } else if (operation < 15) {
      mp = getq(q);
      CHECK_EQ(mp, model.remove(0));
      freemsg(mp);
    } else if (operation < 18 && model.count() > 0) {
      mp = model.remove(pick(model.count()));
      rmvq(q, mp);
      freemsg(mp);
    } else if (operation == 18) {
      // The model goes first, because the predicate reads messages that flushband() is about to
      // free.
      model.remove_if([&](const mblk_t* queued) { return queued->b_band == rank % URGENT && is_data(queued); });
      flushband(q, rank % URGENT, FlushScope::data);
    } else if (pick(8) == 0) {
      model.remove_if([&](const mblk_t* queued) { return is_data(queued) && !queued->high_priority(); });
      flushq_common(q, FlushScope::data, true);
    }
    REQUIRE(model.matches(q));
  }
}

TEST("insq refuses to break the order, and getq passes over what is not to be got") {
  BareQueue bare;
  mblk_t* high = ranked(2, 1);
  mblk_t* low = ranked(1, 1);
  high->b_flag = MSGF_NOGET;
  putq(bare.q, high);
  // Band 1 may not stand ahead of band 2. The refusal leaves `low` with the caller, who can then
  // append it.
  CHECK(!insq(bare.q, high, low) && insq(bare.q, nullptr, low));
  CHECK(getq(bare.q) == low && getq(bare.q) == nullptr && qsize(bare.q) == 1);
  freeb(low);
}

TEST("empty messages fill a queue too, and a refusal is remembered until the low-water mark") {
  BareQueue bare;
  queue_t* q = bare.q;
  int count = 0;
  for (; canput(q); count++) putq(q, ranked(0, 0));
  CHECK_EQ(count, 100);
  // The flag outlasts the fall below 100 and clears once fewer than 20 messages are left, hence
  // 19.
  for (; has(q->q_flag, QF_WRITEWAIT); count--) freemsg(getq(q));
  CHECK_EQ(count, 19);

  CHECK_EQ(strqset(q, QFLAG, 0, 0), EPERM);
  CHECK_EQ(strqset(q, QMAXPSZ, 1, 0), EINVAL);
  CHECK_EQ(strqset(q, QBAD, 0, 0), EINVAL);
  // Naming band 5 makes records for bands 1 to 5. Its mark of 1 is reached by a single byte, while
  // band 6 has no record and still accepts.
  CHECK(strqset(q, QHIWAT, 5, 1) == 0 && q->q_nband == 5);
  putq(q, ranked(5, 1));
  CHECK(!bcanput(q, 5) && bcanput(q, 6));
}

TEST("a message whose band record cannot be made stays the caller's") {
  BareQueue bare;
  mblk_t* mp = ranked(2, 1);
  starve("qband_cache", 1);
  // The same message is offered three times, which works only if a failure neither frees nor links
  // it.
  CHECK(!putq(bare.q, mp) && !putbq(bare.q, mp) && !insq(bare.q, nullptr, mp));
  CHECK_EQ(strqset(bare.q, QHIWAT, 1, 1), EAGAIN);
  starve("qband_cache", 0);
  CHECK(qsize(bare.q) == 0 && putq(bare.q, mp) && bare.q->q_nband == 2);
}

TEST("a synchronous copy can make a checksum, or give up at a fault") {
  BareQueue bare;
  queue_t* wq = bare.q->q_stream->sd_struiowrq = WR(bare.q);
  alignas(2) uint8_t bytes[] = {0xff, 0xfe, 0x80, 0x01, 0x12, 0xf0, 0x9a};
  const auto fetch = [&](mblk_t* mp, size_t from, size_t count, bool noblock) {
    SimpleUio source{bytes + from, count, 0, UIO_SYSSPACE};
    struiod_t request;
    uiodup(&source, &request.d_uio, request.d_iov, SYNC_UIO_SEGMENTS);
    mp->b_datap->db_struioflag &= ~STRUIOF_DONE;
    return struioget(wq, mp, &request, noblock);
  };
  mblk_t* mp = ranked(0, sizeof bytes);
  dblk_t* dbp = mp->b_datap;
  dbp->db_struioflag = STRUIOF_SPEC;
  dbp->db_struiobase = dbp->db_struioptr = mp->b_rptr;
  dbp->db_struiolim = mp->b_wptr;
  dbp->db_struioun.u16 = 0;

  // The second piece starts in the middle of a word.
  wq->q_struiot = SyncUioType::checksum;
  CHECK(fetch(mp, 0, 3, false) == 0 && fetch(mp, 3, 4, true) == 0);
  CHECK(memcmp(mp->b_rptr, bytes, sizeof bytes) == 0 && dbp->db_struioptr == dbp->db_struiolim);
  // The sum built up over both pieces must equal one pass over all seven bytes, although the
  // second piece begins at an odd offset.
  CHECK_EQ(dbp->db_struioun.u16, bcksum(bytes, sizeof bytes, 0));

  // Address space with no memory mapped behind it, so that a write there faults.
  auto* unmapped = static_cast<uint8_t*>(vmem_alloc(heap_arena, PAGESIZE, AllocFlags::sleep));
  dbp->db_struiobase = dbp->db_struioptr = unmapped;
  dbp->db_struiolim = unmapped + sizeof bytes;
  wq->q_struiot = SyncUioType::copy;
  CHECK(fetch(mp, 0, sizeof bytes, true) == EWOULDBLOCK && dbp->db_struioptr == unmapped);
  vmem_free(heap_arena, unmapped, PAGESIZE);
  freeb(mp);
}
