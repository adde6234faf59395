// Events of keyboards, mice and their kin: a queue that keeps them in order of time, and a store of the latest value of
// each. Neither takes a lock.
#pragma once

#include <os/types.h>

// What an event does to the id that it is paired with.
enum class PairType : uint8_t {
  none = 0,
  same = 1,      // the pair takes the same value
  delta = 2,     // the pair is the change of this value
  absolute = 3,  // the pair is the sum of these values
};

struct firm_event {
  uint16_t id;  // the class of device above the offset within that class
  PairType pair_type;
  uint8_t pair;  // an offset in the same class
  int value;
  timeval time;
};
using Firm_event = firm_event;
static_assert(sizeof(Firm_event) == 16 && offsetof(Firm_event, value) == 4 && offsetof(Firm_event, time) == 8);

struct vuid_q_node {
  vuid_q_node* next;
  vuid_q_node* prev;
  Firm_event firm_event;
};
using Vuid_q_node = vuid_q_node;

struct vuid_queue {
  Vuid_q_node* top;  // the oldest
  Vuid_q_node* bottom;
  Vuid_q_node* free;
  int num;  // nodes in use
  int size;
};
using Vuid_queue = vuid_queue;

enum class Vuid_q_code : int { VUID_Q_OK = 0, VUID_Q_OVERFLOW = 1, VUID_Q_EMPTY = 2 };
using enum Vuid_q_code;

struct vuid_seg;
using Vuid_state = vuid_seg*;  // null when empty

extern "C" {

// The buffer stays the caller's, and holds the nodes.
void vq_initialize(Vuid_queue* queue, void* buffer, size_t bytes);
Vuid_q_code vq_put(Vuid_queue* queue, const Firm_event* event);  // after those that are no later
Vuid_q_code vq_putback(Vuid_queue* queue, const Firm_event* event);
Vuid_q_code vq_get(Vuid_queue* queue, Firm_event* event);  // which may be null
Vuid_q_code vq_peek(const Vuid_queue* queue, Firm_event* event);
void vq_delete_node(Vuid_queue* queue, Vuid_q_node* node);
bool vq_is_valuator(const Vuid_q_node* node);
// Merges runs of one id's values, and returns the number of nodes freed. A positive `factor` limits a run to that many
// average gaps between events.
int vq_compress(Vuid_queue* queue, int factor);

// Arithmetic on events' times. A result that does not fit is the nearest that does.
timeval usec_to_tv(int64_t usec);
bool tv_equal(timeval a, timeval b);
timeval tv_subt(timeval a, timeval b);         // zero if b is the later
timeval tv_divide(timeval time, int divisor);  // 0 counts as 1
timeval tv_mult(timeval time, int factor);

// In an interrupt these do not sleep: an event that needs memory when there is none is lost, and a copy is empty.
void vuid_set_value(Vuid_state* state, const Firm_event* event);
int vuid_get_value(Vuid_state state, uint16_t id);
Vuid_state vuid_copy_state(Vuid_state state);
void vuid_destroy_state(Vuid_state state);

}  // extern "C"

// Values and their sums wrap.
constexpr int vuid_wrapping_sum(int a, int b) { return int(uint32_t(a) + uint32_t(b)); }
