// Recording and summarising the histories of traced data blocks.
//
// Blocks that share data share a history, so events are recorded without a lock: a slot is won by compare-and-swap.
// Each processor's table of flows, histograms included, is guarded by its mutex in str_ftflw_lck. Flows are never
// removed, so a table may be searched without it.

#include <kplt/atomic.h>
#include <kplt/time.h>
#include <os/guards.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <streams/flow_trace.h>

extern "C" {

// A traced block carries a history of the events it went through; when the block is taken back,
// the history can be folded into a table of distinct flows and is then freed. str_ftstart makes
// the history, str_ftevent appends to it, and str_ftflow ends it, with summarise finding or adding
// the matching flow. A flow keeps one copy of the event sequence with histograms of the times
// between events, so equal histories need no further memory. str_ftinit has to run first, since it
// makes the caches and tables.
int str_ftnever = 1;
int str_ftall = 1;
int str_ftdebug = 1;
int ftflw_hash_sz = 1001;
int inittstamp_print = 0;
ts_t _tstamp_c;  // what taking a time stamp costs

ftflw*** str_ftflw_head;
kmutex_t* str_ftflw_lck;

int str_flows;   // flows made
int str_flowsz;  // and their bytes
int str_ftcpu;   // searches repeated because the thread had moved
int str_fthead;  // or because the bucket had changed

}  // extern "C"

namespace {

constexpr size_t TRACE_ALIGN = 32;

kmem_cache_t* fthdr_cache;
kmem_cache_t* ftblk_cache;

// Null when there is no memory to make the history longer.
ftevnt* win_slot(fthdr_t* hp) {
  for (;;) {
    ftblk* tail = read_once(hp->tail);
    const int used = read_once(tail->ix);
    if (used < FLOW_EVENTS_PER_BLOCK) {
      if (atomic_cas(&tail->ix, used, used + 1) == used) return &tail->ev[used];
      continue;
    }

    auto* block = kmem_cache_new<ftblk>(ftblk_cache, AllocFlags::no_sleep);
    if (block == nullptr) return nullptr;
    block->nxt = nullptr;
    // The new block is published with its first slot already taken by this thread, so no one else
    // can win it. A thread that loses the race for the tail frees its block and tries again.
    block->ix = 1;
    if (casptr(&hp->tail, tail, block) == tail) {
      tail->nxt = block;
      return &block->ev[0];
    }
    kmem_cache_free(ftblk_cache, block);
  }
}

// Calls visit(index, event) for each event, and returns how many there are.
template <typename Visit>
int each_event(const fthdr_t* hp, Visit visit) {
  int index = 0;
  for (const ftblk& block : chain<&ftblk::nxt>(&hp->first)) {
    for (int i = 0; i < block.ix; i++) visit(index++, block.ev[i]);
  }
  return index;
}

ftflw* find_flow(ftflw* bucket, const fthdr_t* hp, int count) {
  for (ftflw& flow : chain<&ftflw::nxt>(bucket)) {
    // The equal count also keeps the index into flow.ev within bounds. Equal hashes alone do not
    // prove that the events are the same, so they are compared below.
    if (flow.hash != hp->hash || flow.count != count) continue;
    bool same = true;
    each_event(hp, [&](int i, const ftevnt& event) {
      same = same && flow.ev[i].mid == event.mid && flow.ev[i].evnt == event.evnt && flow.ev[i].data == event.data;
    });
    if (same) return &flow;
  }
  return nullptr;
}

size_t flow_size(int count) { return sizeof(ftflw) + count * sizeof(ftflwe); }

ftflw* new_flow(const fthdr_t* hp, int count) {
  // Zeroed memory, so that the histograms start out empty.
  auto* flow = static_cast<ftflw*>(kmem_zalloc(flow_size(count), AllocFlags::no_sleep));
  if (flow == nullptr) return nullptr;
  flow->hash = hp->hash;
  flow->count = count;
  each_event(hp, [flow](int i, const ftevnt& event) {
    flow->ev[i].mid = event.mid;
    flow->ev[i].evnt = event.evnt;
    flow->ev[i].data = event.data;
  });
  return flow;
}

void add_time(tdelta_t& histogram, ts_t from, ts_t to) {
  const ts_t delta = to - from - _tstamp_c;
  size_t k = 0;
  // Each bucket covers a power of ten: 7 goes to bucket 0, 250 passes the limits 10 and 100 and
  // goes to bucket 2, and the last bucket takes whatever is longer. A negative delta is counted in
  // bucket 0 but not summed.
  for (ts_t limit = 10; delta >= limit && k + 1 < count_of(histogram.bucket); limit *= 10) k++;
  histogram.bucket[k].count++;
  if (delta > 0) histogram.bucket[k].sum += delta;
}

// Entry i gets the time since the event before it, and entry 0 the whole span of the history.
// Events at 0, 50 and 300 give 50 to entry 1, 250 to entry 2 and 300 to entry 0, each less
// _tstamp_c. There must be at least one event.
void add_times(ftflw* flow, const fthdr_t* hp) {
  const ts_t start = hp->first.ev[0].ts;
  ts_t previous = start;
  each_event(hp, [&](int i, const ftevnt& event) {
    if (i > 0) add_time(flow->ev[i].td, previous, event.ts);
    previous = event.ts;
  });
  add_time(flow->ev[0].td, start, previous);
}

void summarise(const fthdr_t* hp, ftflw*** tables) {
  const int count = each_event(hp, [](int, const ftevnt&) {});
  ftflw* spare = nullptr;
  for (;;) {
    const int seqid = curcpu()->cpu_seqid;
    ftflw*& bucket = tables[seqid][hp->hash % ftflw_hash_sz];
    ftflw* searched = read_once(bucket);
    ftflw* flow = find_flow(searched, hp, count);
    if (flow == nullptr && spare == nullptr) spare = new_flow(hp, count);
    if (flow == nullptr && spare == nullptr) return;

    MutexGuard guard{str_ftflw_lck[seqid]};
    if (flow == nullptr) {
      // The search ran without the mutex, so a flow may be added only if the bucket still has the
      // head that was searched from; otherwise another thread may have added the same flow. The
      // spare is kept for the next round.
      if (seqid != curcpu()->cpu_seqid || bucket != searched) {
        atomic_add(bucket != searched ? &str_fthead : &str_ftcpu, 1);
        continue;
      }
      flow = std::exchange(spare, nullptr);
      flow->nxt = searched;
      // A search without the mutex may follow the new head at once, so the flow's contents must be
      // visible before it.
      membar_producer();
      bucket = flow;
      atomic_add(&str_flows, 1);
      atomic_add(&str_flowsz, flow_size(count));
    }
    add_times(flow, hp);
    break;
  }
  // Left over when a repeated search found the flow after all.
  if (spare != nullptr) kmem_free(spare, flow_size(count));
}

}  // namespace

void str_ftinit() {
  _tstamp_c = 0;
  if (inittstamp_print != 0) cmn_err(Severity::notice, "inittstamp: %lld", _tstamp_c);

  str_ftflw_head = kmem_new_array<ftflw**>(max_ncpus);
  for (int i = 0; i < max_ncpus; i++) str_ftflw_head[i] = kmem_new_array<ftflw*>(ftflw_hash_sz);
  str_ftflw_lck = kmem_new_array<kmutex_t>(max_ncpus);
  fthdr_cache = kmem_cache_create("streams_fthdr", sizeof(fthdr_t), TRACE_ALIGN);
  ftblk_cache = kmem_cache_create("streams_ftblk", sizeof(ftblk), TRACE_ALIGN);
}

void str_ftstart(dblk_t* dbp, const void* caller, FlowEvent evnt, size_t size) {
  auto* hp = kmem_cache_new<fthdr_t>(fthdr_cache, AllocFlags::no_sleep);
  if (hp == nullptr) return;
  hp->tail = &hp->first;
  hp->hash = 0;
  hp->thread = curthread;
  hp->cpu_seqid = curcpu()->cpu_seqid;
  hp->first.nxt = nullptr;
  hp->first.ix = 0;
  dbp->db_fthdr = hp;
  str_ftevent(hp, caller, evnt, size, 0);
}

void str_ftevent(fthdr_t* hp, const void* p, FlowEvent evnt, uint16_t data, ts_t ts) {
  ftevnt* slot = win_slot(hp);
  if (slot == nullptr) {
    // Histories with holes would mislead, so stop tracing.
    str_ftnever++;
    return;
  }

  const char* mid = static_cast<const char*>(p);
  if (has(evnt, FlowEvent::on_queue)) {
    const auto* q = static_cast<const queue_t*>(p);
    mid = q->q_qinfo != nullptr ? module_name(q) : "NONAME";
    if (!is_read_side(q)) evnt |= FlowEvent::write_side;
  }
  const int seqid = curcpu()->cpu_seqid;
  // The flags become part of the event, so a history that moved to another thread or processor
  // counts as a different flow.
  if (std::exchange(hp->thread, +curthread) != curthread) evnt |= FlowEvent::other_thread;
  if (std::exchange(hp->cpu_seqid, seqid) != seqid) evnt |= FlowEvent::other_cpu;

  *slot = {ts != 0 ? ts : gethrtime(), mid, evnt, data};
  // Multiplying before adding makes the order of the events matter to the hash, and not just which
  // events there were.
  hp->hash = hp->hash * 513 + (uint32_t{raw(evnt)} << 16 | data) + reinterpret_cast<uintptr_t>(mid);
}

void str_ftflow(dblk_t* dbp) {
  fthdr_t* hp = std::exchange(dbp->db_fthdr, nullptr);
  ftflw*** own_tables = std::exchange(dbp->db_ftflw, nullptr);
  if (hp->first.ix != 0 && str_ftdebug == 0) summarise(hp, own_tables != nullptr ? own_tables : str_ftflw_head);

  // The first block of events is part of the header and goes with it, so only those behind it are
  // freed here.
  for (ftblk& block : chain_removable<&ftblk::nxt>(hp->first.nxt)) kmem_cache_free(ftblk_cache, &block);
  kmem_cache_free(fthdr_cache, hp);
}
