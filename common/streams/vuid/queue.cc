// The queue of input events, in a fixed pool of nodes.
#include <streams/vuid.h>

#include <span>

namespace {

constexpr timeval FOR_EVER{INT32_MAX, MICROSEC - 1};

int64_t microseconds(timeval time) { return int64_t{time.tv_sec} * MICROSEC + time.tv_usec; }
timeval time_of(const Vuid_q_node* node) { return node->firm_event.time; }

bool is_later(const timeval& a, const timeval& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
}

Vuid_q_node* vq_alloc_node(Vuid_queue* queue) {
  Vuid_q_node* node = queue->free;
  if (node == nullptr) return nullptr;
  queue->free = node->next;
  queue->num++;
  return node;
}

void vq_free_node(Vuid_queue* queue, Vuid_q_node* node) {
  node->prev = nullptr;
  node->next = std::exchange(queue->free, node);
  queue->num--;
}

// After no node is at the top.
Vuid_q_code insert_after(Vuid_queue* queue, Vuid_q_node* before, const Firm_event* event) {
  Vuid_q_node* node = vq_alloc_node(queue);
  if (node == nullptr) return VUID_Q_OVERFLOW;
  Vuid_q_node*& forward = before != nullptr ? before->next : queue->top;
  *node = {forward, before, *event};
  (node->next != nullptr ? node->next->prev : queue->bottom) = node;
  forward = node;
  return VUID_Q_OK;
}

// Other ids' events are stepped over only within a report: those that bear the same time.
void absorb_run(Vuid_queue* queue, Vuid_q_node* base, timeval longest) {
  Firm_event& merged = base->firm_event;
  for (Vuid_q_node* node = base->next; node != nullptr && vq_is_valuator(node);) {
    if (node->prev != base && !tv_equal(time_of(node), time_of(node->prev))) return;
    if (is_later(tv_subt(time_of(node), time_of(base)), longest)) return;
    Vuid_q_node* candidate = std::exchange(node, node->next);
    if (candidate->firm_event.id != merged.id) continue;
    const int value = candidate->firm_event.value;
    merged.value = merged.pair_type == PairType::absolute ? vuid_wrapping_sum(merged.value, value) : value;
    vq_delete_node(queue, candidate);
  }
}

}  // namespace

timeval usec_to_tv(int64_t usec) {
  usec = clamp(usec, -microseconds(FOR_EVER), microseconds(FOR_EVER));
  return {time_t(usec / MICROSEC), int32_t(usec % MICROSEC)};
}

bool tv_equal(timeval a, timeval b) { return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec; }
timeval tv_subt(timeval a, timeval b) { return usec_to_tv(max(microseconds(a) - microseconds(b), 0)); }
timeval tv_divide(timeval time, int divisor) { return divisor != 0 ? usec_to_tv(microseconds(time) / divisor) : time; }

timeval tv_mult(timeval time, int factor) {
  int64_t product;
  if (!__builtin_mul_overflow(microseconds(time), factor, &product)) return usec_to_tv(product);
  return usec_to_tv((microseconds(time) < 0) == (factor < 0) ? INT64_MAX : INT64_MIN);
}

void vq_initialize(Vuid_queue* queue, void* buffer, size_t bytes) {
  const std::span nodes{static_cast<Vuid_q_node*>(buffer), bytes / sizeof(Vuid_q_node)};
  *queue = {.num = int(nodes.size()), .size = int(nodes.size())};
  for (Vuid_q_node& node : nodes) vq_free_node(queue, &node);
}

Vuid_q_code vq_put(Vuid_queue* queue, const Firm_event* event) {
  Vuid_q_node* before = queue->bottom;
  while (before != nullptr && is_later(before->firm_event.time, event->time)) before = before->prev;
  return insert_after(queue, before, event);
}

Vuid_q_code vq_putback(Vuid_queue* queue, const Firm_event* event) { return insert_after(queue, nullptr, event); }

Vuid_q_code vq_peek(const Vuid_queue* queue, Firm_event* event) {
  if (queue->top == nullptr) return VUID_Q_EMPTY;
  if (event != nullptr) *event = queue->top->firm_event;
  return VUID_Q_OK;
}

Vuid_q_code vq_get(Vuid_queue* queue, Firm_event* event) {
  const Vuid_q_code result = vq_peek(queue, event);
  if (result == VUID_Q_OK) vq_delete_node(queue, queue->top);
  return result;
}

void vq_delete_node(Vuid_queue* queue, Vuid_q_node* node) {
  (node->prev != nullptr ? node->prev->next : queue->top) = node->next;
  (node->next != nullptr ? node->next->prev : queue->bottom) = node->prev;
  vq_free_node(queue, node);
}

bool vq_is_valuator(const Vuid_q_node* node) {
  const Firm_event& event = node->firm_event;
  return event.value == 0 || event.pair_type == PairType::delta || event.pair_type == PairType::absolute;
}

int vq_compress(Vuid_queue* queue, int factor) {
  const int before = queue->num;
  if (before == 0) return 0;
  const timeval average_gap = tv_divide(tv_subt(time_of(queue->bottom), time_of(queue->top)), before);
  const timeval longest = factor > 0 ? tv_mult(average_gap, factor) : FOR_EVER;
  for (Vuid_q_node* base = queue->top; base != nullptr; base = base->next) {
    if (vq_is_valuator(base)) absorb_run(queue, base, longest);
  }
  return before - queue->num;
}
