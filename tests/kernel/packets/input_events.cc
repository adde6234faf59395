// The queue of input events and the store of their values.
#include <streams/vuid.h>
#include <tests/check.h>

#include <initializer_list>

namespace {

// Checks the event queue, whose nodes come from a pool that the caller supplies, and the store of
// the latest value for each id. The queue tests put events in, compress them in one case, and let
// check_values drain the queue and require it empty. The store test applies its events to a single
// state, so expected values build on earlier steps.
constexpr uint16_t X = 0x7f01, Y = 0x7f02, BUTTON = 0x7f03;

// The pair type tells what the paired value is, not the event's own. With absolute the event
// carries a change, so compression adds such values up; with delta it carries a position, and the
// latest wins.
Firm_event motion(uint16_t id, int value, int time) { return {id, PairType::absolute, 0, value, {time, 0}}; }
Firm_event position(uint16_t id, int value, int time) { return {id, PairType::delta, 0, value, {time, 0}}; }
Firm_event press(int time) { return {BUTTON, PairType::none, 0, 1, {time, 0}}; }

void check_values(Vuid_queue* queue, std::initializer_list<int> values, const char* row) {
  Firm_event event;
  for (int value : values) CHECK(vq_get(queue, &event) == VUID_Q_OK && event.value == value, row);
  CHECK(vq_get(queue, &event) == VUID_Q_EMPTY && queue->num == 0 && queue->bottom == nullptr, row);
}

}  // namespace

TEST("events come out in order of time, equals in order of arrival, from a pool of whole nodes") {
  Vuid_q_node pool[6];
  Vuid_queue queue;
  // One byte short of six nodes leaves five whole ones: four events and the one put back fill
  // them.
  vq_initialize(&queue, pool, sizeof pool - 1);
  for (const Firm_event& event : {motion(X, 30, 3), motion(X, 10, 1), motion(X, 20, 2), motion(X, 21, 2)}) {
    CHECK_EQ(vq_put(&queue, &event), VUID_Q_OK);
  }
  const Firm_event late = motion(X, 90, 9);
  CHECK(vq_putback(&queue, &late) == VUID_Q_OK && vq_put(&queue, &late) == VUID_Q_OVERFLOW);
  check_values(&queue, {90, 10, 20, 21, 30}, "");
}

TEST("compression merges runs of one id, and stops at a press, another report or a long gap") {
  // In "one report" the X events share a time and merge across Y; in "two reports" their times
  // differ, and Y keeps them apart.
  const struct {
    const char* name;
    int factor;
    std::initializer_list<Firm_event> events;
    std::initializer_list<int> left;
  } rows[] = {
      {"sums", 0, {motion(X, 1, 1), motion(X, 2, 2), motion(X, 3, 3), motion(X, 4, 4), motion(X, 5, 5)}, {15}},
      {"latest", 0, {position(X, 7, 1), position(X, 9, 2)}, {9}},
      {"press", 0, {motion(X, 2, 1), press(2), motion(X, 3, 3), motion(X, 4, 4)}, {2, 1, 7}},
      {"one report", 0, {motion(X, 2, 1), motion(Y, 5, 1), motion(X, 3, 1)}, {5, 5}},
      {"two reports", 0, {motion(X, 2, 1), motion(Y, 5, 1), motion(X, 3, 2)}, {2, 5, 3}},
      {"gap", 1, {motion(X, 2, 1), motion(X, 3, 2), motion(X, 4, 4000)}, {5, 4}},
  };
  for (const auto& row : rows) {
    Vuid_q_node pool[5];
    Vuid_queue queue;
    vq_initialize(&queue, pool, sizeof pool);
    for (const Firm_event& event : row.events) vq_put(&queue, &event);
    CHECK_EQ(vq_compress(&queue, row.factor), row.events.size() - row.left.size(), row.name);
    check_values(&queue, row.left, row.name);
  }
}

TEST("the store keeps bits, integers and their pairs, and a copy is its own") {
  // The paired value, at id 0x0102, starts at 1, is left alone by none, becomes 0 - 5 = -5 with
  // delta, and with absolute gains 8 to reach 3.
  const struct {
    Firm_event event;
    int own, pair;
  } steps[] = {
      {{0x0101, PairType::same, 2, 1}, 1, 1},     {{0x0101, PairType::none, 2, 5}, 5, 1},
      {{0x0101, PairType::delta, 2, 0}, 0, -5},   {{0x0101, PairType::absolute, 2, 8}, 8, 3},
      {{0x02ff, PairType::absolute, 2, 1}, 1, 0},  // a bit has no pair of these kinds
  };
  Vuid_state state = nullptr;
  for (const auto& [event, own, pair] : steps) {
    vuid_set_value(&state, &event);
    CHECK_EQ(vuid_get_value(state, event.id), own);
    CHECK_EQ(vuid_get_value(state, (event.id & 0xff00) | event.pair), pair);
  }
  Vuid_state copy = vuid_copy_state(state);
  vuid_destroy_state(state);
  CHECK(vuid_get_value(copy, 0x0102) == 3 && vuid_get_value(copy, 0x02ff) == 1 && vuid_get_value(copy, 0x0901) == 0);
  vuid_destroy_state(copy);
}
