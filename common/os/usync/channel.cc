// Channels: naming a user's synchronisation object, and sleeping and waking on that name.
//
// Finding the identity of shared memory takes a walk through the address space, so each process caches the answers. The
// cache doubles as the list of robust mutexes that the process may be holding when it exits or unmaps them.
#include <kplt/absent/procfs.h>
#include <kplt/dispatch.h>
#include <os/mem/kmem.h>
#include <os/sched/schedctl.h>
#include <os/sync/blocking.h>
#include <os/usync/usync.h>
#include <vm/as.h>

#include "internal.h"

namespace {

constexpr size_t POOL_SIZE = 512;
constexpr size_t POOLS = 2;
constexpr size_t SLEEP_QUEUES = 512;

struct lwpchan_entry_t {
  caddr_t lwpchan_addr;  // of the object's type member
  uint16_t lwpchan_type;
  Channel lwpchan_lwpchan;
  lwpchan_entry_t* lwpchan_next;
};

struct lwpchan_hashbucket_t {
  kmutex_t lwpchan_lock;  // also the channel lock of the process's private objects that hash here
  lwpchan_entry_t* lwpchan_chain;
};

}  // namespace

struct lwpchan_data {
  lwpchan_hashbucket_t lwpchan_cache[POOLS * POOL_SIZE];
};

namespace {

kmutex_t lwpchanlock[POOLS * POOL_SIZE];  // the channel locks of shared objects
sleepq_head_t lwpsleepq[SLEEP_QUEUES];

size_t index_of(caddr_t address, Pool pool) {
  return (uintptr_t(address) ^ uintptr_t(address) >> 9) % POOL_SIZE + raw(pool) * POOL_SIZE;
}

sleepq_head_t& lwpsqhash(lwpchan_t id) {
  const uintptr_t mixed = uintptr_t(id.lc_wchan0) ^ uintptr_t(id.lc_wchan);
  return lwpsleepq[((mixed >> 2) + (mixed >> 9)) % SLEEP_QUEUES];
}

// ---- The cache

[[gnu::noinline]] void lwpchan_alloc_cache(proc_t* p) {
  auto cache = KmemBuffer<lwpchan_data>::zeroed(1);
  MutexGuard process{p_lock(p)};
  if (p->p_lcp == nullptr) p->p_lcp = cache.release();
}

lwpchan_entry_t* lwpchan_cache_mapping(const lwpchan_hashbucket_t& bucket, caddr_t address) {
  for (lwpchan_entry_t& entry : chain<&lwpchan_entry_t::lwpchan_next>(bucket.lwpchan_chain)) {
    if (entry.lwpchan_addr == address) return &entry;
  }
  return nullptr;
}

bool lwpchan_get_mapping(lwpchan_hashbucket_t& bucket, caddr_t address, uint16_t type, Pool pool, Channel* channel) {
  KmemBuffer<lwpchan_entry_t> fresh;
  for (;;) {
    MutexGuard guard{bucket.lwpchan_lock};
    lwpchan_entry_t* entry = lwpchan_cache_mapping(bucket, address);
    if (entry == nullptr && fresh) {
      entry = fresh.release();
      entry->lwpchan_next = std::exchange(bucket.lwpchan_chain, entry);
    }
    if (entry != nullptr) {
      entry->lwpchan_type = type;  // the memory may have been made into another kind of object
      *channel = entry->lwpchan_lwpchan;
      return true;
    }
    guard.unlock();

    memid_t memory;
    if (as_getmemid(curproc()->p_as, address, &memory) != 0) return false;
    const lwpchan_t id{caddr_t(uintptr_t(memory.val[0])), caddr_t(uintptr_t(memory.val[1]))};
    fresh = KmemBuffer<lwpchan_entry_t>{1};
    *fresh = {address, type, {id, pool, &lwpchanlock[index_of(id.lc_wchan, pool)]}, nullptr};
  }
}

// Drops the entries that `select` picks. The robust mutexes among them that the process holds meet their `fate`.
template <typename Select>
void forget(lwpchan_data* cache, UserMutexState fate, Select select) {
  for (lwpchan_hashbucket_t& bucket : cache->lwpchan_cache) {
    if (read_once(bucket.lwpchan_chain) == nullptr) continue;
    MutexGuard guard{bucket.lwpchan_lock};
    for (lwpchan_entry_t& entry : chain_removable<&lwpchan_entry_t::lwpchan_next>(bucket.lwpchan_chain)) {
      if (!select(entry.lwpchan_addr)) continue;
      unlink_from_chain<&lwpchan_entry_t::lwpchan_next>(bucket.lwpchan_chain, &entry);
      if (entry.lwpchan_lwpchan.pool == Pool::mutexes &&
          has(UserMutexType(entry.lwpchan_type), UserMutexType::robust)) {
        lwp_mutex_cleanup(entry.lwpchan_addr - offsetof(lwp_mutex_t, type), entry.lwpchan_lwpchan, fate);
      }
      kmem_delete(&entry);
    }
  }
}

// ---- Sleepers

void lwp_unsleep(kthread_t* t) {
  if (t->t_lwpchan.lc_wchan0 == nullptr || t->t_sleepq == nullptr) panic("lwp_unsleep: thread %p not on sleepq", t);
  sleepq_head_t& head = lwpsqhash(t->t_lwpchan);
  sleepq_unsleep(t);
  disp_lock_exit_high(&head.sq_lock);
  t->t_clfuncs->cl_setrun(t);
}

void lwp_change_pri(kthread_t* t, pri_t pri, pri_t* t_prip) {
  if (t->t_lwpchan.lc_wchan0 == nullptr) panic("lwp_change_pri: %p not on a sleep queue", t);
  sleepq_change_pri(t, pri, t_prip);
}

// Only user code knows who holds these objects.
kthread_t* lwpsobj_owner(void*) { return nullptr; }

const sobj_ops_t lwp_sobj_ops = {SOBJ_USER, lwpsobj_owner, lwp_unsleep, lwp_change_pri};

// The caller of these two holds the queue's lock.
kthread_t* first_waiter(kthread_t* from, lwpchan_t id) {
  for (kthread_t& t : chain<&kthread_t::t_link>(from)) {
    if (t.t_lwpchan == id) return &t;
  }
  return nullptr;
}

void wake(kthread_t* t) {
  sleepq_dequeue(t);
  forget_channel(t);
  t->t_clfuncs->cl_wakeup(t);
  thread_unlock_high(t);
}

}  // namespace

bool is_user_object(const void* address, size_t size) {
  const uintptr_t limit = uintptr_t(curproc()->p_as->a_userlimit);
  return is_aligned(address, sizeof(uint32_t)) && uintptr_t(address) < limit && size <= limit - uintptr_t(address);
}

void enter_lock_microstate() {
  if (has(curthread->t_proc_flag, LwpFlags::microstates)) new_mstate(curthread, Microstate::user_lock);
}

bool get_lwpchan(caddr_t type_address, uint16_t type, Pool pool, Channel* channel) {
  proc_t* p = curproc();
  if (p->p_lcp == nullptr) lwpchan_alloc_cache(p);
  lwpchan_hashbucket_t& bucket = p->p_lcp->lwpchan_cache[index_of(type_address, pool)];
  if (type != 0) return lwpchan_get_mapping(bucket, type_address, type, pool, channel);
  *channel = {{reinterpret_cast<caddr_t>(p), type_address}, pool, &bucket.lwpchan_lock};
  return true;
}

void lwpchan_delete_mapping(lwpchan_data* cache, caddr_t start, caddr_t end) {
  constexpr size_t FROM_TYPE_ON = sizeof(lwp_mutex_t) - offsetof(lwp_mutex_t, type);
  forget(cache, UserMutexState::unmapped,
         [=](caddr_t address) { return address + FROM_TYPE_ON > start && address < end; });
}

void lwpchan_destroy_cache() {
  proc_t* p = curproc();
  if (as* space = p->p_as; space->a_wpage != nullptr) {
    // The image is going, and a watch must not keep its mutexes from being marked.
    WriteGuard tree{space->a_lock};
    as_clearwatch(space);
  }
  forget(p->p_lcp, UserMutexState::owner_dead, [](caddr_t) { return true; });
  upimutex_cleanup();  // the LWP outlives an exec, but the addresses of its mutexes do not
  kmem_delete(std::exchange(p->p_lcp, nullptr));
}

void lwp_block(const Channel& channel) {
  kthread_t* t = curthread;
  sleepq_head_t& head = lwpsqhash(channel.id);
  begin_interruptible(t->t_lwp);
  thread_lock(t);
  t->t_flag |= ThreadFlags::wakeable;
  if (channel.pool == Pool::conditions) t->t_flag |= ThreadFlags::waits_on_user_cv;
  t->t_clfuncs->cl_sleep(t);

  disp_lock_enter_high(&head.sq_lock);
  t->t_lwpchan = channel.id;
  mark_asleep(t, channel.id.lc_wchan, &lwp_sobj_ops, &head.sq_lock);
  sleepq_insert(&head.sq_queue, t);
  thread_unlock_nopreempt(t);
}

Wakeup lwp_release(const Channel& channel) {
  sleepq_head_t& head = lwpsqhash(channel.id);
  DispLockGuard guard{head.sq_lock};
  kthread_t* t = first_waiter(head.sq_queue.sq_first, channel.id);
  if (t == nullptr) return {false, false};
  // The program has reused the memory of one kind of object for another.
  if (has(t->t_flag, ThreadFlags::waits_on_user_cv) != (channel.pool == Pool::conditions)) return {false, true};
  const bool others = first_waiter(t->t_link, channel.id) != nullptr;
  wake(t);
  return {true, others};
}

void lwp_release_all(const Channel& channel) {
  sleepq_head_t& head = lwpsqhash(channel.id);
  DispLockGuard guard{head.sq_lock};
  for (kthread_t& t : chain_removable<&kthread_t::t_link>(head.sq_queue.sq_first)) {
    if (t.t_lwpchan == channel.id) wake(&t);
  }
}

bool iswanted(const Channel& channel) {
  sleepq_head_t& head = lwpsqhash(channel.id);
  DispLockGuard guard{head.sq_lock};
  return first_waiter(head.sq_queue.sq_first, channel.id) != nullptr;
}

ChannelSleep::ChannelSleep() {
  prstop(StopReason::requested, 0);
  counted_ = schedctl_counts_blocks(curthread) && !schedctl_block(nullptr);
}

void ChannelSleep::sleep() {
  kthread_t* t = curthread;
  wake_if_interrupted(t);
  swtch();
  t->t_flag &= ~(ThreadFlags::wakeable | ThreadFlags::waits_on_user_cv);
  if (counted_) schedctl_unblock();
}

bool ChannelSleep::was_interrupted() {
  kthread_t* t = curthread;
  setallwatch();
  const bool interrupted = took_signal(t) || is_aborted(t);
  end_interruptible(t->t_lwp);
  return interrupted;
}

int wait_on(const Channel& channel, WatchOpening& opening) {
  opening.close();
  ChannelSleep sleep;
  lwp_block(channel);
  Unlocked unlocked{*channel.lock};
  sleep.sleep();
  const bool interrupted = sleep.was_interrupted();
  opening.open();
  return interrupted ? EINTR : 0;
}
