// What the handles of one device and one access callback have in common: the claim that lets one fault at them at a
// time, and the ownership of the device's context.
#include <kplt/cpu.h>

#include "internal.h"

namespace {

// A list's lock guards `next` and `refcnt`; a group's own lock guards the rest.
template <typename Self>
struct Group {
  Self* next;
  DevmapAccess* id;
  dev_t dev;
  int refcnt;
  kmutex_t lock;
  kcondvar_t cv;
};

}  // namespace

struct devmap_softlock : Group<devmap_softlock> {
  pgcnt_t softlocked;
};

struct devmap_ctx : Group<devmap_ctx> {
  bool oncpu;  // some process owns the context
  timeout_id_t timeout;
};

namespace {

constexpr int CONTEXT_FAILURE = 1;  // a kind of fault code that carries no error number

template <typename T>
class GroupList {
 public:
  constexpr explicit GroupList(kmutex_t& lock) : lock_{lock} {}

  T* hold(const devmap_handle_t* dhp) {
    MutexGuard guard{lock_};
    T* group = first_;
    while (group != nullptr && (group->dev != dhp->dh_dev || group->id != dhp->dh_callbackops.devmap_access)) {
      group = group->next;
    }
    if (group == nullptr) {
      group = kmem_new<T>();
      group->dev = dhp->dh_dev;
      group->id = dhp->dh_callbackops.devmap_access;
      group->next = std::exchange(first_, group);
    }
    group->refcnt++;
    return group;
  }

  // True for the last hold: the group is off the list, for the caller to free.
  bool release(T* group) {
    MutexGuard guard{lock_};
    return --group->refcnt == 0 && unlink_from_chain<&T::next>(first_, group);
  }

 private:
  kmutex_t& lock_;
  T* first_ = nullptr;
};

kmutex_t devmap_slock, devmapctx_lock;
constinit GroupList<devmap_softlock> devmap_slist{devmap_slock};
constinit GroupList<devmap_ctx> devmapctx_list{devmapctx_lock};

void devmap_ctxto(void* argument) {
  auto* context = static_cast<devmap_ctx*>(argument);
  MutexGuard guard{context->lock};
  context->oncpu = false;
  context->timeout = 0;
  cv_signal(&context->cv);
}

void free_context(devmap_ctx* context) {
  MutexGuard guard{context->lock};
  const timeout_id_t pending = context->timeout;
  guard.unlock();
  if (pending != 0) untimeout(pending);
  kmem_delete(context);
}

}  // namespace

void join_groups(devmap_handle_t* dhp) {
  if (dhp->dh_callbackops.devmap_access == nullptr) return;
  dhp->dh_softlock = devmap_slist.hold(dhp);
  dhp->dh_ctx = devmapctx_list.hold(dhp);
}

void leave_groups(devmap_handle_t* dhp) {
  if (dhp->dh_softlock != nullptr && devmap_slist.release(dhp->dh_softlock)) kmem_delete(dhp->dh_softlock);
  if (dhp->dh_ctx != nullptr && devmapctx_list.release(dhp->dh_ctx)) free_context(dhp->dh_ctx);
}

void claim_group(devmap_softlock* group, pgcnt_t npages) {
  MutexGuard guard{group->lock};
  while (group->softlocked != 0) cv_wait(&group->cv, &group->lock);
  group->softlocked = npages;
}

void unclaim_group(devmap_softlock* group, pgcnt_t npages) {
  MutexGuard guard{group->lock};
  group->softlocked -= min(npages, group->softlocked);
  if (group->softlocked == 0) cv_signal(&group->cv);
}

// On one processor the owner keeps the context for its time slice anyway.
int devmap_do_ctxmgt(devmap_cookie_t dhp, void*, offset_t offset, size_t len, fault_type type, seg_rw rw,
                     DevmapAccess* ctxmgt) {
  if (ctxmgt == nullptr) return CONTEXT_FAILURE;
  const auto switched = [&] { return ctxmgt(dhp, dhp->dh_pvtp, offset, len, type, rw) == 0; };
  devmap_ctx* context = dhp->dh_ctx;
  if (context == nullptr || dhp->dh_timeout_length <= 0 || ncpus == 1) return switched() ? 0 : CONTEXT_FAILURE;

  MutexGuard guard{context->lock};
  while (context->oncpu) cv_wait(&context->cv, &context->lock);
  context->oncpu = true;
  guard.unlock();
  const bool owns = switched();
  if (owns && dhp->dh_timeout_length > 0) {
    guard.lock();
    context->timeout = timeout(devmap_ctxto, context, dhp->dh_timeout_length);
  } else {
    devmap_ctxto(context);
  }
  return owns ? 0 : CONTEXT_FAILURE;
}

void devmap_set_ctx_timeout(devmap_cookie_t dhp, clock_t ticks) { dhp->dh_timeout_length = ticks; }
