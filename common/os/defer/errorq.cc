// Error queues.
//
// Producers take no lock that can block: `eq_free` and `eq_pend` are stacks that change in single atomic steps.
// `eq_lock` lets one drain run at a time. A drain keeps the reports that it has taken reachable from the queue at every
// instant, from `eq_ptail` and then from `eq_phead`, so that a panic can finish its work. `errorq_lock` guards the list
// of queues.
#include <devices/devinfo.h>
#include <devices/interrupt.h>
#include <kplt/atomic.h>
#include <kplt/kstat.h>
#include <modules/modctl.h>
#include <os/defer/errorq.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/log/cmn_err.h>
#include <os/mem/kmem.h>
#include <os/ranges.h>

struct errorq_elem {
  errorq_elem* eqe_next;  // in a batch: the next newer
  errorq_elem* eqe_prev;  // on a stack: the one below
  char* eqe_data;
};
using errorq_elem_t = errorq_elem;

struct errorq_kstat_t {
  kstat_named_t dispatched{"dispatched"};
  kstat_named_t dropped{"dropped"};
  kstat_named_t logged{"logged"};
};

struct errorq {
  char eq_name[32];
  errorq_kstat_t eq_kstat;
  kstat_t* eq_ksp;
  errorq_func_t eq_func;
  void* eq_private;
  char* eq_data;
  size_t eq_qlen;
  size_t eq_size;
  uint32_t eq_ipl;
  ErrorqFlags eq_flags;
  ddi_softintr_t eq_id;  // null until soft interrupts can be had
  kmutex_t eq_lock;
  errorq_elem_t* eq_elems;
  errorq_elem_t* eq_phead;  // the oldest report of the batch being drained
  errorq_elem_t* eq_ptail;  // the newest of one that is still being turned round
  errorq_elem_t* eq_pend;
  errorq_elem_t* eq_free;
  errorq* eq_next;
};

uint64_t errorq_lost;

namespace {

errorq_t* errorq_list;
kmutex_t errorq_lock;

void push(errorq_elem_t*& stack, errorq_elem_t* elem) {
  atomically(&stack, [&] {
    elem->eqe_prev = stack;
    membar_producer();
    return stack = elem;
  });
}

// One step: a compare-and-swap could not tell that the top had been taken and put back in between.
errorq_elem_t* pop(errorq_elem_t*& stack) {
  return atomically(&stack, [&] { return stack != nullptr ? std::exchange(stack, stack->eqe_prev) : nullptr; });
}

void detach_pending(errorq_t* eqp) {
  atomically(&eqp->eq_pend, [&] {
    eqp->eq_ptail = eqp->eq_pend;
    membar_producer();
    return eqp->eq_pend = nullptr;
  });
}

// Makes a batch, oldest first, of the stack at eq_ptail.
void turn_round(errorq_t* eqp) {
  errorq_elem_t* oldest = nullptr;
  for (errorq_elem_t& elem : chain<&errorq_elem_t::eqe_prev>(eqp->eq_ptail))
    elem.eqe_next = std::exchange(oldest, &elem);
  membar_producer();
  eqp->eq_phead = oldest;
  membar_producer();
  eqp->eq_ptail = nullptr;
}

void deliver_batch(errorq_t* eqp) {
  while (errorq_elem_t* elem = eqp->eq_phead) {
    eqp->eq_func(eqp->eq_private, elem->eqe_data);
    eqp->eq_kstat.logged.value.ui64++;
    eqp->eq_phead = elem->eqe_next;
    membar_producer();
    elem->eqe_next = nullptr;
    push(eqp->eq_free, elem);
  }
}

bool is_pending(const errorq_t* eqp, const errorq_elem_t* wanted) {
  for (const errorq_elem_t& elem : chain<&errorq_elem_t::eqe_prev>(eqp->eq_pend)) {
    if (&elem == wanted) return true;
  }
  return false;
}

void finish_interrupted_drain(errorq_t* eqp) {
  if (is_pending(eqp, eqp->eq_ptail)) eqp->eq_ptail = nullptr;
  if (eqp->eq_phead == nullptr) turn_round(eqp);
  deliver_batch(eqp);
}

uint_t errorq_intr(caddr_t arg) {
  errorq_drain(reinterpret_cast<errorq_t*>(arg));
  return INTERRUPT_CLAIMED;
}

bool add_softint(errorq_t* eqp) {
  auto cookie = static_cast<ddi_iblock_cookie_t>(eqp->eq_ipl);
  return ddi_add_softintr(ddi_root_node(), SoftPreference::by_cookie, &eqp->eq_id, &cookie, nullptr, errorq_intr,
                          reinterpret_cast<caddr_t>(eqp)) == DEV_OK;
}

void remove_softint(errorq_t* eqp) {
  if (eqp->eq_id != nullptr) ddi_remove_softintr(std::exchange(eqp->eq_id, nullptr));
}

// Warns when it fails.
bool register_with_system(errorq_t* eqp) {
  if (modrootloaded && !add_softint(eqp)) {
    cmn_err(Severity::warning, "errorq_create: failed to register IPL %u softint for queue %s", eqp->eq_ipl,
            eqp->eq_name);
    return false;
  }
  eqp->eq_ksp = kstat_publish("kplt", 0, eqp->eq_name, "errorq", &eqp->eq_kstat);
  if (eqp->eq_ksp == nullptr) {
    cmn_err(Severity::warning, "errorq_create: failed to create kstat for queue %s", eqp->eq_name);
    remove_softint(eqp);
    return false;
  }
  eqp->eq_ksp->ks_private = eqp;
  return true;
}

}  // namespace

errorq_t* errorq_create(const char* name, errorq_func_t func, void* arg, size_t qlen, size_t size, uint32_t ipl,
                        ErrorqFlags flags) {
  VERIFY(size != 0 && qlen <= SIZE_MAX / size);
  auto* eqp = kmem_new<errorq_t>();
  copy_string(eqp->eq_name, name, sizeof eqp->eq_name);
  eqp->eq_kstat = {};
  eqp->eq_func = func;
  eqp->eq_private = arg;
  eqp->eq_qlen = qlen;
  eqp->eq_size = size;
  eqp->eq_ipl = ipl;
  eqp->eq_flags = flags | ErrorqFlags::active;
  if (!register_with_system(eqp)) {
    kmem_delete(eqp);
    return nullptr;
  }

  eqp->eq_data = kmem_new_array<char>(qlen * size);
  eqp->eq_elems = kmem_new_array<errorq_elem_t>(qlen);
  for (size_t i = qlen; i-- > 0;) {
    eqp->eq_elems[i].eqe_data = eqp->eq_data + i * size;
    push(eqp->eq_free, &eqp->eq_elems[i]);
  }

  MutexGuard guard{errorq_lock};
  eqp->eq_next = std::exchange(errorq_list, eqp);
  return eqp;
}

void errorq_destroy(errorq_t* eqp) {
  eqp->eq_flags &= ~ErrorqFlags::active;
  {
    MutexGuard guard{errorq_lock};
    unlink_from_chain<&errorq::eq_next>(errorq_list, eqp);
  }
  remove_softint(eqp);  // waits for a drain in progress
  errorq_drain(eqp);
  mutex_destroy(&eqp->eq_lock);
  kstat_delete(eqp->eq_ksp);
  kmem_delete_array(eqp->eq_elems, eqp->eq_qlen);
  kmem_delete_array(eqp->eq_data, eqp->eq_qlen * eqp->eq_size);
  kmem_delete(eqp);
}

void errorq_dispatch(errorq_t* eqp, const void* data, size_t len, ErrorqDelivery delivery) {
  if (eqp == nullptr || !has(eqp->eq_flags, ErrorqFlags::active)) return atomic_add_64(&errorq_lost, 1);
  errorq_elem_t* elem = pop(eqp->eq_free);
  if (elem == nullptr) return atomic_add_64(&eqp->eq_kstat.dropped.value.ui64, 1);

  len = min(len, eqp->eq_size);
  bcopy(data, elem->eqe_data, len);
  bzero(elem->eqe_data + len, eqp->eq_size - len);
  push(eqp->eq_pend, elem);
  atomic_add_64(&eqp->eq_kstat.dispatched.value.ui64, 1);
  if (delivery == ErrorqDelivery::async && eqp->eq_id != nullptr) ddi_trigger_softintr(eqp->eq_id);
}

void errorq_drain(errorq_t* eqp) {
  MutexGuard guard{eqp->eq_lock};
  detach_pending(eqp);
  turn_round(eqp);
  deliver_batch(eqp);
}

void errorq_init() {
  MutexGuard guard{errorq_lock};
  for (errorq_t& queue : chain<&errorq::eq_next>(errorq_list)) {
    if (queue.eq_id != nullptr) continue;
    if (!add_softint(&queue)) {
      panic("errorq_init: failed to register IPL %u softint for queue %s", queue.eq_ipl, queue.eq_name);
    }
    errorq_drain(&queue);
  }
}

void errorq_panic() {
  for (errorq_t& queue : chain<&errorq::eq_next>(errorq_list)) {
    if (!has(queue.eq_flags, ErrorqFlags::vital)) continue;
    finish_interrupted_drain(&queue);
    errorq_drain(&queue);
  }
}
