// Waiting for pages that are held for I/O, and the callbacks by which their holders are asked to let go.
//
// No wake-up is lost: whoever releases pages needs a_lock as reader, and the waiter gives that up only once it holds
// a_contents and has raised the flag.
#include <kplt/segkmem.h>
#include <os/ranges.h>

#include "internal.h"

struct as_callback {
  as_callback* ascb_next;
  AsEvents ascb_events;
  callback_func_t ascb_func;
  void* ascb_arg;  // also the key for deletion
  caddr_t ascb_saddr;
  size_t ascb_len;
};

namespace {

auto callbacks_of(as* space) { return chain<&as_callback::ascb_next>(space->a_callbacks); }

// Ranges that only touch count too.
bool concerns(const as_callback& callback, AsEvents events, caddr_t addr, size_t size) {
  const uint64_t start = uintptr_t(addr);
  const uint64_t watched = uintptr_t(callback.ascb_saddr);
  return has(callback.ascb_events, events) && start + size >= watched && start <= watched + callback.ascb_len;
}

as_callback* as_find_callback(as* space, AsEvents events, caddr_t addr, size_t size) {
  for (as_callback& callback : callbacks_of(space)) {
    if (has(callback.ascb_events, AsEvents::running)) continue;
    if (size == 0 || concerns(callback, events, addr, size)) return &callback;
  }
  return nullptr;
}

void discard(as* space, as_callback* callback) {
  unlink_from_chain<&as_callback::ascb_next>(space->a_callbacks, callback);
  kmem_delete(callback);
}

// Returns when the registrant has deleted the callback. Holds a_contents on entry and on return.
void as_execute_callback(as* space, as_callback* callback, AsEvents events) {
  callback->ascb_events |= AsEvents::running;
  {
    Unlocked unlocked{space->a_contents};
    callback->ascb_func(space, callback->ascb_arg, events);
  }
  while (has(callback->ascb_events, events)) cv_wait(&space->a_cv, &space->a_contents);
  discard(space, callback);
}

void end_unmap_wait(as* space) {
  if (!has(space->a_flags, AsFlags::unmap_wait)) return;
  space->a_flags &= ~AsFlags::unmap_wait;
  cv_broadcast(&space->a_cv);
}

}  // namespace

int as_add_callback(as* space, callback_func_t func, void* arg, AsEvents events, caddr_t addr, size_t size,
                    AllocFlags alloc_flags) {
  events &= AsEvents::all;
  if (func == nullptr || !any(events)) return EINVAL;
  if (space == &kas) return ENOMEM;
  if (size == AS_WHOLE_SPACE) {
    if (addr != nullptr) return EINVAL;
  } else {
    const PageRange range{addr, size};
    if (range.wraps) return ENOMEM;
    addr = range.base;
    size = range.len;
  }

  auto* callback = kmem_new<as_callback>(alloc_flags);
  if (callback == nullptr) return EAGAIN;
  MutexGuard contents{space->a_contents};
  *callback = {space->a_callbacks, events, func, arg, addr, size};
  space->a_callbacks = callback;
  end_unmap_wait(space);  // this may be the callback that a waiter did not find
  return 0;
}

CallbackDeletion as_delete_callback(as* space, void* arg) {
  MutexGuard contents{space->a_contents};
  for (as_callback& callback : callbacks_of(space)) {
    if (callback.ascb_arg != arg) continue;
    if (!has(callback.ascb_events, AsEvents::running)) {
      discard(space, &callback);
      return CallbackDeletion::deleted;
    }
    callback.ascb_events = AsEvents::running;
    cv_broadcast(&space->a_cv);
    return CallbackDeletion::deferred;
  }
  return CallbackDeletion::not_found;
}

bool as_do_callbacks(as* space, AsEvents events, caddr_t addr, size_t size) {
  as_callback* callback = as_find_callback(space, events, addr, size);
  if (callback != nullptr) as_execute_callback(space, callback, events);
  return callback != nullptr;
}

void as_await_release(as* space, RwGuard& tree, const seg* sp, AsEvents event) {
  MutexGuard contents{space->a_contents};
  if (as_callback* callback = as_find_callback(space, event, sp->s_base, sp->s_size)) {
    tree.unlock();
    as_execute_callback(space, callback, event);
    return;
  }
  space->a_flags |= AsFlags::unmap_wait;
  tree.unlock();
  // Not a loop on the flag: by the time this thread runs, another may have raised it again for pages of its own.
  cv_wait(&space->a_cv, &space->a_contents);
}

void as_wake_unmapper(as* space) {
  if (!has(read_once(space->a_flags), AsFlags::unmap_wait)) return;
  MutexGuard contents{space->a_contents};
  end_unmap_wait(space);
}
