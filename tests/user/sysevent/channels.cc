// The registry of event channels.
#include "support.h"

namespace {

using Op = ChannelOperation;

se_pubsub_t request;
alignas(8) char data[1024];

// Each call overwrites the request, and the kernel's answers, such as ps_id and ps_buflen, are
// read from it afterwards. The data buffer is left alone: callers fill it first and pass the
// length in use.
int ask(ChannelOperation operation, uint32_t id = 0, size_t size = 0, uint32_t type = CHANNEL_SUBSCRIBER) {
  request = {size, sizeof "channel", id, operation, type};
  return events(ModEventCommand::register_event, "channel", data, &request);
}

// The slot that the class "disk" hashes to.
constexpr uint32_t DISK_SLOT = 11;

// The marks of the only subclass, by subscriber id. Its byte array follows its name, padded to eight bytes, and the
// pair's count of elements is eight bytes before the name.
struct Marks {
  int32_t count;
  // Points into the data buffer, so the marks hold only until that is next written.
  const uint8_t* of;
  int total() const {
    int marked = 0;
    for (int id = 0; id < count; id++) marked += of[id];
    return marked;
  }
};

Marks marks_of_added() {
  memset(data, 0, sizeof data);
  CHECK_EQ(ask(Op::query, DISK_SLOT, sizeof data), 0);
  // Searches byte by byte with no bound, so the name has to be there. "added" and its null take
  // six bytes, padded to eight: a name at offset 40 would have its count at 32 and its marks from
  // 48.
  const char* name = data;
  while (strcmp(name, "added") != 0) name++;
  Marks marks{0, reinterpret_cast<const uint8_t*>(name + 8)};
  memcpy(&marks.count, name - 8, sizeof marks.count);
  return marks;
}

}  // namespace

TEST("ids are handed out until none is left, and can be used again") {
  CHECK_EQ(ask(Op::bind), -ENOENT);
  REQUIRE_EQ(ask(Op::open), 0);
  for (uint32_t id = 1; id <= MAX_SUBSCRIBERS; id++) REQUIRE(ask(Op::bind) == 0 && request.ps_id == id);
  CHECK_EQ(ask(Op::bind), -EBUSY);
  // Every one of these succeeds, even for ids out of range or already free. Only 42 is really
  // released, once, so the next bind gets it.
  for (const uint32_t id : {0u, 42u, 42u, MAX_SUBSCRIBERS + 1, UINT32_MAX}) CHECK_EQ(ask(Op::unbind, id), 0);
  CHECK(ask(Op::bind) == 0 && request.ps_id == 42);

  // A channel takes one publisher at a time. The second round shows that unbinding makes room for
  // another.
  for (int round = 0; round < 2; round++) {
    CHECK_EQ(ask(Op::bind, 0, 0, CHANNEL_PUBLISHER), 0);
    CHECK_EQ(ask(Op::bind, 0, 0, CHANNEL_PUBLISHER), -EBUSY);
    ask(Op::unbind, 1, 0, CHANNEL_PUBLISHER);
  }
}

TEST("subscriptions are listed, within the caller's buffer, until they are withdrawn") {
  CHECK_EQ(ask(Op::query, DISK_SLOT, sizeof data), -ENOENT);
  for (const uint32_t id : {3u, 4u, MAX_SUBSCRIBERS})
    CHECK_EQ(ask(Op::subscribe, id, door(DoorProbe::subscription, data)), 0);
  Marks marks = marks_of_added();
  CHECK_EQ(marks.count, SUBSCRIBER_MARKS);
  // The total of three rules out marks for anyone else.
  CHECK(marks.total() == 3 && marks.of[3] == 1 && marks.of[4] == 1 && marks.of[MAX_SUBSCRIBERS] == 1);

  // The filler shows that nothing is written past the 16 bytes offered. The size needed comes back
  // in ps_buflen, and the marks alone exceed MAX_SUBSCRIBERS bytes.
  memset(data, 'g', sizeof data);
  CHECK_EQ(ask(Op::query, DISK_SLOT, 16), -EAGAIN);
  CHECK(request.ps_buflen > MAX_SUBSCRIBERS && data[16] == 'g');

  strcpy(data, "disk");
  CHECK_EQ(ask(Op::unsubscribe, 3, sizeof "disk"), 0);
  // Unbinding also withdraws what the subscriber had asked for.
  ask(Op::unbind, 4);
  marks = marks_of_added();
  CHECK(marks.total() == 1 && marks.of[MAX_SUBSCRIBERS] == 1);
}

TEST("hostile lengths and ids are refused") {
  const size_t size = door(DoorProbe::subscription, data);
  CHECK_EQ(ask(Op::subscribe, 0, size), -EINVAL);
  CHECK_EQ(ask(Op::subscribe, MAX_SUBSCRIBERS + 1, size), -EINVAL);
  for (size_t part = 0; part < size - 4; part += 3) CHECK_EQ(ask(Op::subscribe, 1, part), -EINVAL);
  CHECK_EQ(ask(Op::subscribe, 1, UINT32_MAX), -EINVAL);
  CHECK_EQ(ask(Op::query, CHANNEL_CLASS_SLOTS, sizeof data), -EINVAL);
  strcpy(data, "disk");
  // The length has to include the terminating null, which strlen leaves out.
  CHECK_EQ(ask(Op::unsubscribe, 1, strlen("disk")), -EINVAL, "not terminated");
  for (const uint32_t name_size : {0u, 3u, UINT32_MAX}) {
    request = {0, name_size, 0, Op::open};
    CHECK_EQ(events(ModEventCommand::register_event, "channel", data, &request), -EINVAL);
  }

  CHECK_EQ(ask(Op::release, 5), 0);
  CHECK_EQ(ask(Op::query, 0, sizeof data), -ENOENT, "its last user has left");
}
