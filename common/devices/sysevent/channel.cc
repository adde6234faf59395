// Event channels: a registry of which subscriber wants which classes and subclasses. The kernel routes nothing; it
// keeps the registry so that it outlives the programs that do. registered_channel_mutex guards all of it.
#include <devices/sysevent/daemon.h>
#include <os/guards.h>
#include <os/lib/string.h>
#include <os/ranges.h>

#include "event_queue.h"

namespace {

constexpr size_t CHANNEL_BUCKETS = 32;
constexpr int MAX_CHANNELS = 257;
// With one id to give, a second publisher gets EBUSY until the first is unbound.
constexpr uint32_t MAX_PUBLISHERS = 1;
constexpr size_t MAX_CLASS_NAME = 63;
constexpr size_t MAX_DATA_SIZE = 1 << 20;
// Slot 0 is kept for the wildcard class, so that a program can query it by a known number.
constexpr uint32_t ALL_CLASSES_SLOT = 0;

// The id is used directly as the index into sl_num, and ids start at 1. Unsubscribing clears a
// mark but leaves the entry in place.
struct subclass_lst_t {
  subclass_lst_t* sl_next;
  const char* sl_name;
  uint8_t sl_num[SUBSCRIBER_MARKS];  // by id: 1 for a subscriber that wants it
};

struct class_lst_t {
  class_lst_t* cl_next;
  const char* cl_name;
  subclass_lst_t* cl_subclass_list;
};

// The ids from 1 to COUNT, handed out in rotation.
template <uint32_t COUNT>
class IdTable {
 public:
  bool create(const char* name) {
    // The arena's "addresses" are the ids themselves, with no memory behind them. Starting at 1
    // leaves 0 free to mean that the allocation failed.
    arena_ = vmem_create(name, address_of(1), COUNT, 1, nullptr, nullptr, nullptr, 0, AllocFlags::no_sleep);
    return arena_ != nullptr;
  }

  void destroy() {
    if (arena_ == nullptr) return;
    // An arena should have nothing allocated when it is destroyed, so ids still bound are given
    // back first.
    for (uint32_t id = 1; id <= COUNT; id++) unbind(id);
    vmem_destroy(arena_);
  }

  // 0 when all are taken.
  uint32_t bind() {
    // next_fit goes on from the last id handed out, so one just released is not reused at once:
    // with 1 and 2 taken and 1 then freed, the next is 3.
    const auto id = reinterpret_cast<uintptr_t>(vmem_alloc(arena_, 1, AllocFlags::no_sleep | AllocFlags::next_fit));
    if (id != 0) bound_[id] = true;
    return id;
  }

  // Returns whether it was bound.
  bool unbind(uint32_t id) {
    // The range test must come before the index. bound_[0] is not set by bind, so 0 is refused
    // too, and the exchange makes a second unbind of the same id fail before it reaches vmem_free.
    if (id > COUNT || !std::exchange(bound_[id], false)) return false;
    vmem_free(arena_, address_of(id), 1);
    return true;
  }

 private:
  static void* address_of(uint32_t id) { return reinterpret_cast<void*>(id); }

  vmem_t* arena_;
  bool bound_[COUNT + 1];
};

struct sysevent_channel_descriptor_t {
  const char* scd_channel_name;
  sysevent_channel_descriptor_t* scd_next;
  int scd_ref_cnt;  // opens
  IdTable<MAX_SUBSCRIBERS> scd_subscriber_ids;
  IdTable<MAX_PUBLISHERS> scd_publisher_ids;
  class_lst_t* scd_class_list_tbl[CHANNEL_CLASS_SLOTS];
};
using Channel = sysevent_channel_descriptor_t;

kmutex_t registered_channel_mutex;
Channel* registered_channels[CHANNEL_BUCKETS];
int channel_cnt;

// The hash of ELF symbol tables. Programs compute it too, to know which slot to ask for.
uint32_t hash_func(const char* name) {
  uint32_t hash = 0;
  for (; *name != '\0'; name++) {
    hash = (hash << 4) + static_cast<uint8_t>(*name);
    const uint32_t top = hash & 0xf0000000;
    // Folds the top four bits into bits 4 to 7 and clears them, so the hash stays below 2^28.
    // Short names don't get that far: "ab" gives 97 * 16 + 98 = 1650, which is bucket 18 of 32.
    hash = (hash ^ top >> 24) & ~top;
  }
  return hash;
}

// The removable walk lets free_channel_registration delete the entry it is standing on.
auto classes_in(class_lst_t* slot) { return chain_removable<&class_lst_t::cl_next>(slot); }
auto subclasses_of(const class_lst_t& entry) {
  return chain_removable<&subclass_lst_t::sl_next>(entry.cl_subclass_list);
}

Channel*& bucket_of(const char* name) { return registered_channels[hash_func(name) % CHANNEL_BUCKETS]; }

// Returns the slot itself, so that a new entry can be put at its head. Other classes are spread
// from slot 1 upwards and cannot land in the wildcard's slot.
class_lst_t*& slot_of(Channel* channel, const char* name) {
  const bool all = strings_equal(name, ALL_CLASSES);
  return channel->scd_class_list_tbl[all ? ALL_CLASSES_SLOT : 1 + hash_func(name) % (CHANNEL_CLASS_SLOTS - 1)];
}

Channel* get_channel(const char* name) {
  for (Channel& channel : chain<&Channel::scd_next>(bucket_of(name))) {
    if (strings_equal(channel.scd_channel_name, name)) return &channel;
  }
  return nullptr;
}

class_lst_t* find_class(Channel* channel, const char* name) {
  for (class_lst_t& entry : classes_in(slot_of(channel, name))) {
    if (strings_equal(entry.cl_name, name)) return &entry;
  }
  return nullptr;
}

subclass_lst_t* find_subclass(const class_lst_t* owner, const char* name) {
  for (subclass_lst_t& entry : subclasses_of(*owner)) {
    if (strings_equal(entry.sl_name, name)) return &entry;
  }
  return nullptr;
}

// Entries stay until the channel goes.
class_lst_t* create_channel_registration(Channel* channel, const char* name) {
  // Does not look for a duplicate. insert_class does that first, and open_channel has no need to,
  // since its channel is new.
  auto* entry = kmem_new<class_lst_t>();
  entry->cl_name = string_dup(name);
  entry->cl_next = std::exchange(slot_of(channel, name), entry);
  return entry;
}

// These two find the entry, or else make it.
class_lst_t* insert_class(Channel* channel, const char* name) {
  class_lst_t* entry = find_class(channel, name);
  return entry != nullptr ? entry : create_channel_registration(channel, name);
}

subclass_lst_t* insert_subclass(class_lst_t* owner, const char* name) {
  if (subclass_lst_t* entry = find_subclass(owner, name)) return entry;
  auto* entry = kmem_new<subclass_lst_t>();
  entry->sl_name = string_dup(name);
  entry->sl_next = std::exchange(owner->cl_subclass_list, entry);
  return entry;
}

// The slots keep their old pointers, so this is only for a channel about to be deleted. Subclasses
// go before the class whose list holds them.
void free_channel_registration(Channel* channel) {
  for (class_lst_t* slot : channel->scd_class_list_tbl) {
    for (class_lst_t& entry : classes_in(slot)) {
      for (subclass_lst_t& subclass : subclasses_of(entry)) {
        string_free(subclass.sl_name);
        kmem_delete(&subclass);
      }
      string_free(entry.cl_name);
      kmem_delete(&entry);
    }
  }
}

// Expects the channel to be out of its bucket already, or, when open_channel fails, not yet in it.
void free_channel(Channel* channel) {
  free_channel_registration(channel);
  channel->scd_subscriber_ids.destroy();
  channel->scd_publisher_ids.destroy();
  string_free(channel->scd_channel_name);
  kmem_delete(channel);
}

int open_channel(const char* name) {
  // Opening a known name just counts one more user, so it works even when the limit on channels is
  // reached.
  if (Channel* channel = get_channel(name)) {
    channel->scd_ref_cnt++;
    return 0;
  }
  if (channel_cnt >= MAX_CHANNELS) return ENOMEM;

  auto* channel = kmem_new<Channel>();
  channel->scd_channel_name = string_dup(name);
  // If the first arena fails, the second is not tried. destroy skips a table whose arena is null.
  if (!channel->scd_subscriber_ids.create(name) || !channel->scd_publisher_ids.create(name)) {
    free_channel(channel);
    return ENOMEM;
  }
  channel->scd_ref_cnt = 1;
  // The wildcard entry exists from the start and stays, so a query of slot 0 finds something even
  // before anyone subscribes.
  insert_subclass(create_channel_registration(channel, ALL_CLASSES), ALL_SUBCLASSES);
  // Linked in and counted only once nothing more can fail, so get_channel does not find a
  // half-made channel.
  channel->scd_next = std::exchange(bucket_of(name), channel);
  channel_cnt++;
  return 0;
}

// The last close deletes the channel with its registrations and any ids still bound, so the
// pointer must not be used afterwards. Unlinking comes first because it needs the name that
// free_channel frees.
void close_channel(Channel* channel) {
  if (--channel->scd_ref_cnt > 0) return;
  unlink_from_chain<&Channel::scd_next>(bucket_of(channel->scd_channel_name), channel);
  channel_cnt--;
  free_channel(channel);
}

void remove_marks(const class_lst_t& entry, uint32_t id) {
  for (subclass_lst_t& subclass : subclasses_of(entry)) subclass.sl_num[id] = 0;
}

void remove_all_class(Channel* channel, uint32_t id) {
  for (class_lst_t* slot : channel->scd_class_list_tbl) {
    for (const class_lst_t& entry : classes_in(slot)) remove_marks(entry, id);
  }
}

// The id goes back to the program in ps_id. Any type but CHANNEL_SUBSCRIBER is treated as a
// publisher.
int bind_common(Channel* channel, se_pubsub_t& request) {
  const bool subscriber = request.ps_type == CHANNEL_SUBSCRIBER;
  request.ps_id = subscriber ? channel->scd_subscriber_ids.bind() : channel->scd_publisher_ids.bind();
  return request.ps_id != 0 ? 0 : EBUSY;
}

bool unbind_common(Channel* channel, const se_pubsub_t& request) {
  if (request.ps_type != CHANNEL_SUBSCRIBER) return channel->scd_publisher_ids.unbind(request.ps_id);
  if (!channel->scd_subscriber_ids.unbind(request.ps_id)) return false;
  // Clears the marks so that the next subscriber given this id doesn't inherit them. The
  // successful unbind has also shown that the id is within range for sl_num.
  remove_all_class(channel, request.ps_id);
  return true;
}

// Drops a reference only if the id was bound, so releasing it twice in a row does not use up
// someone else's open.
void release_id(Channel* channel, const se_pubsub_t& request) {
  if (unbind_common(channel, request)) close_channel(channel);
}

bool is_subscriber_id(uint32_t id) { return id >= 1 && id <= MAX_SUBSCRIBERS; }

// A text that fills the buffer with no terminator is refused, without reading past the end.
bool is_terminated(const KmemBuffer<char>& text) { return text && strnlen(text.get(), text.count()) < text.count(); }

// The data is a packed nvlist, of which the first pair alone is read: its name is the class, its
// value an array of subclass names. Marks are added to those the subscriber already has.
int add_registration(Channel* channel, uint32_t id, const KmemBuffer<char>& data) {
  nvlist_t* list;
  if (!is_subscriber_id(id) || !data || nvlist_unpack(data.get(), data.count(), &list, AllocFlags::sleep) != 0) {
    return EINVAL;
  }
  // The names used below point into this list, so it must last until the return. The registry
  // keeps its own duplicates.
  const ScopeExit free_list{[=] { nvlist_free(list); }};

  const nvpair_t* pair = nvlist_next_nvpair(list, nullptr);
  char** subclasses;
  uint32_t count;
  if (pair == nullptr || nvpair_value_string_array(pair, &subclasses, &count) != 0) return EINVAL;
  const char* name = nvpair_name(pair);
  if (strlen(name) > MAX_CLASS_NAME) return EINVAL;
  if (strings_equal(name, ALL_CLASSES)) {
    if (count == 0) return EINVAL;
    // For the wildcard class the first subclass name is taken and the rest are ignored.
    count = 1;
  }

  class_lst_t* entry = insert_class(channel, name);
  // If id 3 asks for class "disk" with "add" and "remove", sl_num[3] becomes 1 in both entries,
  // and the marks of other ids stay as they were.
  for (uint32_t i = 0; i < count; i++) insert_subclass(entry, subclasses[i])->sl_num[id] = 1;
  return 0;
}

// The wildcard name clears the id's marks in all classes, not just in the wildcard's own entry. A
// class that nobody registered is no error.
int remove_class(Channel* channel, uint32_t id, const KmemBuffer<char>& name) {
  if (!is_subscriber_id(id) || !is_terminated(name)) return EINVAL;
  if (strings_equal(name.get(), ALL_CLASSES)) {
    remove_all_class(channel, id);
  } else if (const class_lst_t* entry = find_class(channel, name.get())) {
    remove_marks(*entry, id);
  }
  return 0;
}

// The list is flat: a "class" pair, then one pair for each of its subclasses, then the next
// "class". Order alone ties a subclass to its class.
bool list_slot(nvlist_t* list, class_lst_t* slot) {
  for (const class_lst_t& entry : classes_in(slot)) {
    if (nvlist_add_string(list, "class", entry.cl_name) != 0) return false;
    for (const subclass_lst_t& subclass : subclasses_of(entry)) {
      if (nvlist_add_byte_array(list, subclass.sl_name, subclass.sl_num, sizeof(subclass.sl_num)) != 0) return false;
    }
  }
  return true;
}

int get_registration(Channel* channel, se_pubsub_t& request, const KmemBuffer<char>& data) {
  // For a query ps_id is a slot number, not a subscriber id, and 0 is valid.
  if (request.ps_id >= CHANNEL_CLASS_SLOTS) return EINVAL;
  class_lst_t* slot = channel->scd_class_list_tbl[request.ps_id];
  if (slot == nullptr) return ENOENT;

  nvlist_t* list;
  // With unique names, each "class" pair would replace the one before, so the list is made without
  // that flag.
  if (nvlist_alloc(&list, NvFlags::none, AllocFlags::sleep) != 0) return EFAULT;
  const ScopeExit free_list{[=] { nvlist_free(list); }};
  size_t size;
  if (!list_slot(list, slot) || nvlist_size(list, &size, NvEncoding::native) != 0) return EFAULT;
  if (size > data.count()) {
    // Reports the size needed, so that the program can ask again with a larger buffer. The
    // registry may have grown by then, and the answer can be EAGAIN once more.
    request.ps_buflen = size;
    return EAGAIN;
  }
  char* room = data.get();
  return nvlist_pack(list, &room, &size, NvEncoding::native, AllocFlags::sleep) != 0 ? EFAULT : 0;
}

// The mutex is held for the whole operation, so a channel that was found cannot be freed by
// another caller midway.
int perform(const char* name, se_pubsub_t& request, const KmemBuffer<char>& data) {
  MutexGuard guard{registered_channel_mutex};
  if (request.ps_op == ChannelOperation::open) return open_channel(name);
  Channel* channel = get_channel(name);
  // Closing a channel that doesn't exist counts as done.
  if (channel == nullptr) return request.ps_op == ChannelOperation::close ? 0 : ENOENT;

  switch (request.ps_op) {
    case ChannelOperation::subscribe: return add_registration(channel, request.ps_id, data);
    case ChannelOperation::unsubscribe: return remove_class(channel, request.ps_id, data);
    // Release is an unbind and a close in one. Here and in unbind, an id that was not bound still
    // gives 0.
    case ChannelOperation::release: release_id(channel, request); return 0;
    case ChannelOperation::close: close_channel(channel); return 0;
    case ChannelOperation::bind: return bind_common(channel, request);
    case ChannelOperation::unbind: unbind_common(channel, request); return 0;
    case ChannelOperation::query: return get_registration(channel, request, data);
    default: return ENOTSUP;
  }
}

}  // namespace

// Copies the whole request in before perform takes the mutex, and copies the results out after it
// is dropped, so no user memory is touched under the lock.
int log_sysevent_register(UserPtr<const char> name_address, UserPtr<void> data_address, UserPtr<void> request_address) {
  se_pubsub_t request;
  if (request_address.read(&request, sizeof(request)) != 0) return EFAULT;
  const size_t name_size = request.ps_channel_name_len;
  // The sizes come from the program, so they are bounded before anything is allocated from them.
  // The name's size includes its terminator.
  if (name_size == 0 || name_size > MAXPATHLEN || request.ps_buflen > MAX_DATA_SIZE) return EINVAL;

  const KmemBuffer<char> name{name_size};
  const KmemBuffer<char> data{request.ps_buflen};
  if (name_address.read(name.get(), name_size) != 0) return EFAULT;
  if (!is_terminated(name)) return EINVAL;
  if (data && data_address.read(data.get(), data.count()) != 0) return EFAULT;

  const int error = perform(name.get(), request, data);
  // Apart from a successful open, the request is written back even after an error: a query that
  // ends in EAGAIN passes the needed size in ps_buflen. A failed copy out replaces the operation's
  // own result with EFAULT.
  if (error == 0 && request.ps_op == ChannelOperation::open) return 0;
  if (data && data_address.write(data.get(), data.count()) != 0) return EFAULT;
  return request_address.write(&request, sizeof(request)) != 0 ? EFAULT : error;
}
