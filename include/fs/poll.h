// What a pollable object needs: a pollhead, which its vop_poll hands back when nothing is ready and `anyyet` is
// false, and pollwakeup, which it calls when that changes. A zeroed pollhead is ready for use.
#pragma once

#include <abi/poll.h>
#include <kplt/mutex.h>
#include <os/types.h>

struct fpollinfo;
struct pollcache;
struct polldat;

struct pollhead {
  polldat* ph_list;
};
using pollhead_t = pollhead;

extern "C" {
// The caller holds no lock that the object's vop_poll takes, unless that one takes it with polllock.
void pollwakeup(pollhead_t* head, PollEvents events);
// Detaches every poller; call it before freeing the object.
void pollhead_clean(pollhead_t* head);

// For vop_poll: takes `lock`, letting go of the poll cache while it waits.
void polllock(pollhead_t* head, kmutex_t* lock);
bool pollunlock();
void pollrelock(bool was_locked);

void pollnotify(pollcache* cache, int fd);
void pollhead_insert(pollhead_t* head, polldat* entry);
void pollhead_delete(pollhead_t* head, polldat* entry);

kmutex_t* poll_cache_lock();  // of the calling thread's poll cache; null if it has none
void pollcleanup();           // at LWP exit

// At close: the first keeps the listed threads from exiting, the second takes the descriptor out of their caches,
// lets them go and frees the list.
void pollblockexit(fpollinfo* pollers);
void pollcacheclean(fpollinfo* pollers, int fd);
}
