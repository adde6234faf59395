// The LWPs of a process by number: the ring, the hash of ids, and the ids of those that have exited unwaited for.
//
// The process lock guards all three. A process that has only ever had one LWP has neither hash nor zombie array.

#include <kplt/absent/procfs.h>
#include <os/guards.h>

#include "local.h"

namespace {

// Hands out LWP numbers and finds LWPs by number. link_lwp puts an LWP on the ring, and in the
// hash if there is one; idtot looks through the hash, or along the ring without it. An exited
// LWP's id is kept by record_zombie, once make_room_for_zombie has seen to a slot, until
// collect_zombie clears it. next_lwp_id checks both places, so an uncollected id is not given out
// again.
constexpr int ZOMBIE_GROWTH = 32;

// The mask reaches every bucket only if TID_BUCKETS is a power of two. p_tidhash must not be null.
kthread_t*& bucket_of(proc_t* p, id_t lwpid) { return p->p_tidhash[lwpid & (TID_BUCKETS - 1)]; }

}  // namespace

void lwp_hash_in(proc_t* p, kthread_t* t) {
  if (p->p_tidhash != nullptr) t->t_thlink = std::exchange(bucket_of(p, t->t_tid), t);
}

void lwp_hash_out(proc_t* p, kthread_t* t) {
  if (p->p_tidhash != nullptr) unlink_from_chain<&kthread_t::t_thlink>(bucket_of(p, t->t_tid), t);
}

kthread_t* idtot(proc_t* p, id_t lwpid) {
  if (p->p_tidhash != nullptr) {
    for (kthread_t& t : chain<&kthread_t::t_thlink>(bucket_of(p, lwpid))) {
      if (t.t_tid == lwpid) return &t;
    }
  } else {
    for (kthread_t& t : threads_of(p)) {
      if (t.t_tid == lwpid) return &t;
    }
  }
  return nullptr;
}

// Tries the ids after p_lwpid and gives 0 if it comes back there without a free one. Advancing
// p_lwpid is left to the caller.
id_t next_lwp_id(proc_t* p) {
  id_t id = p->p_lwpid;
  do {
    id = id == INT32_MAX ? 2 : id + 1;  // 1 always means the first LWP
    if (idtot(p, id) == nullptr && lwp_zombie_index(p, 0, id) < 0) return id;
  } while (id != p->p_lwpid);
  return 0;
}

// The ring is kept in order of t_dslot, and a new LWP fills the first gap.
void link_lwp(proc_t* p, kthread_t* t) {
  kthread_t* successor = p->p_tlist;
  t->t_dslot = 0;
  // With slots 0, 1 and 3 taken, this stops at t_dslot 2 with the LWP in slot 3 as successor.
  // Without a gap, successor is the head again, and going in before the head means joining the
  // tail.
  for (const kthread_t& other : threads_of(p)) {
    if (other.t_dslot != t->t_dslot) break;
    t->t_dslot++;
    successor = other.t_forw;
  }
  if (successor == nullptr) {
    t->t_forw = t->t_back = t;
  } else {
    t->t_forw = successor;
    t->t_back = std::exchange(successor->t_back, t);
    t->t_back->t_forw = t;
  }
  if (t->t_dslot == 0) p->p_tlist = t;
  p->p_lwpcnt++;
  lwp_hash_in(p, t);
}

void unlink_lwp(proc_t* p, kthread_t* t) {
  lwp_hash_out(p, t);
  p->p_lwpcnt--;
  t->t_back->t_forw = t->t_forw;
  t->t_forw->t_back = t->t_back;
  if (p->p_tlist == t) p->p_tlist = t->t_forw != t ? t->t_forw : nullptr;
}

int lwp_zombie_index(const proc_t* p, int start, id_t lwpid) {
  if (p->p_zombcnt == 0) return -1;
  for (int i = start; i < p->p_zomb_max; i++) {
    const id_t zombie = p->p_zomb_tid[i];
    // Zero marks an empty slot, and lwpid 0 asks for any zombie.
    if (zombie != 0 && (lwpid == 0 || lwpid == zombie)) return i;
  }
  return -1;
}

void make_room_for_zombie(proc_t* p) {
  while (p->p_zombcnt == p->p_zomb_max) {
    const int old_max = p->p_zomb_max;
    KmemBuffer<id_t> grown;
    {
      // Others can run while the lock is dropped, so p_zomb_max is compared again below before the
      // array is replaced.
      Unlocked unlocked{p_lock(p)};
      grown = KmemBuffer<id_t>::zeroed(old_max + ZOMBIE_GROWTH);
    }
    prbarrier(p);
    if (p->p_zomb_max != old_max) continue;  // another LWP grew it meanwhile

    const auto old = KmemBuffer<id_t>::adopt(p->p_zomb_tid, old_max);
    if (old) memcpy(grown.get(), old.get(), old.bytes());
    p->p_zomb_max = grown.count();
    p->p_zomb_tid = grown.release();
  }
}

void record_zombie(proc_t* p, id_t lwpid) {
  // The search has no bound: an empty slot must exist.
  id_t* slot = p->p_zomb_tid;
  while (*slot != 0) slot++;
  *slot = lwpid;
  p->p_zombcnt++;
  cv_broadcast(&p->p_lwpexit);
}

id_t collect_zombie(proc_t* p, int index) {
  p->p_zombcnt--;
  return std::exchange(p->p_zomb_tid[index], 0);
}

void lwp_inherit_ids(const proc_t* parent, proc_t* child) {
  child->p_lwpid = parent->p_lwpid;
  child->p_lwpdaemon = parent->p_lwpdaemon;
  if (child->p_lwpcnt > 1) {
    child->p_tidhash = kmem_new_array<kthread_t*>(TID_BUCKETS);
    for (kthread_t& t : threads_of(child)) lwp_hash_in(child, &t);
  }
  if (parent->p_zombcnt != 0) {
    child->p_zombcnt = parent->p_zombcnt;
    child->p_zomb_max = parent->p_zomb_max;
    child->p_zomb_tid = kmem_new_array<id_t>(parent->p_zomb_max);
    memcpy(child->p_zomb_tid, parent->p_zomb_tid, parent->p_zomb_max * sizeof(id_t));
  }
}

void lwp_forget_ids(proc_t* p) {
  if (p->p_tidhash != nullptr) kmem_delete_array(std::exchange(p->p_tidhash, nullptr), TID_BUCKETS);
  // p_zomb_max gives the size to free, so it is cleared afterwards.
  if (p->p_zomb_tid != nullptr) kmem_delete_array(std::exchange(p->p_zomb_tid, nullptr), p->p_zomb_max);
  p->p_zombcnt = p->p_zomb_max = 0;
}
