// Private buffer caches: a client's own supply of messages of one size and alignment.

#include <os/guards.h>
#include <os/lib/format.h>

#include "blocks.h"

// A client's cache is a pair of kernel caches: one of buffers, and one of data blocks that each
// keep a buffer while they are cached. bcache_allocb hands out such a block and counts it in
// alloc, and bcache_dblk_lastfree counts it back in. While blocks are out, bcache_destroy only
// stops further allocation: with two out, alloc goes from 2 to 1 to 0, and the second return frees
// everything.
struct bcache {
  kmutex_t mutex;  // guards alloc and destroy
  kmem_cache_t* buffer_cache;
  kmem_cache_t* dblk_cache;
  int alloc;     // blocks that are out
  bool destroy;  // the last of them to come back frees the cache
  size_t size;
  size_t align;
};

namespace {

// Releases the mutex, and frees the cache if nothing needs it any more.
void unlock_and_reap(bcache_t* bcp) {
  const bool finished = bcp->destroy && bcp->alloc == 0;
  mutex_exit(&bcp->mutex);
  if (!finished) return;
  // The data block cache goes first, because its destructor gives buffers back to the other one.
  kmem_cache_destroy(bcp->dblk_cache);
  kmem_cache_destroy(bcp->buffer_cache);
  mutex_destroy(&bcp->mutex);
  kmem_delete(bcp);
}

void bcache_dblk_lastfree(mblk_t*, dblk_t* dbp) {
  auto* bcp = static_cast<bcache_t*>(dbp->db_cache);
  take_back(dbp);
  mutex_enter(&bcp->mutex);
  // The block goes back before unlock_and_reap is called, as that may destroy the cache it belongs
  // to, and bcp with it.
  kmem_cache_free(bcp->dblk_cache, dbp);
  bcp->alloc--;
  unlock_and_reap(bcp);
}

int bcache_dblk_constructor(void* buf, void* arg, AllocFlags kmflags) {
  auto* dbp = static_cast<dblk_t*>(buf);
  auto* bcp = static_cast<bcache_t*>(arg);
  if (!construct_data_block(dbp, bcp, bcache_dblk_lastfree, kmflags)) return -1;

  // The buffer stays with the data block while that is cached, so a cached block can be handed out
  // without another allocation.
  dbp->db_base = kmem_cache_new<uint8_t>(bcp->buffer_cache, kmflags);
  if (dbp->db_base == nullptr) {
    destruct_data_block(dbp);
    return -1;
  }
  dbp->db_lim = dbp->db_base + bcp->size;
  return 0;
}

void bcache_dblk_destructor(void* buf, void* arg) {
  auto* dbp = static_cast<dblk_t*>(buf);
  kmem_cache_free(static_cast<bcache_t*>(arg)->buffer_cache, dbp->db_base);
  destruct_data_block(dbp);
}

}  // namespace

bcache_t* bcache_create(const char* name, size_t size, size_t align) {
  auto* bcp = kmem_new<bcache_t>(AllocFlags::no_sleep);
  if (bcp == nullptr) return nullptr;
  mutex_init(&bcp->mutex);
  bcp->size = size;
  bcp->align = align;

  char cache_name[64];
  snprintf(cache_name, sizeof cache_name, "%s_buffer_cache", name);
  bcp->buffer_cache = kmem_cache_create(cache_name, size, align);
  snprintf(cache_name, sizeof cache_name, "%s_dblk_cache", name);
  bcp->dblk_cache = kmem_cache_create(cache_name, sizeof(dblk_t), DBLK_ALIGN, bcache_dblk_constructor,
                                      bcache_dblk_destructor, nullptr, bcp);
  return bcp;
}

mblk_t* bcache_allocb(bcache_t* bcp, BlockPriority pri) {
  MutexGuard guard{bcp->mutex};
  if (bcp->destroy) return nullptr;
  auto* dbp = kmem_cache_new<dblk_t>(bcp->dblk_cache, AllocFlags::no_sleep);
  if (dbp == nullptr) return nullptr;
  bcp->alloc++;
  // The block just counted keeps bcp alive, so its size can be read below without the mutex.
  guard.unlock();

  if (flow_wanted(pri)) str_ftstart(dbp, CALLER(), FlowEvent::bcache_allocb, bcp->size);
  return trace_call("bcache_allocb(): mp=0x%p", hand_out(dbp));
}

void bcache_destroy(bcache_t* bcp) {
  mutex_enter(&bcp->mutex);
  bcp->destroy = true;
  unlock_and_reap(bcp);
}
