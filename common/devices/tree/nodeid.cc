// The pool of node ids for nodes that do not come from the firmware: a sorted list of free ranges, guarded by
// nodeid_lock. The firmware's handles are taken out of it, so that no two nodes have the same id.
#include <os/log/cmn_err.h>

#include "../framework.h"

namespace {

constexpr uint32_t FIRST_NODEID = 1;
constexpr uint32_t POOL_END = 0x10000000;

struct available {
  uint32_t nodeid;
  uint32_t count;
  available* next;

  uint32_t end() const { return nodeid + count; }
};

kmutex_t nodeid_lock;
available* nhead;

// The link to the first range that ends at or beyond `end`, or the list's last link.
available** first_reaching(uint32_t end) {
  available** link = &nhead;
  while (*link != nullptr && (*link)->end() < end) link = &(*link)->next;
  return link;
}

KmemBuffer<available> np_alloc(AllocFlags alloc) { return KmemBuffer<available>{1, alloc}; }
void np_free(available* range) { kmem_delete(range); }

void np_insert(available** link, KmemBuffer<available>& spare, uint32_t nodeid, uint32_t count) {
  *spare = {nodeid, count, *link};
  *link = spare.release();
}

void np_unlink(available** link) { np_free(std::exchange(*link, (*link)->next)); }

void take_first(available** link) {
  (*link)->nodeid++;
  if (--(*link)->count == 0) np_unlink(link);
}

void np_coalesce(available* range) {
  if (range->next == nullptr || range->next->nodeid != range->end()) return;
  range->count += range->next->count;
  np_unlink(&range->next);
}

}  // namespace

void impl_ddi_init_nodeid() {
  mutex_init(&nodeid_lock);
  auto seed = np_alloc(AllocFlags::sleep);
  np_insert(&nhead, seed, FIRST_NODEID, POOL_END - FIRST_NODEID);
}

int impl_ddi_alloc_nodeid(int* nodeid) {
  MutexGuard guard{nodeid_lock};
  *nodeid = nhead != nullptr ? nhead->nodeid : 0;
  if (nhead == nullptr) return DEV_FAILED;
  take_first(&nhead);
  return DEV_OK;
}

int impl_ddi_take_nodeid(int nodeid, AllocFlags alloc) {
  const uint32_t id = nodeid;
  if (id < FIRST_NODEID || id > POOL_END) return DEV_OK;

  auto spare = np_alloc(alloc);
  MutexGuard guard{nodeid_lock};
  available** link = first_reaching(id + 1);
  available* range = *link;
  if (range == nullptr || id < range->nodeid) {
    cmn_err(Severity::plain, "?impl_ddi_take_nodeid: nodeid %x may not be unique\n", id);
  } else if (id == range->nodeid) {
    take_first(link);
  } else if (id + 1 == range->end()) {
    range->count--;
  } else {
    if (!spare) return DEV_FAILED;
    np_insert(&range->next, spare, id + 1, range->end() - (id + 1));
    range->count = id - range->nodeid;
  }
  return DEV_OK;
}

void impl_ddi_free_nodeid(int nodeid) {
  const uint32_t id = nodeid;
  auto spare = np_alloc(AllocFlags::sleep);
  MutexGuard guard{nodeid_lock};
  available** link = first_reaching(id);
  available* range = *link;
  if (range == nullptr || id + 1 < range->nodeid) {
    np_insert(link, spare, id, 1);
  } else if (id + 1 == range->nodeid) {
    range->nodeid--;
    range->count++;
  } else if (id == range->end()) {
    range->count++;
    np_coalesce(range);
  } else {
    panic("impl_ddi_free_nodeid: nodeid %x already free", id);
  }
}
