// Random changes to a stretch of address space, checked page by page against a model that knows nothing of segments.
#include "support.h"

namespace {

// Applies random mappings, protections, locks, page sizes, stores and forks to 96 pages at a fixed
// address, and keeps in plain arrays what each page should then allow and hold. Each step picks a
// range, performs one action on it and looks at a few pages; a run that finds no difference ends
// by checking them all. Many accesses are meant to fault, so skip_faults must be called before an
// Arena runs. The seed fixes the choices, but a child forked by an Arena reseeds from its pid.
constexpr size_t PAGES = 96;
constexpr uintptr_t ARENA = 0x40000000;

enum class Kind { hole, zeros, lazy_zeros, shared_zeros, file_copy, file_shared };

class Arena {
 public:
  Arena(uint32_t seed, bool forks) : random_{seed}, forks_{forks} {
    for (size_t i = 0; i < PAGES; i++) file_words_[i] = i;
  }
  // Leaves the fixed addresses empty for the next Arena, whose model starts with nothing but
  // holes.
  ~Arena() { munmap(at(0), PAGES * PAGE); }

  // Stops at the first difference, as everything after it would differ too.
  void run(int steps) {
    for (int step = 0; step < steps; step++) {
      choose_range();
      const uint32_t action = random_.below(16);
      if (act(action) && check_some()) continue;
      test_note("step %d, action %u on pages %u to %u", step, action, first_, end_);
      return;
    }
    check_all();
  }

 private:
  struct Page {
    Kind kind = Kind::hole;
    Prot prot = Prot::none;
    bool own = false;  // it no longer shows the file
    uint32_t word = 0;
  };

  static char* at(size_t page) { return reinterpret_cast<char*>(ARENA) + page * PAGE; }
  size_t len() const { return (end_ - first_) * PAGE; }

  void choose_range() {
    const bool large = random_.below(4) == 0;
    // A large range covers whole large pages of 16: a start at 80 with a length of 48 would end at
    // 128, and is cut to 96. No range is empty.
    first_ = large ? random_.below(PAGES / 16) * 16 : random_.below(PAGES);
    end_ = first_ + (large ? 16 * (1 + random_.below(3)) : 1 + random_.below(random_.below(2) ? 3 : 24));
    if (end_ > PAGES) end_ = PAGES;
  }

  Prot any_prot() {
    constexpr Prot CHOICES[] = {Prot::read_write, Prot::read_write, Prot::read_write,
                                Prot::read,       Prot::read,       Prot::none};
    return CHOICES[random_.below(6)];
  }

  Advice any_advice() {
    using enum Advice;
    constexpr Advice CHOICES[] = {normal, random, sequential, will_need, place_default, place_near_next, place_spread};
    return CHOICES[random_.below(7)];
  }

  size_t first_hole() const {
    size_t i = first_;
    while (i < end_ && pages_[i].kind != Kind::hole) i++;
    return i;
  }

  bool act(uint32_t action) {
    // Taken before the switch, as some actions change the model.
    const int for_holes = first_hole() < end_ ? -ENOMEM : 0;
    switch (action) {
      case 0:
      case 1: return map(Kind::zeros);
      case 2:
      case 3: return map(Kind(1 + random_.below(5)));
      case 4:
        for (size_t i = first_; i < end_; i++) pages_[i] = {};
        return CHECK_EQ(munmap(at(first_), len()), 0);
      case 5:
      case 6: {
        const Prot prot = any_prot();
        // Protection changes up to the first hole, and then the call fails: if first_ is 10, end_
        // is 15 and page 12 is a hole, pages 10 and 11 change and the result is -ENOMEM.
        for (size_t i = first_; i < first_hole(); i++) pages_[i].prot = prot;
        return CHECK_EQ(mprotect(at(first_), len(), prot), for_holes);
      }
      case 7: return CHECK_EQ(memcntl(at(first_), len(), random_.below(2) ? MC_LOCK : MC_UNLOCK), for_holes);
      case 8: return CHECK_EQ(memcntl(at(first_), len(), MC_ADVISE, any_advice()), for_holes);
      case 9:
        // Refused for many reasons; either way no content may change.
        set_page_size(PageSizeUse::range, random_.below(4) ? LARGE_PAGE : PAGE, at(first_), len());
        return true;
      case 10: memcntl(at(first_), len(), MC_SYNC, MemSync::invalidate); return true;
      case 11: return random_.below(4) != 0 || !forks_ || fork_and_diverge();
      default: return write_range(false);
    }
  }

  bool map(Kind kind) {
    constexpr MapFlags FLAGS[] = {MapFlags::none, PRIVATE_ZEROS,  PRIVATE_ZEROS | MapFlags::no_reserve,
                                  SHARED_ZEROS,   MapFlags::priv, MapFlags::shared};
    const bool zeros = kind < Kind::file_copy;
    const Prot prot = any_prot();
    // Private stores are forgotten here, but file_words_ stays, as the file outlives its mappings.
    for (size_t i = first_; i < end_; i++) pages_[i] = {kind, prot, zeros, 0};
    const int result =
        mmap(at(first_), len(), prot, FLAGS[int(kind)] | MapFlags::fixed, zeros ? -1 : file_.fd, first_ * PAGE);
    return CHECK_EQ(uint32_t(result), at(first_));
  }

  static Outcome expected(const Page& page, Prot access) {
    return page.kind == Kind::hole ? Outcome::unmapped : has(page.prot, access) ? Outcome::done : Outcome::denied;
  }

  bool write_range(bool only_private) {
    for (size_t i = first_; i < end_; i++) {
      Page& page = pages_[i];
      // Each side of a fork has its own copy of the model, which a shared store by the other would
      // make stale.
      if (only_private && (page.kind == Kind::shared_zeros || page.kind == Kind::file_shared)) continue;
      const uint32_t word = random_.below(UINT32_MAX);
      if (!CHECK_EQ(try_store(at(i), word), expected(page, Prot::write))) return false;
      if (expected(page, Prot::write) != Outcome::done) continue;
      // A private copy of a file follows file_words_, shared stores included, until its first
      // store parts it from the file.
      page.own = page.kind != Kind::file_shared;
      (page.own ? page.word : file_words_[i]) = word;
    }
    return true;
  }

  // Both sides write their private pages at once, and neither may see the other's.
  bool fork_and_diverge() {
    const pid_t child = spawn([&] {
      // With its parent's seed the child would draw the same words, and a leaked store would look
      // right.
      random_ = Random{uint32_t(getpid())};
      forks_ = false;
      if (!check_all() || !write_range(true)) exit(1);
      choose_range();
      exit(act(random_.below(2) ? 5 : 9) && check_all() ? 0 : 1);
    });
    const bool written = write_range(true);
    // The parent makes no shared store until the child has gone, so the child's file_words_ stays
    // true.
    return CHECK_EQ(wait_for(child), 0) && written && check_all();
  }

  bool check(size_t i) {
    const Page& page = pages_[i];
    uint32_t word;
    // A skipped load leaves no meaningful word, so contents are compared only if the access was
    // done.
    if (CHECK_EQ(try_load(at(i), &word), expected(page, Prot::read)) &&
        (last_outcome != Outcome::done || CHECK_EQ(word, page.own ? page.word : file_words_[i]))) {
      return true;
    }
    test_note("page %u, kind %d", i, int(page.kind));
    return false;
  }

  // Not all, so that many pages are still untouched when the next change meets them.
  bool check_some() { return check(first_) && check(end_ % PAGES) && check(random_.below(PAGES)); }

  bool check_all() {
    for (size_t i = 0; i < PAGES; i++) {
      // Reading the file itself shows whether a private store has reached it.
      if (!check(i) || !CHECK_EQ(file_.get(i), file_words_[i])) return false;
    }
    return true;
  }

  Random random_;
  bool forks_;
  const ScratchFile file_{PAGES};
  uint32_t file_words_[PAGES];
  Page pages_[PAGES];
  size_t first_ = 0;
  size_t end_ = 0;
};

}  // namespace

TEST("mappings, protections, locks and page sizes change nothing but what they are meant to, and leak nothing") {
  skip_faults();
  SwapBalance balance;
  // Each Arena unmaps its pages at the end of its statement, before the balance is checked.
  for (uint32_t seed = 1; seed <= 4; seed++) Arena{seed, false}.run(1500);
}

TEST("the same holds in four families of processes that fork as they go") {
  // Installed before the spawns, so that the children inherit the handlers.
  skip_faults();
  pid_t children[4];
  for (uint32_t n = 0; n < 4; n++) children[n] = spawn([=] { Arena{10 + n, true}.run(1000); });
  for (const pid_t child : children) CHECK_EQ(wait_for(child), 0);
}
