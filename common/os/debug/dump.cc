// Taking a crash dump.
//
// The segment drivers name the pages that matter, which writes the map and marks their frames in a bitmap; then each
// marked frame is compressed and written, once. In a panic this is the only thread running, and no lock stops it.
#include <fs/vnode.h>
#include <kplt/absent/debugger.h>
#include <kplt/boot.h>
#include <kplt/copy.h>
#include <kplt/hat.h>
#include <kplt/segkmem.h>
#include <modules/ksyms.h>
#include <os/guards.h>
#include <os/lib/bitmap.h>
#include <os/lib/compress.h>
#include <os/lib/format.h>
#include <os/log/log.h>
#include <os/proc/cred.h>
#include <os/proc/proc.h>
#include <os/time/clock.h>
#include <os/tunables.h>
#include <streams/message.h>
#include <vm/as.h>
#include <vm/seg.h>

#include "dump_device.h"

// Chooses the content of a dump. The kernel's pages are included whatever is set here.
DumpFlags dump_conflags = DumpFlags::kernel;
int dump_timeout = 120;
int dump_timeleft;
extern "C" {
int dumpfaildebug;  // enter the debugger when a panic's dump fails
}

namespace {

constexpr uint32_t LOG_MAGIC = 0xf00d4109;
constexpr uint32_t UNREADABLE_WORD = 0x00badecc;
// Larger than any bitmap, so the range test in dump_addpage also rejects frames that have no bit.
constexpr pgcnt_t NO_BIT = ~pgcnt_t{0};

// What vop_dumpctl is asked.
constexpr int DUMPCTL_FIND_BLOCKS = 0;
constexpr int DUMPCTL_FORGET_BLOCKS = 1;

bool is_panicking() { return panicstr != nullptr; }
dumphdr& header() { return dump_space->header; }
// The end of the device is laid out backwards: the second header begins DUMP_MARGIN bytes before
// the end, and the log takes the DUMP_LOG_SIZE bytes before that. The main dump must stop short of
// the log.
offset_t second_header_offset() { return dumpvp_size - DUMP_MARGIN; }
offset_t log_offset() { return second_header_offset() - DUMP_LOG_SIZE; }

template <typename T>
void write_record(const T& record) {
  dumpvp_write(&record, sizeof record);
}

// ---- Which pages

pgcnt_t dump_pfn_to_bitnum(pfn_t pfn) {
  pgcnt_t before = 0;
  for (const memlist& span : chain<&memlist::next>(phys_install)) {
    const pgcnt_t index = pfn - (span.address >> PAGESHIFT);
    if (index < span.size >> PAGESHIFT) return before + index;
    before += span.size >> PAGESHIFT;
  }
  return NO_BIT;
}

// The inverse of dump_pfn_to_bitnum: bit 105 in that example passes the first span, leaving 5, and
// gives frame 1005.
pfn_t dump_bitnum_to_pfn(pgcnt_t bit) {
  for (const memlist& span : chain<&memlist::next>(phys_install)) {
    if (bit < span.size >> PAGESHIFT) return (span.address >> PAGESHIFT) + bit;
    bit -= span.size >> PAGESHIFT;
  }
  return PFN_INVALID;
}

// Visits the marked frames until `visit` returns false.
template <typename Visit>
void for_each_marked_frame(Visit visit) {
  for (pgcnt_t bit = 0; bit < dump_space->dump_bitmapsize; bit++) {
    // Called for unmarked bits as well, so a long empty stretch of the bitmap still counts as
    // progress.
    dump_made_progress();
    if (bitmap_test(dump_space->dump_bitmap, bit) && !visit(dump_bitnum_to_pfn(bit))) return;
  }
}

void dump_as(as* space) {
  ReadGuard guard{space->a_lock};
  for (seg* sp : segments_of(space)) {
    // A segment that does not point back to its space means the list is damaged, so the walk ends
    // here and keeps what has been dumped so far.
    if (sp->s_as != space) return cmn_err(Severity::warning, "invalid segment %p in address space %p", sp, space);
    sp->s_ops->dump(sp);
  }
}

// False means that the process no longer exists. One that runs in the kernel's address space needs
// no work, as choose_pages has dumped that already. p_lock is released while the segments are
// walked; the reservation made by sprlock keeps the process in place.
bool dump_process(pid_t id) {
  proc_t* p = sprlock(id);
  if (p == nullptr) return false;
  if (p->p_as != &kas) {
    Unlocked unlocked{p_lock(p)};
    dump_as(p->p_as);
  }
  sprunlock(p);
  return true;
}

void dump_all_processes() {
  int count = 0;
  {
    // The ids are copied into space set aside beforehand, so that pidlock is free again when
    // dump_process locks each process.
    MutexGuard guard{pidlock};
    for (const proc_t& p : all_processes()) {
      if (count < v.v_proc) dump_space->dump_pids[count++] = pid_of(&p);
    }
  }
  for (int i = 0; i < count; i++) dump_process(dump_space->dump_pids[i]);
}

// Writes the map, and returns what it covers.
DumpFlags choose_pages() {
  dump_as(&kas);
  if (has(dump_conflags, DumpFlags::all)) {
    dump_all_processes();
    // The processes are walked for their mappings, and then every frame is marked, mapped or not.
    // The count is set afterwards, replacing what dump_addpage had added up.
    for (pgcnt_t bit = 0; bit < dump_space->dump_bitmapsize; bit++) bitmap_set(dump_space->dump_bitmap, bit);
    header().dump_npages = dump_space->dump_bitmapsize;
    return DumpFlags::all;
  }
  if (!has(dump_conflags, DumpFlags::current_process)) return DumpFlags::kernel;
  // In a panic the process of interest is that of the panicking thread. If that is p0, or if the
  // process cannot be found, the dump is described as kernel only.
  const proc_t* p = is_panicking() ? panic_thread->t_procp : curproc();
  const bool has_process = p != nullptr && !(is_panicking() && p == &p0);
  return has_process && dump_process(pid_of(p)) ? DumpFlags::current_process : DumpFlags::kernel;
}

// ---- Their contents

// A memory error may be why the system is dumping, and must not end the dump.
void dump_pagecopy(pfn_t pfn, const volatile uint32_t* from, uint32_t* to) {
  // These change between the first return of on_trap and a second one after a memory error.
  // Without volatile their values would be unreliable at that point.
  volatile size_t next = 0;
  volatile bool reported = false;
  on_trap_data_t protection;
  if (on_trap(&protection)) {
    // With 4096-byte pages, frame 0x10 and word 3 give 0x10000 + 12 = 0x1000c.
    const uint64_t address = (uint64_t{pfn} << PAGESHIFT) + next * sizeof *from;
    if (!reported) {
      cmn_err(Severity::warning, "memory error at PA 0x%08x.%08x", static_cast<uint32_t>(address >> 32),
              static_cast<uint32_t>(address));
    }
    reported = true;
    to[next] = UNREADABLE_WORD;
    // Steps over the bad word, so the loop below resumes with the next one. Further errors in the
    // same page are marked but not reported.
    next = next + 1;
  }
  while (next < PAGESIZE / sizeof *from) {
    const size_t i = next;
    to[i] = from[i];
    // Advanced only after the word has been copied, so a trap finds in it the index of the word
    // that failed.
    next = i + 1;
  }
  no_trap();
}

// Returns its size as compressed.
uint32_t write_frame(pfn_t pfn) {
  // One virtual page serves as a window onto each frame in turn. The contents are copied out
  // through it first, so that compress works on a plain buffer and cannot meet a memory error in
  // the frame.
  const DumpSpace& space = *dump_space;
  hat_devload(kas.a_hat, space.dump_cmap, PAGESIZE, pfn, Prot::read, HatLoad::lock | HatLoad::no_consist);
  dump_pagecopy(pfn, reinterpret_cast<uint32_t*>(space.dump_cmap), reinterpret_cast<uint32_t*>(space.dump_uebuf));
  hat_unload(kas.a_hat, space.dump_cmap, PAGESIZE, HatUnload::unlock);

  const uint32_t size = compress(space.dump_uebuf, space.dump_cbuf, PAGESIZE);
  // The size goes ahead of the data because compressed pages vary in length, and a reader needs it
  // to find the next one.
  write_record(size);
  dumpvp_write(space.dump_cbuf, size);
  return size;
}

struct Progress {
  pgcnt_t pages = 0;
  uint32_t percent = 0;
  uint64_t compressed_bytes = 0;
};

Progress write_frames() {
  Progress done;
  for_each_marked_frame([&](pfn_t pfn) {
    done.compressed_bytes += write_frame(pfn);
    // Ends the visit at the first failed write. The page is then left out of the count that
    // becomes dump_npages.
    if (dump_ioerr != 0) return false;
    // With 200 pages to write, the second gives 200 / 200 = 1, which exceeds 0, and the display
    // moves to 1%.
    if (++done.pages * 100 / header().dump_npages > done.percent) {
      uprintf("^\r%3d%% done", ++done.percent);
      if (!is_panicking()) delay(1);  // let the rest of a live system breathe
    }
    return true;
  });
  dumpvp_flush();
  return done;
}

// ---- The steps of a dump

void begin_dump() {
  dumphdr& h = header();
  // Swap is used from the front, and will be used again before the dump is saved.
  h.dump_start = has(dumpvp->v_flag, VnodeFlags::swap) ? round_up(dumpvp_size / 5, DUMP_MARGIN) : DUMP_MARGIN;
  // The dump is called complete in advance; write_headers takes that back if a write has failed.
  h.dump_flags = DumpFlags::valid | DumpFlags::complete | (is_panicking() ? DumpFlags::none : DumpFlags::live);
  h.dump_crashtime = gethrestime_sec();
  // The dump space is reused from one dump to the next, so the counts, bitmap and error of an
  // earlier one must be cleared.
  h.dump_npages = h.dump_nvtop = 0;
  bzero(dump_space->dump_bitmap, bitmap_words(dump_space->dump_bitmapsize) * sizeof(uint32_t));
  dump_ioerr = 0;
  dump_made_progress();

  if (is_panicking()) {
    // Block locations remembered from before the panic are discarded and looked up afresh.
    dumpvp->v_op->vop_dumpctl(dumpvp, DUMPCTL_FORGET_BLOCKS, nullptr);
    dumpvp->v_op->vop_dumpctl(dumpvp, DUMPCTL_FIND_BLOCKS, nullptr);
    vsnprintf(h.dump_panicstring, sizeof h.dump_panicstring, panicstr, panicargs);
  }
  const char* content = has(dump_conflags, DumpFlags::all)               ? "all"
                        : has(dump_conflags, DumpFlags::current_process) ? "kernel + curproc"
                                                                         : "kernel";
  uprintf("dumping to %s, offset %lld, content: %s\n", dumppath, h.dump_start, content);
}

void dumpvp_ksyms_write(const void* source, void*, size_t size) { dumpvp_write(source, size); }

// Writes symbols, map, frame numbers and page contents in that order. Each flush returns the
// offset at which the next section starts, which is how the header learns its offsets. The map
// must come before the frame numbers, since building it is what marks the frames.
Progress write_sections() {
  dumphdr& h = header();
  // Leaves a page free at the start for the header, which is written last.
  h.dump_ksyms = h.dump_start + PAGESIZE;
  dumpvp_seek(h.dump_ksyms, log_offset());
  // Both sizes are the same because the symbols are stored uncompressed.
  h.dump_ksyms_size = h.dump_ksyms_csize = ksyms_snapshot(dumpvp_ksyms_write, nullptr, INT32_MAX);

  h.dump_map = dumpvp_flush();
  h.dump_flags |= choose_pages();
  // One less than a power of two that is at least the number of mappings: for 1000 of them,
  // highbit(999) is 10 and the mask is 1023.
  h.dump_hashmask = (uint64_t{1} << highbit(h.dump_nvtop - 1)) - 1;

  h.dump_pfn = dumpvp_flush();
  // Same order as in write_frames, so the nth number here belongs to the nth page there.
  for_each_marked_frame([](pfn_t pfn) {
    write_record(pfn);
    return true;
  });

  h.dump_data = dumpvp_flush();
  return write_frames();
}

void write_headers() {
  for (const offset_t offset : {header().dump_start, second_header_offset()}) {
    // Tested before each copy, so a failure while writing the first header still clears the flag
    // in the second.
    if (dump_ioerr != 0) header().dump_flags &= ~DumpFlags::complete;
    dumpvp_seek(offset, dumpvp_size);
    write_record(header());
    dumpvp_flush();
  }
}

void report_result(const Progress& done) {
  // Hundredths of a ratio: 1000 pages that shrink to the size of 249 give 100000 / 250 = 400,
  // shown as 4.00. The added 1 prevents division by zero when little or nothing was written.
  const uint32_t ratio = done.pages * 100 / (done.compressed_bytes / PAGESIZE + 1);
  uprintf("\r%3d%% done: %d pages dumped, compression ratio %d.%02d, ", done.percent, done.pages, ratio / 100,
          ratio % 100);
  if (dump_ioerr == 0) return uprintf("dump succeeded\n");
  uprintf("dump failed: error %d\n", dump_ioerr);
  if (is_panicking() && dumpfaildebug != 0) debug_enter("dump failed");
}

// A message is a control block followed by its text in b_cont. The record ahead of them carries
// the text's length and a checksum of each part, so that a reader can tell whether they survived.
void write_message(const mblk_t* mp) {
  const mblk_t* text = mp->b_cont;
  dump_made_progress();
  write_record(log_dump{LOG_MAGIC, text->length(), checksum32(mp->b_rptr, mp->length()),
                        checksum32(text->b_rptr, text->length())});
  dumpvp_write(mp->b_rptr, mp->length());
  dumpvp_write(text->b_rptr, text->length());
}

}  // namespace

void dump_addpage(as* space, void* va, pfn_t pfn) {
  dump_made_progress();
  const pgcnt_t bit = dump_pfn_to_bitnum(pfn);
  if (bit >= dump_space->dump_bitmapsize) return;
  // A frame may be mapped at several addresses. It is counted as a page once, but each mapping
  // adds to dump_nvtop and gets a record in the map. Frames outside installed memory leave no
  // trace.
  if (!bitmap_test(dump_space->dump_bitmap, bit)) header().dump_npages++;
  bitmap_set(dump_space->dump_bitmap, bit);
  header().dump_nvtop++;
  write_record(dump_mapping{space, va, pfn});
}

void dumpsys() {
  if (dumpvp == nullptr) return uprintf("skipping system dump - no dump device configured\n");
  begin_dump();
  const Progress done = write_sections();
  // Replaces the number of pages planned with the number written, so it must come before the
  // headers go out.
  header().dump_npages = done.pages;
  write_headers();
  report_result(done);
  // Comes after the report so that the saved log includes it. A live dump leaves the log area
  // alone.
  if (is_panicking()) dump_messages();

  delay(2 * hz);  // for the operator to read, and the disk to settle
  dump_ioerr = 0;
  write_once(dump_timeleft, 0);
}

// Also called by an orderly shutdown, so it works outside a panic and needs no dump to have been
// taken. It writes to its own area, bounded by the second header.
void dump_messages() {
  if (dumpvp == nullptr || log_consq == nullptr) return;
  dumpvp_seek(log_offset(), second_header_offset());
  log_for_each_message(log_consq, write_message);
  // A zeroed record, without the magic number, marks the end of the messages.
  write_record(log_dump{});
  const offset_t end = dumpvp_flush();
  if (is_panicking()) return;

  write_once(dump_timeleft, 0);
  // On a running system, the pages just written are pushed out and dropped from the cache; a panic
  // returns before this.
  dumpvp->v_op->vop_putpage(dumpvp, log_offset(), end - log_offset(), BufFlags::invalidate | BufFlags::force, kcred);
}
