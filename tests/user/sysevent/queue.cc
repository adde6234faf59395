// The queue of system events, with this program as the daemon. The queue holds four.
#include "support.h"

using enum ModEventCommand;

namespace {

constexpr int QUEUE_SIZE = 4;
constexpr int NO_MEMORY = 1, BUSY = 2, NO_TRANSPORT = 3;  // as drivers are told

alignas(8) char event[DOOR_BUFFER_SIZE];
// A view of the buffer's first bytes, so it changes with each event that is read.
auto& header = reinterpret_cast<sysevent_hdr_t&>(event);

// Waits for the next event to be delivered, and reads it. The kernel keeps it only once the door has answered.
DoorCall receive() {
  DoorCall call{};
  CHECK(eventually([&] { return door(DoorProbe::next_call, &call) == 0; }));
  CHECK(eventually([&] { return events(get_data, &call.id, call.size, event) == 0; }));
  // The event is not freed here. Until the caller passes the id to free_data, the kernel keeps it
  // and would deliver it again to a new daemon.
  return call;
}

void expect_numbers(int first, int last) {
  for (int number = first; number <= last; number++) {
    const DoorCall call = receive();
    CHECK_EQ(door(DoorProbe::number_in, event), number);
    CHECK_EQ(events(free_data, &call.id), 0);
  }
}

}  // namespace

TEST("early events wait without limit, and arrive in order with their attributes") {
  // Ten is more than QUEUE_SIZE: the limit does not apply before there is a daemon.
  for (int number = 1; number <= 10; number++) REQUIRE_EQ(door(DoorProbe::post, number), 0);
  REQUIRE_EQ(events(set_door_name, "/door"), 0);
  events(flush);

  // The devices found at boot come first.
  DoorCall call = receive();
  // The class name follows the header directly. Events of other classes are freed unread until the
  // first for "disk", which is number 1, as 2 to 10 are expected below.
  for (; strcmp(event + sizeof header, "disk") != 0; call = receive()) events(free_data, &call.id);
  CHECK_TEXT(event + header.se_subclass_off, "added");
  CHECK_TEXT(event + header.se_pub_off, "test:kern:rootnex");
  CHECK_EQ(header.se_attr_off, 0, "no kernel address");
  // A buffer one byte short is refused, and the event remains to be freed.
  CHECK_EQ(events(get_data, &call.id, call.size - 1, event), -EFAULT);
  CHECK_EQ(events(free_data, &call.id), 0);
  CHECK_EQ(events(free_data, &call.id), -ENOENT);
  expect_numbers(2, 10);
}

TEST("a new daemon gets again what the old one had not freed") {
  for (int number = 1; number <= 3; number++) door(DoorProbe::post, number);
  expect_numbers(1, 1);
  // Numbers 2 and 3 are read but not freed, so both come again through the new door.
  receive();
  receive();
  events(set_door_name, "/another");
  events(flush);
  expect_numbers(2, 3);

  // A delivery that fails once with any of these is tried again. The error doubles as the event's
  // number.
  for (const int error : {EBADF, EINTR, EAGAIN}) {
    door(DoorProbe::fail_once, error);
    door(DoorProbe::post, error);
    expect_numbers(error, error);
  }
  CHECK_EQ(door(DoorProbe::handles), 1);
}

TEST("a full queue refuses or blocks, and fails once delivery has") {
  // With the daemon answering EAGAIN nothing leaves the queue, so the fifth event finds it full.
  door(DoorProbe::answer_with, EAGAIN);
  for (int number = 1; number <= QUEUE_SIZE; number++) CHECK_EQ(door(DoorProbe::post, number), 0);
  CHECK_EQ(door(DoorProbe::post), BUSY);
  // The child's exit status is the result of its post, so 0 means that it waited and then got in.
  const pid_t patient = spawn([] { exit(door(DoorProbe::post_waiting, QUEUE_SIZE + 1)); });
  sleep_ms(100);
  door(DoorProbe::answer_with, 0);
  events(flush);
  expect_numbers(1, QUEUE_SIZE + 1);
  CHECK_EQ(wait_for(patient), 0);

  // Here delivery fails for good. A post that waits must then return an error and not hang, while
  // the four already queued are kept for the next door.
  events(set_door_name, "/nowhere");
  for (int number = 1; number <= QUEUE_SIZE; number++) CHECK_EQ(door(DoorProbe::post, number), 0);
  CHECK_EQ(door(DoorProbe::post_waiting), NO_TRANSPORT);
  events(set_door_name, "/door");
  events(flush);
  expect_numbers(1, QUEUE_SIZE);
}

TEST("a queue with room for one wakes those who wait for it") {
  door(DoorProbe::queue_size, 1);
  // The producer is a process of its own because, with room for one, each further post waits until
  // this side frees the event before it.
  const pid_t producer = spawn([] {
    for (int number = 1; number <= 20; number++) CHECK_EQ(door(DoorProbe::post_waiting, number), 0);
  });
  expect_numbers(1, 20);
  CHECK_EQ(wait_for(producer), 0);
  // The size is put back because it outlasts the test.
  door(DoorProbe::queue_size, QUEUE_SIZE);
}

TEST("names too long for an event's offsets are refused") {
  CHECK_EQ(door(DoorProbe::post_long_class, UINT16_MAX), NO_MEMORY);
}

TEST("a program's event must be the size that it claims") {
  const struct {
    size_t size;
    int32_t payload;
    int result;
  } rows[] = {
      {SYSEVENT_MIN_SIZE - 1, -9, -EINVAL}, {96, 4096, -EINVAL}, {96, -96, -EINVAL},
      {UINT32_MAX, -81, -EINVAL},           {96, 16, 0},
  };
  sysevent_id_t id;
  for (const auto& row : rows) {
    // The attribute offset is made to look like an address, and must come back as 0.
    header = {.se_payload_sz = row.payload, .se_attr_off = 0xf0000000};
    CHECK_EQ(events(post, event, row.size, &id), row.result);
  }
  CHECK(receive().id == id);
  CHECK_EQ(header.se_attr_off, 0);
  as_user(100, [&] { CHECK_EQ(events(free_data, &id), -EPERM); });
}
