// The count of free memory against the frames marked free.
#pragma once

#include <kplt/memory.h>
#include <kplt/page.h>
#include <tests/check.h>

// The frames marked free, walked without the free lists' lock.
inline pgcnt_t frames_marked_free() {
  pgcnt_t marked = 0;
  for (const page_t* pp = page_frames; pp != page_frames + total_pages; pp++) marked += page_is_free(pp);
  return marked;
}

// Checks that the count of free memory is the number of frames marked free. The walk takes no lock, and memory that
// other threads give back or take meanwhile (an exited thread's stack, which the reaper frees later) moves the count
// while it runs: so the frames marked free must lie between the counts read before and after it.
inline void check_free_count() {
  const pgcnt_t counted_before = read_once(freemem);
  const pgcnt_t marked = frames_marked_free();
  const pgcnt_t counted_after = read_once(freemem);
  CHECK_LE(min(counted_before, counted_after), marked);
  CHECK_LE(marked, max(counted_before, counted_after));
}
