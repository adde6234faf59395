// The poll cache: what an LWP remembers between calls so that polling the same descriptors again costs little.
//
// Each descriptor that it polls has a polldat, which hangs on the object's pollhead. A wake-up sets the descriptor's
// bit, and only descriptors whose bits are set are asked again. The last two user arrays are kept as well, so that a
// repeated call deals only with the entries that changed.
//
// Lock order: ps_lock, pc_lock, a pollhead's lock. ps_lock guards all the records here, against a thread that closes a
// descriptor or cleans a pollhead; pc_lock guards the bitmap and the wait. A waker comes with a pollhead's lock, and
// may therefore only try pc_lock.
#pragma once

#include <fs/file.h>
#include <fs/poll.h>
#include <os/guards.h>
#include <os/sync/condvar.h>

constexpr int POLL_SETS = 2;

// Where a descriptor stands in one remembered array.
struct xref_t {
  int xf_position;  // of its first entry, if it has any
  uint32_t xf_refcnt;
};

struct polldat {
  int pd_fd;
  PollEvents pd_events;  // all that any entry has asked for
  file_t* pd_fp;         // null once the descriptor is closed; not held
  pollhead_t* pd_php;
  kthread_t* pd_thread;
  pollcache* pd_pcache;
  polldat* pd_next;  // on the pollhead
  polldat* pd_hashnext;
  uint32_t pd_count;  // entries in all the arrays
  xref_t pd_ref[POLL_SETS];
};
using polldat_t = polldat;

struct pollcache {
  kmutex_t pc_lock;
  kcondvar_t pc_cv;
  bool pc_woken;  // since the scan began
  uint32_t* pc_bitmap;
  uint32_t pc_mapsize;
  int pc_mapend;  // the highest descriptor ever entered

  polldat_t** pc_hash;
  uint32_t pc_hashsize;
  uint32_t pc_fdcount;

  kmutex_t pc_no_exit;
  int pc_busy;  // other threads that are using the cache with no other lock to keep it
  kcondvar_t pc_busy_cv;
};
using pollcache_t = pollcache;

// A remembered array. An entry with a descriptor that is not negative is counted in that descriptor's polldat.
struct pollcacheset_t {
  uintptr_t pcs_usradr;  // 0: the set is free
  pollfd_t* pcs_pollfd;
  uint32_t pcs_nfds;
  uint32_t pcs_count;  // uses, to choose which to replace
};

struct pollstate {
  kmutex_t ps_lock;
  pollfd_t* ps_pollfd;  // the array of the current call; only the owner uses it
  uint32_t ps_nfds;
  pollcache_t ps_pcache;
  pollcacheset_t ps_pcacheset[POLL_SETS];
  void* ps_dpbuf;  // belongs to another polling interface, and is only freed here
  size_t ps_dpbufsize;
};
using pollstate_t = pollstate;

// Keep the cache's owner from freeing it, and let it.
void pcache_pin(pollcache_t* cache);
void pcache_unpin(pollcache_t* cache);

// Puts the polldat on `head`, or on none, from wherever it is.
void polldat_move(polldat_t* entry, pollhead_t* head);

pollstate_t* pollstate_create();

// The rest need ps_lock.

polldat_t* pcache_lookup_fd(const pollcache_t* cache, int fd);

// Makes one of the sets describe the current array, whose `revents` it clears but for what it learns on the way.
// `first_use`: the set was free until now.
int pcacheset_adopt(pollstate_t* state, uintptr_t user_address, int* which, bool* first_use);

// Takes every entry of a closed descriptor out of the sets.
void pcacheset_invalidate(pollstate_t* state, polldat_t* entry);
