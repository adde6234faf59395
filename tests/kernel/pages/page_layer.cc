// Pages: names, locks, free memory, large pages and locks in memory.
#include <fs/buf.h>
#include <os/time/clock.h>
#include <vm/pageout.h>

#include "fixture.h"

TEST("a freed page keeps its name and contents until it is looked up again; a destroyed one does not") {
  ScratchFile file;
  page_t* pp = file.create(3);
  CHECK(file.create(3) == nullptr);
  CHECK(page_lookup_nowait(file.vp(), ptob(3), SE_SHARED) == nullptr);
  CHECK_EQ(page_release(pp, true), PageRelease::freed);
  CHECK(page_is_free(pp) && page_exists(file.vp(), ptob(3)) == pp);
  CHECK(page_lookup_nowait(file.vp(), ptob(3), SE_SHARED) == nullptr);

  REQUIRE_EQ(file.find(3, SE_SHARED), pp);
  CHECK(!page_is_free(pp) && ScratchFile::first_word(pp) == 3);
  hat_page_setattr(pp, PageAttr::modified);
  CHECK_EQ(page_release(pp, true), PageRelease::dirty);

  page_t* other = file.create(4);
  page_unlock(other);
  page_rename(file.find(3, SE_EXCL), file.vp(), ptob(4));
  CHECK(page_exists(file.vp(), ptob(3)) == nullptr && page_find(file.vp(), ptob(4)) == pp);
  page_destroy(pp, false);
  CHECK(file.vp()->v_pages == nullptr);
}

// The hash takes the lower 32 bits of an offset's page number, so two offsets that differ only above those share a
// chain, and the lower word that a shared look-up compares as it walks the chain without its lock.
TEST("a look-up tells apart two names of one chain whose offsets differ only in their upper word") {
  constexpr u_offset_t FAR = u_offset_t{1} << (32 + PAGESHIFT);
  ScratchFile file;
  const auto found = [&](u_offset_t off, se_t se) {
    page_t* pp = page_lookup(file.vp(), off, se);
    if (pp != nullptr) page_unlock(pp);
    return pp;
  };
  page_t* near = file.create(0);
  page_unlock(near);
  for (const se_t se : {SE_SHARED, SE_EXCL}) CHECK_EQ(found(FAR, se), nullptr);
  page_t* far = page_create_va(file.vp(), FAR, PAGESIZE, PageCreate::wait | PageCreate::exclusive, nullptr, nullptr);
  REQUIRE(far != nullptr);
  page_io_unlock(far);
  page_unlock(far);
  for (const se_t se : {SE_SHARED, SE_EXCL}) CHECK(found(0, se) == near && found(FAR, se) == far);
  page_destroy(page_lookup(file.vp(), FAR, SE_EXCL), false);
}

TEST("a list of new pages is in order, takes in those that exist, and is all or nothing when it may not") {
  ScratchFile file;
  page_t* existing = file.create(2);
  page_unlock(existing);
  CHECK(file.create_list(0, 4, PageCreate::wait | PageCreate::exclusive) == nullptr);
  CHECK(page_exists(file.vp(), 0) == nullptr && !page_is_locked(existing));

  page_t* alone = file.create_list(2, 1, PageCreate::wait);
  REQUIRE_EQ(alone, existing);
  CHECK(alone->p_next == alone && alone->p_prev == alone && !page_io_trylock(alone));
  page_io_unlock(alone);
  page_unlock(alone);

  page_t* list = file.create_list(0, 4, PageCreate::wait);
  for (pgcnt_t index = 0; page_t* pp = list; index++) {
    CHECK(pp->p_offset == ptob(index) && (pp == existing) == (index == 2) && !page_io_trylock(pp));
    page_sub(&list, pp);
    page_io_unlock(pp);
    page_unlock(pp);
  }
}

TEST("a page transfer takes its pages' priority requests off the thread that sets it up, for whoever finishes it") {
  ScratchFile file;
  const uint32_t requests = curthread->t_kpri_req;
  page_t* list = file.create_list(0, 3, PageCreate::wait | PageCreate::exclusive);
  CHECK_EQ(curthread->t_kpri_req, requests + 3);
  buf_t* bp = pageio_setup(list, ptob(3), file.vp(), BufFlags::write);
  CHECK_EQ(curthread->t_kpri_req, requests);

  in_parallel(1, [&](int) {
    const uint32_t finisher_requests = curthread->t_kpri_req;
    while (page_t* pp = list) {
      page_sub(&list, pp);
      page_io_unlock(pp);
      page_unlock(pp);
    }
    CHECK_EQ(curthread->t_kpri_req, finisher_requests);
  });
  CHECK_EQ(curthread->t_kpri_req, requests);
  pageio_done(bp);
}

TEST("an exclusive holder lets go of a new page's I/O lock, and a sharer's wakes the sharer that waits for it") {
  ScratchFile file;
  page_t* pp = file.create_list(0, 1, PageCreate::wait | PageCreate::exclusive);
  CHECK(!page_io_trylock(pp));
  page_io_unlock(pp);
  CHECK(page_io_trylock(pp));
  page_io_unlock(pp);

  page_downgrade(pp);
  CHECK(page_io_trylock(pp));
  volatile bool woken = false;
  in_parallel(2, [&](int n) {
    if (n == 0) {
      delay(2);
      CHECK(!woken);
      page_io_unlock(pp);
      return;
    }
    REQUIRE_EQ(file.find(0, SE_SHARED), pp);
    page_io_lock(pp);
    woken = true;
    page_io_unlock(pp);
    page_unlock(pp);
  });
  CHECK(woken && page_io_trylock(pp));
  page_io_unlock(pp);
  page_unlock(pp);
}

// Every lookup checks, under the lock it got, the page's name and the words its maker wrote. A page is wiped before it
// is destroyed, so a lookup that finds one after it has lost its name, or while its destroyer holds it, sees the wipe.
TEST("threads that create, change, free and destroy the same few pages never share a writer or lose a name") {
  constexpr pgcnt_t NAMES = 3;
  constexpr uint32_t WIPED = 0xdeadbeef;
  ScratchFile file;
  file.reach(NAMES);
  bool writing[NAMES] = {};
  in_parallel(8, [&](int thread) {
    const uint32_t requests = curthread->t_kpri_req;
    for (int round = thread; round < thread + 3000; round++) {
      const pgcnt_t index = round % NAMES;
      page_t* pp = file.find(index, round % 2 == 0 ? SE_SHARED : SE_EXCL);
      if (pp == nullptr && (pp = file.create(index)) == nullptr) continue;
      CHECK(pp->p_vnode == file.vp() && pp->p_offset == ptob(index) && !page_is_free(pp));
      CHECK(ScratchFile::first_word(pp) == index && !read_once(writing[index]));
      if (!page_tryupgrade(pp)) {
        page_unlock(pp);
        continue;
      }
      write_once(writing[index], true);
      CHECK_EQ(page_find(file.vp(), ptob(index)), pp);
      write_once(writing[index], false);
      if (round % 7 == 0) {
        ScratchFile::first_word(pp) = WIPED;
        page_destroy(pp, false);
      } else {
        round % 5 == 0 ? page_free(pp, false) : page_unlock(pp);
      }
    }
    CHECK_EQ(curthread->t_kpri_req, requests);
  });
}

// A shared look-up first walks the chain without its lock, and looks at the name again once it holds the page. One
// processor moves pages between two names each, by renaming a page, by destroying it and making the other name's page
// (mostly in the frame just freed), or by freeing it with its name and taking it back first; each holder writes the
// name into the page's first word before it lets go. Two others look all the names up, while a fourth interrupts them
// over and over: an interrupt that comes between a reader's finding a page and locking it gives the page time to
// change its name. A reader that kept a page after it changed or lost its name, or took one still being made, sees a
// name or a word that is not the one it asked for.
TEST("shared look-ups racing with pages that change their names get the page of the name they ask for, or none") {
  constexpr pgcnt_t PAGES = 8;
  constexpr int MOVES = 60000;
  constexpr uint32_t WIPED = 0xdeadbeef;
  constexpr processorid_t MOVER = 0, INTERRUPTER = 1;
  REQUIRE(ncpus > 2);
  ScratchFile file;
  file.reach(2 * PAGES);
  for (pgcnt_t page = 0; page < PAGES; page++) page_unlock(file.create(2 * page));
  volatile bool moving = true;
  pgcnt_t wrong[NCPU] = {};
  on_every_processor([&](int id) {
    if (id == MOVER) {
      ScopeExit stop{[&] { moving = false; }};
      const uint32_t requests = curthread->t_kpri_req;
      for (int move = 0; move < MOVES; move++) {
        const pgcnt_t from = 2 * (move % PAGES) + move / PAGES % 2, to = from ^ 1;
        // Without waiting, so that the readers seldom find a page busy and go the locked way.
        page_t* pp;
        while ((pp = page_lookup_nowait(file.vp(), ptob(from), SE_EXCL)) == nullptr) continue;
        switch (move / (2 * PAGES) % 3) {
          case 0: break;
          case 1:
            ScratchFile::first_word(pp) = WIPED;
            page_destroy(pp, false);
            page_unlock(file.create(to));
            continue;
          default:
            page_free(pp, false);
            pp = file.find(from, SE_EXCL);
            REQUIRE(pp != nullptr);
        }
        page_rename(pp, file.vp(), ptob(to));
        ScratchFile::first_word(pp) = to;
        page_unlock(pp);
      }
      CHECK_EQ(curthread->t_kpri_req, requests);
      return;
    }
    if (id == INTERRUPTER) {
      const cpuset_t readers = ~(1u << MOVER | 1u << INTERRUPTER);
      void (*const nothing)(void*) = [](void*) {};
      while (moving) cross_call(readers, nothing, nullptr);
      return;
    }
    for (pgcnt_t round = 0; moving; round++) {
      const pgcnt_t index = round % (2 * PAGES);
      page_t* pp = file.find(index, SE_SHARED);
      if (pp == nullptr) continue;
      if (pp->p_vnode != file.vp() || pp->p_offset != ptob(index) || page_is_free(pp) ||
          ScratchFile::first_word(pp) != index)
        wrong[id]++;
      page_unlock(pp);
    }
  });
  for (const pgcnt_t count : wrong) CHECK_EQ(count, pgcnt_t{0});
}

// The holder takes its locks and lets go of them one at a time; the waiter must get in only after the last.
// A holder that downgrades first lets a waiting sharer in at once, and a waiting writer only when it lets go.
TEST("a lookup that waits for a page's lock gets it when the last holder lets go, and not before") {
  struct Case {
    se_t held;
    int holds;
    se_t wanted;
    bool downgrades = false;
  };
  constexpr Case CASES[] = {{SE_EXCL, 1, SE_SHARED}, {SE_EXCL, 1, SE_EXCL},         {SE_SHARED, 1, SE_EXCL},
                            {SE_SHARED, 2, SE_EXCL}, {SE_EXCL, 1, SE_SHARED, true}, {SE_EXCL, 1, SE_EXCL, true}};
  for (const Case& c : CASES) {
    ScratchFile file;
    page_unlock(file.create(0));
    volatile bool holding = false, got = false;
    in_parallel(2, [&](int n) {
      if (n == 1) {
        while (!holding) delay(1);
        page_t* pp = file.find(0, c.wanted);
        got = true;
        REQUIRE(pp != nullptr);
        CHECK_EQ(page_is_exclusive(pp), c.wanted == SE_EXCL);
        page_unlock(pp);
        return;
      }
      const uint32_t requests = curthread->t_kpri_req;
      page_t* const pp = file.find(0, c.held);
      REQUIRE(pp != nullptr);
      for (int hold = 1; hold < c.holds; hold++) REQUIRE_EQ(file.find(0, c.held), pp);
      holding = true;
      while ((read_once(pp->p_selock) & SELOCK_WAITERS) == 0) delay(1);
      const bool shares = c.downgrades && c.wanted == SE_SHARED;
      if (c.downgrades) {
        page_downgrade(pp);
        while (shares && !got) delay(1);
      }
      for (int hold = 0; hold < c.holds; hold++) {
        CHECK_EQ(got, shares);
        page_unlock(pp);
      }
      CHECK_EQ(curthread->t_kpri_req, requests);
    });
    CHECK(got);
  }
}

TEST("when memory runs out a caller that may not wait fails, one that may is woken, and large pages form again") {
  ScratchFile file;
  pgcnt_t taken = 0;
  bool exhausted = false, served = false;
  in_parallel(2, [&](int thread) {
    if (thread == 0) {
      while (page_t* pp = file.create(taken, PageCreate::exclusive)) page_unlock(pp), taken++;
      CHECK_LE(freemem, pageout_reserve + LARGE_PAGE_FRAMES);
      CHECK(page_get_freelist(LARGE_PAGE_SZC) == nullptr);
      write_once(exhausted, true);
      page_unlock(file.create(taken));
      write_once(served, true);
      return;
    }
    // The page daemon may be the first to find the waiter a page.
    while (!read_once(exhausted) || (read_once(needfree) == 0 && !read_once(served))) delay(1);
    for (pgcnt_t index = 0; index < taken; index++) page_free(file.find(index, SE_EXCL), false);
  });

  // Nearly every free frame now has a name, so a large page can be made only by taking some.
  page_t* root = page_get_freelist(LARGE_PAGE_SZC);
  REQUIRE(root != nullptr && is_aligned(page_pptonum(root), LARGE_PAGE_FRAMES));
  for (page_t* pp = root; pp != root + LARGE_PAGE_FRAMES; pp++) {
    CHECK(page_is_exclusive(pp) && pp->p_vnode == nullptr && pp->p_szc == LARGE_PAGE_SZC);
  }
  CHECK(!page_try_demote_pages(root));
  for (page_t* pp = root + 1; pp != root + LARGE_PAGE_FRAMES; pp++) page_unlock(pp);
  CHECK(page_try_demote_pages(root) && root[LARGE_PAGE_FRAMES - 1].p_szc == 0);
  for (page_t* pp = root + 1; pp != root + LARGE_PAGE_FRAMES; pp++) page_lock(pp, SE_EXCL, nullptr, false);
  page_destroy_pages(root);
}

TEST("locks in memory cost what they should, and a destroyed page gives it all back") {
  ScratchFile file;
  page_t *pp = file.create(0), *copy = file.create(1);
  const auto cost = [&](auto step) {
    const pgcnt_t before = availrmem;
    step();
    return spgcnt_t(before - availrmem);
  };
  CHECK_EQ(cost([&] { page_pp_unlock(pp, false, false); }), 0);
  CHECK_EQ(cost([&] { page_pp_lock(pp, false, true); }), 0);
  CHECK_EQ(cost([&] { page_pp_lock(pp, false, false), page_pp_lock(pp, false, false); }), 1);
  CHECK_EQ(cost([&] { page_addclaim(pp), page_pp_lock(pp, true, false); }), 2);
  CHECK_EQ(cost([&] { page_subclaim(pp); }), -1);
  CHECK_EQ(cost([&] { availrmem--, page_pp_useclaim(pp, copy, true); }), 0);
  CHECK(pp->p_lckcnt == 3 && pp->p_cowcnt == 0 && copy->p_cowcnt == 1);

  const pgcnt_t floor = std::exchange(pages_pp_maximum, availrmem);
  CHECK(!page_pp_lock(copy, false, false) && !page_addclaim(pp) && page_pp_lock(pp, false, false));
  pages_pp_maximum = floor;
  CHECK_EQ(cost([&] { page_destroy(pp, false), page_destroy(copy, false); }), -2);
}
