// The floors of free memory met by look-ups of cached pages: one that keeps the page it takes back leaves the page
// daemon's reserve and waits for memory instead, and one that finds the page only to give it back never waits.
#include <fs/buf.h>
#include <os/proc/cred.h>
#include <os/time/clock.h>
#include <tests/kernel/free_memory.h>
#include <vm/anon.h>
#include <vm/pageout.h>
#include <vm/pvn.h>
#include <vm/seg_spt.h>

#include "fixture.h"

namespace {

// Pages that hold every frame, the last ones taken by a taker that may use the page daemon's reserve. The daemon does
// not scan in this suite, so free memory stays where it is left, but for what the allocator's reaping gives back.
class Hoard : Immovable {
 public:
  ~Hoard() { give_back(); }

  void take_every_frame() {
    for (PageCreate flags : {PageCreate::exclusive, PageCreate::exclusive | PageCreate::urgent}) {
      while (page_t* pp = pages_.create(taken_, flags)) page_unlock(pp), taken_++;
    }
  }
  void give_back() {
    for (; given_back_ < taken_; given_back_++) page_destroy(pages_.find(given_back_, SE_EXCL), false);
  }

 private:
  ScratchFile pages_;
  pgcnt_t taken_ = 0, given_back_ = 0;
};

// Takes every frame, then runs `prepare` and `body` on one thread while another watches for a waiter for memory. True
// if there was one, which the watcher then lets go on by giving the frames back. Both threads are made first, since a
// new thread needs memory.
template <typename Prepare, typename Body>
bool waits_for_memory(Prepare prepare, Body body) {
  Hoard hoard;
  bool ready = false, done = false, waited = false;
  in_parallel(2, [&](int thread) {
    if (thread == 0) {
      hoard.take_every_frame();
      prepare();
      write_once(ready, true);
      body();
      write_once(done, true);
      return;
    }
    while (!read_once(ready)) delay(1);
    while (read_once(needfree) == 0 && !read_once(done)) delay(1);
    waited = !read_once(done);
    if (waited) hoard.give_back();
  });
  return waited;
}

// A page with a name of a slot's, or of a file's, and whatever the way of giving it back needs beside it.
struct Cached {
  anon_map* map = anonmap_alloc(PAGESIZE, 0);
  anon_hdr* slots = map->ahp;
  seg* object = nullptr;  // a pageable shared-memory object over the slots, until it is destroyed
  vnode* vp;
  u_offset_t offset;
  page_t* frame;
  ScratchFile file;
  page_t* successor = nullptr;  // locked: takes the name over when it is renamed

  Cached(bool of_a_slot, bool in_an_object) {
    if (of_a_slot) {
      anon* ap = anon_alloc(nullptr, 0);
      anon_set_ptr(slots, 0, ap, AnonFlags::sleep);
      vp = ap->an_vp;
      offset = ap->an_off;
      frame = page_create_va(vp, offset, PAGESIZE, PageCreate::wait, &kvseg, nullptr);
      page_io_unlock(frame);
    } else {
      vp = file.vp();
      offset = 0;
      frame = file.create(0);
      successor = file.create(1);
    }
    if (in_an_object) {
      REQUIRE_EQ(sptcreate(PAGESIZE, &object, map, Prot::read_write | Prot::user, SptFlags::pageable), 0);
    }
  }
  ~Cached() {
    if (successor != nullptr) page_unlock(successor);
    if (object != nullptr) sptdestroy(object->s_as, map);
    anon_free(slots, 0, map->size);
    anon_unresv(map->swresv);
    anonmap_free(map);
  }
};

struct WayBack {
  const char* what;
  bool of_a_slot;
  bool in_an_object;
  bool keeps_name;  // the page is freed again, not destroyed
  void (*give_back)(Cached&);
};

constexpr WayBack WAYS_BACK[] = {
    {"the freeing of its slot", true, false, false, [](Cached& page) { anon_free(page.slots, 0, PAGESIZE); }},
    {"the freeing of its slot by its pages' size", true, false, false,
     [](Cached& page) { anon_free_pages(page.slots, 0, PAGESIZE, 0); }},
    {"a push of its slot's page that invalidates it", true, false, false,
     [](Cached& page) { page.vp->v_op->vop_putpage(page.vp, page.offset, PAGESIZE, BufFlags::invalidate, kcred); }},
    {"a push of its slot's page that frees it", true, false, true,
     [](Cached& page) { page.vp->v_op->vop_putpage(page.vp, page.offset, PAGESIZE, BufFlags::free, kcred); }},
    {"another page renamed to its name", false, false, false,
     [](Cached& page) { page_rename(page.successor, page.vp, page.offset); }},
    {"a push of the file's range that invalidates it", false, false, false,
     [](Cached& page) { pvn_putpages(page.vp, page.offset, PAGESIZE, nullptr, BufFlags::invalidate, kcred); }},
    {"a push of the file's range that frees it", false, false, true,
     [](Cached& page) { pvn_putpages(page.vp, page.offset, PAGESIZE, nullptr, BufFlags::free, kcred); }},
    {"the end of a shared-memory object that holds it", true, true, false,
     [](Cached& page) {
       sptdestroy(page.object->s_as, page.map);
       page.object = nullptr;
     }},
};

}  // namespace

// Every frame is taken, and then pages are freed with their names and looked up again one by one. Each look-up takes
// its page back only while the floor of a taker that may wait stays free; the ones after that wait until memory is
// freed, and then find their pages.
TEST("a look-up that keeps the cached page it takes back leaves the floor of free memory, and otherwise waits") {
  for (const se_t se : {SE_EXCL, SE_SHARED}) {
    ScratchFile file;
    const pgcnt_t named = 2 * throttlefree;
    for (pgcnt_t index = 0; index < named; index++) page_unlock(file.create(index));
    pgcnt_t lowest = total_pages;
    const bool waited = waits_for_memory(
        [&] {
          for (pgcnt_t index = 0; index < named; index++) page_free(file.find(index, SE_EXCL), false);
        },
        [&] {
          for (pgcnt_t index = 0; index < named; index++) {
            page_t* pp = file.find(index, se);
            lowest = min(lowest, read_once(freemem));
            REQUIRE(pp != nullptr);
            CHECK(!page_is_free(pp) && ScratchFile::first_word(pp) == index);
            page_unlock(pp);
          }
        });
    CHECK_GE(lowest, throttlefree);
    CHECK(waited);
  }
  check_free_count();
}

// With the free frames fewer than a taker that may wait must leave, a cached page is given back each way that finds
// it by its name. Its frame goes back to the free lists at once, so waiting for memory there would wait for the very
// freeing that gives it.
TEST("each way of giving back a cached page takes it back and gives it up without waiting, when memory is short") {
  for (const WayBack& way : WAYS_BACK) {
    Cached page{way.of_a_slot, way.in_an_object};
    const bool waited = waits_for_memory(
        [&] {
          page_free(page.frame, false);
          CHECK_LT(read_once(freemem), throttlefree, way.what);
        },
        [&] { way.give_back(page); });
    CHECK(!waited, way.what);
    CHECK(page_is_free(page.frame) && (way.keeps_name || page.frame->p_vnode == nullptr), way.what);
  }
  check_free_count();
}

// A creation that is not exclusive takes over a cached page of its name, which it takes back at the floor of its own
// flags, as it would take a new frame: one that may not wait fails rather than wait, and one that may take the last
// frames has the page.
TEST("a creation that takes over a cached page meets the floor of its own flags, and one that may not wait fails") {
  struct Creation {
    const char* what;
    PageCreate flags;
    bool has_page;
  };
  constexpr Creation CREATIONS[] = {{"a creation that may not wait", PageCreate::none, false},
                                    {"one that may take the last frames", PageCreate::urgent, true}};
  for (const Creation& creation : CREATIONS) {
    ScratchFile file;
    page_t* frame = file.create(0);
    page_t* made = nullptr;
    const bool waited =
        waits_for_memory([&] { page_free(frame, false); }, [&] { made = file.create_list(0, 1, creation.flags); });
    CHECK(!waited, creation.what);
    CHECK_EQ(made != nullptr, creation.has_page, creation.what);
    if (made != nullptr) {
      CHECK(made == frame && !page_is_free(made) && ScratchFile::first_word(made) == 0, creation.what);
      page_io_unlock(made);
      page_unlock(made);
    } else {
      CHECK(page_is_free(frame) && frame->p_vnode == file.vp(), creation.what);
    }
  }
  check_free_count();
}
