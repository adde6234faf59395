// System events as the event daemon sees them, and the requests on event channels.
#pragma once

#include <abi/types.h>

struct sysevent_id_t {
  uint64_t eid_seq;
  hrtime_t eid_ts;

  bool operator==(const sysevent_id_t&) const = default;
};

enum class EventAttributes : uint32_t {
  attached = 0,  // if there are any, they are a list in the kernel's memory
  packed = 1,    // they follow the publisher's name
};

// An event is this header, then the names of its class, subclass and publisher, each terminated and padded to a
// multiple of SYSEVENT_ALIGN, then its packed attributes.
struct sysevent_hdr_t {
  sysevent_id_t se_id;  // given when it is queued
  uint32_t se_version;
  EventAttributes se_flag;
  uint32_t se_class;
  uint32_t se_subclass;
  int32_t se_payload_sz;  // its size less SYSEVENT_BASE_SIZE, so perhaps negative
  uint16_t se_subclass_off;
  uint16_t se_pub_off;
  uint64_t se_attr_off;  // the attached list's address; 0 in a queued event
};
static_assert(sizeof(sysevent_hdr_t) == 48 && offsetof(sysevent_hdr_t, se_payload_sz) == 32 &&
              offsetof(sysevent_hdr_t, se_attr_off) == 40);

constexpr size_t SYSEVENT_ALIGN = 8;

// The size that se_payload_sz counts from: an event with a short name in each place. Longer ones push the rest along.
struct sysevent_impl_t {
  sysevent_hdr_t se_header;
  char se_class_name[SYSEVENT_ALIGN];
  char se_subclass_name[SYSEVENT_ALIGN];
  char se_pub[SYSEVENT_ALIGN];
  char se_attr_buf[SYSEVENT_ALIGN];
};
static_assert(sizeof(sysevent_impl_t) == 80);

constexpr size_t SYSEVENT_BASE_SIZE = sizeof(sysevent_impl_t);
constexpr size_t SYSEVENT_MIN_SIZE = offsetof(sysevent_impl_t, se_attr_buf);
constexpr size_t SYSEVENT_MAX_USER_SIZE = 128 * 1024;

// What the daemon's door is called with. It answers in `retcode`: 0, EAGAIN while it is busy, or another error.
struct log_event_upcall_arg_t {
  int32_t retcode;
  int32_t pad;
  sysevent_hdr_t buf;  // the rest of the event follows
};
static_assert(offsetof(log_event_upcall_arg_t, buf) == 8);

enum class ChannelOperation : uint32_t {
  subscribe = 0,    // data: a packed list whose first pair is the class, with its subclasses as a string array
  unsubscribe = 1,  // data: the class's name
  release = 2,      // unbind, and close
  open = 3,
  close = 4,
  bind = 5,  // the id comes back in ps_id
  unbind = 6,
  // ps_id is a slot of the class table. The data buffer takes a packed list: each class's name, then for each of its
  // subclasses a byte array of SUBSCRIBER_MARKS marks, indexed by subscriber id.
  query = 7,
};

constexpr uint32_t CHANNEL_SUBSCRIBER = 0;  // any other ps_type is a publisher
constexpr uint32_t CHANNEL_PUBLISHER = 1;
constexpr uint32_t MAX_SUBSCRIBERS = 100;  // ids count from 1
// Mark 0 is never set. The last is that of subscriber MAX_SUBSCRIBERS, which an array of only MAX_SUBSCRIBERS marks
// would leave out, so that nobody would route it an event.
constexpr uint32_t SUBSCRIBER_MARKS = MAX_SUBSCRIBERS + 1;
constexpr uint32_t CHANNEL_CLASS_SLOTS = 64;
constexpr char ALL_CLASSES[] = "register_all_classes";
constexpr char ALL_SUBCLASSES[] = "register_all_subclasses";

struct se_pubsub_t {
  uint32_t ps_buflen;            // a query that fails with EAGAIN stores the size it needs
  uint32_t ps_channel_name_len;  // with the terminator
  uint32_t ps_id;
  ChannelOperation ps_op;
  uint32_t ps_type;
};
static_assert(sizeof(se_pubsub_t) == 20);
