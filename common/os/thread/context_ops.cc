// Context operations: state outside the thread record that has to follow a thread.
//
// A list has no lock. The context switch walks it, so its own thread changes it with preemption off; anyone else only
// while the thread is stopped.

#include <os/guards.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>
#include <os/thread/lifecycle.h>

namespace {

auto operations_of(kthread_t* t) { return chain<&ctxop::next>(t->t_ctx); }

// The state is given up in the same breath as it stops being saved, so that no other thread can inherit it.
void retire(kthread_t* t, ctxop* op, bool isexec) {
  {
    NoPreempt pinned;
    unlink_from_chain<&ctxop::next>(t->t_ctx, op);
    if (op->free_op != nullptr) op->free_op(op->arg, isexec);
  }
  kmem_delete(op);
}

}  // namespace

void installctx(kthread_t* t, void* arg, void (*save)(void*), void (*restore)(void*),
                void (*fork)(kthread_t*, kthread_t*), void (*lwp_create)(kthread_t*, kthread_t*),
                void (*free)(void*, bool)) {
  auto* op = kmem_new<ctxop>();
  *op = {save, restore, fork, lwp_create, free, arg, t->t_ctx};
  NoPreempt pinned;
  t->t_ctx = op;
}

bool removectx(kthread_t* t, void* arg, void (*save)(void*), void (*restore)(void*),
               void (*fork)(kthread_t*, kthread_t*), void (*lwp_create)(kthread_t*, kthread_t*),
               void (*free)(void*, bool)) {
  for (ctxop& op : operations_of(t)) {
    if (op.arg == arg && op.save_op == save && op.restore_op == restore && op.fork_op == fork &&
        op.lwp_create_op == lwp_create && op.free_op == free) {
      retire(t, &op, false);
      return true;
    }
  }
  return false;
}

void freectx(kthread_t* t, bool isexec) {
  while (t->t_ctx != nullptr) retire(t, t->t_ctx, isexec);
}

void savectx(kthread_t* t) {
  for (const ctxop& op : operations_of(t)) {
    if (op.save_op != nullptr) op.save_op(op.arg);
  }
}

void restorectx(kthread_t* t) {
  for (const ctxop& op : operations_of(t)) {
    if (op.restore_op != nullptr) op.restore_op(op.arg);
  }
}

void forkctx(kthread_t* t, kthread_t* child) {
  for (const ctxop& op : operations_of(t)) {
    if (op.fork_op != nullptr) op.fork_op(t, child);
  }
}

void lwp_createctx(kthread_t* t, kthread_t* child) {
  for (const ctxop& op : operations_of(t)) {
    if (op.lwp_create_op != nullptr) op.lwp_create_op(t, child);
  }
}
