// File windows and the page-I/O helpers, under a file system whose disk keeps one word of each page.
#include <fs/vfs.h>
#include <kplt/atomic.h>
#include <kplt/memory.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/mem/kmem.h>
#include <os/proc/cred.h>
#include <os/time/clock.h>
#include <tests/check.h>
#include <tests/kernel/threads.h>
#include <vm/as.h>
#include <vm/pageout.h>
#include <vm/pvn.h>
#include <vm/seg_map.h>
#include <vm/seg_vn.h>

namespace {

constexpr size_t EXTENT = 4 * PAGESIZE;  // the most that one transfer moves

// The vnode and its disk in one object, which lets the operations get from one to the other by a
// cast. It cannot move, since its address is part of the name of each of its pages.
struct TinyFile : vnode_t, Immovable {
  explicit TinyFile(pgcnt_t count);
  ~TinyFile() {
    // Must return 0 even if a test leaves the file broken, as the copy-on-write test does, so
    // dirty pages are dropped here and not written.
    CHECK_EQ(flush(BufFlags::invalidate | BufFlags::truncate), 0);
    CHECK_EQ(v_pages, nullptr);
    while (read_once(v_count) != 1) delay(1);  // a daemon may be about to write a page
  }

  int flush(BufFlags flags = BufFlags::none) { return v_op->vop_putpage(this, 0, 0, flags, kcred); }

  uint32_t read(pgcnt_t number) {
    const caddr_t window = segmap_getmapflt(segkmap, this, ptob(number), sizeof(uint32_t), number % 3 == 0, S_READ);
    const uint32_t word = read_once(word_in(window, number));
    segmap_release(segkmap, window, SegmapFlags::none);
    return word;
  }

  int write(pgcnt_t number, uint32_t word, SegmapFlags flags = SegmapFlags::none) {
    const caddr_t window = segmap_getmapflt(segkmap, this, ptob(number), sizeof(uint32_t), false, S_WRITE);
    write_once(word_in(window, number), word);
    return segmap_release(segkmap, window, flags);
  }

  // The mask keeps only the part of the offset that lies within a window. If a window spans two
  // pages, page 3 is found one page in.
  static uint32_t& word_in(caddr_t window, pgcnt_t number) {
    return *reinterpret_cast<uint32_t*>(window + (ptob(number) & MAXBOFFSET));
  }

  KmemBuffer<uint32_t> disk;
  int reads = 0;
  int writes = 0;  // transfers, and the pages that they brought to the disk
  int pages_written = 0;
  bool broken = false;  // a daemon may be writing while a test mends it
};

TinyFile& file_of(vnode_t* vp) { return *static_cast<TinyFile*>(vp); }
uint32_t& first_word(page_t& pp) { return *reinterpret_cast<uint32_t*>(ppmapin(&pp)); }

int tiny_getapage(vnode_t* vp, u_offset_t offset, size_t, Prot* prot, page** pl, size_t plsz, seg* sp, caddr_t addr,
                  seg_rw rw, cred*) {
  *prot = Prot::all;
  // The lookup and the creation are separate steps, so another thread may bring the page in
  // between them. pvn_read_kluster then returns no list, and the next round finds the page.
  // Otherwise the list holds the wanted page and absent neighbours from its extent: for page 2,
  // from pages 0 to 3.
  for (;;) {
    if (page_t* pp = page_lookup(vp, offset, SE_SHARED)) {
      pl[0] = pp;
      pl[1] = nullptr;
      return 0;
    }
    u_offset_t start;
    size_t len;
    if (page_t* list =
            pvn_read_kluster(vp, offset, sp, addr, &start, &len, round_down(offset, EXTENT), EXTENT, false)) {
      file_of(vp).reads++;
      for (page_t& pp : ring<&page_t::p_next>(list)) first_word(pp) = file_of(vp).disk[btop(pp.p_offset)];
      pvn_plist_init(list, pl, plsz, offset, len, rw);
      return 0;
    }
  }
}

int tiny_putapage(vnode_t* vp, page_t* dirty, u_offset_t* offp, size_t* lenp, BufFlags flags, cred*) {
  TinyFile& file = file_of(vp);
  u_offset_t start;
  size_t len;
  page_t* list = pvn_write_kluster(vp, dirty, &start, &len, round_down(dirty->p_offset, EXTENT), EXTENT, flags);
  if (offp != nullptr) *offp = start;
  if (lenp != nullptr) *lenp = len;
  // Once, so that a transfer wholly fails or wholly succeeds.
  const bool broken = read_once(file.broken);
  if (!broken) {
    atomic_add(&file.writes, 1);
    for (page_t& pp : ring<&page_t::p_next>(list)) {
      file.disk[btop(pp.p_offset)] = first_word(pp);
      atomic_add(&file.pages_written, 1);
    }
  }
  // Needed on both outcomes, since it ends the I/O on the pages and unlocks them. With the error
  // flag they stay dirty. It comes after the copying, because the list may not be used once its
  // pages are let go.
  pvn_write_done(list, broken ? flags | BufFlags::error : flags);
  return broken ? EIO : 0;
}

// There is no operation for a file that falls out of use. The count starts at 1 and the file
// itself keeps that reference, so releases by others do not bring it to zero.
const vnodeops tiny_ops{
    .vop_inactive = nullptr,
    .vop_getpage =
        [](vnode_t* vp, u_offset_t offset, size_t len, Prot* prot, page** pl, size_t plsz, seg* sp, caddr_t addr,
           seg_rw rw,
           cred* cr) { return pvn_getpages(tiny_getapage, vp, offset, len, prot, pl, plsz, sp, addr, rw, cr); },
    .vop_putpage = [](vnode_t* vp, u_offset_t offset, size_t len, BufFlags flags,
                      cred* cr) { return pvn_putpages(vp, offset, len, tiny_putapage, flags, cr); },
    .vop_addmap = [](vnode_t*, offset_t, as*, caddr_t, size_t, Prot, Prot, MapFlags, cred*) { return 0; },
};

TinyFile::TinyFile(pgcnt_t count)
    : vnode_t{.v_count = 1, .v_op = &tiny_ops, .v_type = VREG}, disk{KmemBuffer<uint32_t>::zeroed(count)} {}

}  // namespace

TEST("neighbours share a transfer, and a failed write leaves them dirty for the next") {
  TinyFile file{8};
  file.disk[0] = 10;
  file.disk[3] = 13;
  CHECK(file.read(2) == 0 && file.read(0) == 10 && file.read(3) == 13);
  // The first read was of page 2, and its transfer brought in the neighbours on both sides, so the
  // other two reads found their pages in memory.
  CHECK_EQ(file.reads, 1);

  file.broken = true;
  file.write(1, 21);
  CHECK_EQ(file.write(2, 22, SegmapFlags::write | SegmapFlags::invalidate), EIO);
  CHECK_EQ(file.flush(BufFlags::free), EIO);
  // The flags asked for the pages to be invalidated or freed, but after a failed write memory has
  // the only copy of 21 and 22.
  CHECK(file.disk[1] == 0 && file.read(1) == 21 && file.read(2) == 22);

  write_once(file.broken, false);
  {
    // The daemons never wait for a page, and look at one only if they can lock it alone. With both held, and once the
    // flush daemon's pass and any write of theirs already under way are over, only the flush takes these two, and so
    // it takes both in one transfer. (A daemon may have written them already.)
    page_t* const held[] = {page_lookup(&file, ptob(1), SE_SHARED), page_lookup(&file, ptob(2), SE_SHARED)};
    fsflush_await_pass();
    for (page_t* pp : held) {
      page_io_lock(pp);
      page_io_unlock(pp);
    }
    const int before = file.writes;
    // The second flush must find nothing dirty, or it would add a transfer.
    CHECK(file.flush() == 0 && file.flush() == 0);
    CHECK_LE(file.writes - before, 1);
    // The holds have to go before the file does: its destructor invalidates the pages, for which
    // it needs each one alone.
    for (page_t* pp : held) page_unlock(pp);
  }
  // Each page reaches the disk once, whoever writes it.
  CHECK(file.disk[1] == 21 && file.disk[2] == 22);
  CHECK_EQ(file.pages_written, 2);
}

TEST("pages that are written whole are not read first, and a cut-off tail is zeroed") {
  TinyFile file{4};
  file.disk[0] = file.disk[1] = 1;
  const caddr_t window = segmap_getmap(segkmap, &file, 0);
  // The first pass creates the pages and the second finds them there, so the result is true for 20
  // and false for 21. Neither reads the disk, whose old word is 1.
  for (const uint32_t word : {20, 21}) {
    CHECK_EQ(segmap_pagecreate(segkmap, window, MAXBSIZE, false), word == 20);
    TinyFile::word_in(window, 0) = TinyFile::word_in(window, 1) = word;
    segmap_pageunlock(segkmap, window, MAXBSIZE, S_WRITE);
  }
  CHECK_EQ(segmap_release(segkmap, window, SegmapFlags::write), 0);
  CHECK(file.reads == 0 && file.disk[0] == 21 && file.disk[1] == 21);

  pvn_vpzero(&file, 2, 0);
  CHECK(file.flush() == 0 && file.disk[0] == 0 && file.disk[1] == 21);
}

TEST("when memory is short, a copy on write takes a file's page if it is clean") {
  TinyFile file{4};
  file.disk[0] = 10;
  as* space = as_alloc();
  const auto base = reinterpret_cast<caddr_t>(PAGESIZE);
  segvn_crargs args{.vp = &file, .type = MapFlags::priv, .prot = Prot::all, .maxprot = Prot::all};
  REQUIRE_EQ(as_map(space, base, ptob(2), segvn_create, &args), 0);
  file.broken = true;  // so that the second page stays dirty
  file.write(1, 11);
  const page_t* const originals[] = {page_exists(&file, 0), page_exists(&file, PAGESIZE)};
  const caddr_t window = segmap_getmap(segkmap, &file, 0);
  hat_unload(kas.a_hat, window, MAXBSIZE, HatUnload::none);  // a page that is mapped elsewhere is never taken
  segmap_release(segkmap, window, SegmapFlags::none);

  // Makes any amount of free memory count as short. The setting is global, so it is put back right
  // after the fault. The soft lock keeps both pages in place while they are examined.
  const pgcnt_t usual = std::exchange(minfree, total_pages);
  CHECK_EQ(as_fault(space->a_hat, space, base, ptob(2), F_SOFTLOCK, S_WRITE), Fault::none);
  minfree = usual;
  for (pgcnt_t i = 0; i < 2; i++) {
    page_t* own = page_numtopp_nolock(hat_getpfnum(space->a_hat, base + ptob(i)));
    // Page 0 was clean, so the mapping has the file's own frame; page 1 was dirty and had to be
    // copied. Both are then overwritten, and the file must still give 10, read again from disk,
    // and 11, from its page in memory.
    CHECK(first_word(*own) == 10 + i && (own == originals[i]) == (i == 0));
    first_word(*own) = 0;
  }
  CHECK(file.read(0) == 10 && file.read(1) == 11);
  as_fault(space->a_hat, space, base, ptob(2), F_SOFTUNLOCK, S_WRITE);
  // The mapping holds the file, whose destructor waits until no one else does, so the space has to
  // be freed here.
  as_free(space);
}

TEST("writers, a flusher and more blocks than windows lose nothing") {
  // More pages than the windows can show, so that windows are taken over while in use by the test.
  // The count is a whole number of extents because a read fills its whole extent and looks up a
  // disk word for each page.
  const pgcnt_t count = round_up(seg_pages(segkmap) + 2000, btop(EXTENT));
  TinyFile file{count};
  int writers_left = 3;
  in_parallel(4, [&](int n) {
    if (n == 3) {
      for (int round = 0; read_once(writers_left) != 0; round++) {
        constexpr BufFlags WAYS[] = {BufFlags::none, BufFlags::async, BufFlags::free, BufFlags::invalidate};
        file.flush(WAYS[round % 4]);
        delay(5);
      }
      return;
    }
    // All three work on the same windows.
    for (pgcnt_t i = n; i < count; i += 3) {
      // The word differs for each page and is not 0, so a lost or misplaced write shows. Pages 0,
      // 7, 14 and so on are written at once and thrown out, the rest are left to the flusher.
      file.write(i, i + 1, i % 7 == 0 ? SegmapFlags::write | SegmapFlags::invalidate : SegmapFlags::none);
    }
    atomic_add(&writers_left, -1);
  });
  for (pgcnt_t i = 0; i < count; i++) REQUIRE_EQ(file.read(i), i + 1);
  CHECK_EQ(file.flush(), 0);
  for (pgcnt_t i = 0; i < count; i++) REQUIRE_EQ(file.disk[i], i + 1);
}

TEST("with every window in use, callers wait for one") {
  TinyFile file{1};
  const size_t windows = segkmap->s_size / MAXBSIZE;
  const KmemBuffer<caddr_t> held{windows};
  // The windows are not touched, so no page is read and the offsets may lie far beyond the file's
  // one page.
  for (size_t i = 0; i < windows; i++) held[i] = segmap_getmap(segkmap, &file, i * MAXBSIZE);
  CHECK_EQ(segmap_getmap(segkmap, &file, 0), held[0]);
  segmap_release(segkmap, held[0], SegmapFlags::none);

  bool released = false;
  in_parallel(3, [&](int n) {
    if (n == 0) {
      delay(hz / 10);
      // Set before the first release. In the other order a waiter could get its window and still
      // see false.
      write_once(released, true);
      for (const caddr_t window : held) segmap_release(segkmap, window, SegmapFlags::none);
    } else {
      const caddr_t window = segmap_getmap(segkmap, &file, (windows + n) * MAXBSIZE);
      CHECK(read_once(released));
      segmap_release(segkmap, window, SegmapFlags::none);
    }
  });
}
