// Building, freeing and packing trees of accounting objects.
#include <os/lib/string.h>
#include <os/ranges.h>
#include <os/resource/exacct_object.h>

// Builds trees of items and groups linked by eo_next, frees them, and packs them into a stream of
// bytes. An object is allocated, then set as an item or a group, then attached, in that order,
// since setting one overwrites its link. Packing walks the tree without recursion, keeping the
// open groups in OpenGroups and writing through Output, which also measures when it has no buffer.
// Each packed object ends in a back-skip, so that the stream can be read from either end.
kmem_cache_t* exacct_object_cache;

namespace {

// 0 for the types whose values vary in size.
constexpr size_t fixed_size(EaType type) {
  switch (type) {
    case EaType::uint8: return sizeof(uint8_t);
    case EaType::uint16: return sizeof(uint16_t);
    case EaType::uint32: return sizeof(uint32_t);
    case EaType::uint64:
    case EaType::real: return sizeof(uint64_t);
    default: return 0;
  }
}

bool is_group(const ea_object_t* object) { return object->eo_type == ea_object_type_t::group; }

// The stream of packed bytes. A piece that would cross the end of the buffer is counted but not stored.
class Output {
 public:
  Output(void* buffer, size_t size) : buffer_{static_cast<char*>(buffer)}, size_{buffer != nullptr ? size : 0} {}

  size_t position() const { return position_; }

  // The position moves on even when nothing is stored, so that it ends as the size needed.
  void put_bytes(const void* bytes, size_t count) {
    ea_cond_memcpy_at_offset(position_, bytes, count);
    position_ += count;
  }

  template <typename T>
  void put(T value) {
    put_bytes(&value, sizeof(value));
  }

  // An object starts at `start`, and ends here but for its back-skip.
  void end_object(size_t start) { put<uint32_t>(position_ + sizeof(uint32_t) - start); }

  // The size goes into the place begin_group left for it, and must be worked out before end_object
  // moves the position. With the size field at 104 and the position at 140, it is 140 - 104 - 8 =
  // 28.
  void end_group(size_t start) {
    const size_t size_field = start + sizeof(ea_catalog_t);
    const uint64_t size = position_ - size_field - sizeof(uint64_t);
    ea_cond_memcpy_at_offset(size_field, &size, sizeof(size));
    end_object(start);
  }

 private:
  void ea_cond_memcpy_at_offset(size_t offset, const void* bytes, size_t count) {
    // Compares with the room left instead of adding offset and count, which could overflow.
    if (count != 0 && offset <= size_ && count <= size_ - offset) memcpy(buffer_ + offset, bytes, count);
  }

  char* buffer_;
  size_t size_;
  size_t position_ = 0;
};

// The groups that are being packed, outermost first. On the heap, since a tree may be of any depth.
class OpenGroups {
 public:
  struct Frame {
    const ea_object_t* group;
    size_t start;
  };

  bool empty() const { return depth_ == 0; }
  // There must be a group open; the loop in ea_pack_object tests for that first.
  Frame pop() { return frames_[--depth_]; }

  bool push(Frame frame) {
    constexpr size_t FIRST_CAPACITY = 4;
    if (depth_ == frames_.count()) {
      // Doubles when full: 0, 4, 8, 16 frames. The old frames stay in place if there is no memory.
      KmemBuffer<Frame> larger{max(2 * depth_, FIRST_CAPACITY)};
      if (!larger) return false;
      for (size_t i = 0; i < depth_; i++) larger[i] = frames_[i];
      frames_ = std::move(larger);
    }
    frames_[depth_++] = frame;
    return true;
  }

 private:
  KmemBuffer<Frame> frames_;
  size_t depth_ = 0;
};

void pack_item(Output& out, const ea_object_t* object) {
  const ea_item_t& item = object->eo_u.eo_u_item;
  const size_t start = out.position();
  out.put(object->eo_catalog);
  if (fixed_size(ea_type_of(object->eo_catalog)) != 0) {
    // A value of fixed size lies in the union itself, others behind its pointer.
    out.put_bytes(&item.ei_u, item.ei_size);
  } else {
    // Counts the back-skip as well as the value: the string "ab" has 3 bytes with its terminator,
    // so 7 is written.
    out.put<uint64_t>(item.ei_size + sizeof(uint32_t));
    out.put_bytes(item.ei_u.ei_u_raw, item.ei_size);
  }
  out.end_object(start);
}

void begin_group(Output& out, const ea_object_t* group) {
  out.put(group->eo_catalog);
  out.put<uint64_t>(0);  // its size, once that is known
  out.put(group->eo_u.eo_u_group.eg_nobjs);
  out.put(EA_GROUP_HEADER_SIZE);
}

}  // namespace

void* ea_alloc(size_t size) { return kmem_alloc(size, AllocFlags::sleep); }
void ea_free(void* bytes, size_t size) { kmem_free(bytes, size); }
char* ea_strdup(const char* text) { return string_dup(text); }
void ea_strfree(char* text) { string_free(text); }

ea_object_t* exacct_object_alloc() {
  auto* object = kmem_cache_new<ea_object_t>(exacct_object_cache);
  *object = {};
  return object;
}

// Copies the value, and overwrites the object without freeing what it held. A type that is neither
// fixed, string, raw nor packed gives -1 and leaves the object alone.
int ea_set_item(ea_object_t* object, ea_catalog_t tag, const void* value, size_t size) {
  const EaType type = ea_type_of(tag);
  ea_item_t item{};
  if (fixed_size(type) != 0) {
    item.ei_size = fixed_size(type);
    memcpy(&item.ei_u, value, fixed_size(type));
  } else if (type == EaType::string) {
    item.ei_u.ei_u_string = ea_strdup(static_cast<const char*>(value));
    // Includes the terminator, because ea_free_item frees by this size.
    item.ei_size = strlen(item.ei_u.ei_u_string) + 1;
  } else if (type == EaType::raw || type == EaType::packed) {
    if (size != 0) item.ei_u.ei_u_raw = memcpy(ea_alloc(size), value, size);
    item.ei_size = size;
  } else {
    return -1;
  }
  *object = {.eo_type = ea_object_type_t::item, .eo_u = {item}, .eo_catalog = tag};
  return 0;
}

int ea_set_group(ea_object_t* object, ea_catalog_t tag) {
  if (ea_type_of(tag) != EaType::group) return -1;
  *object = {.eo_type = ea_object_type_t::group, .eo_u = {.eo_u_group = {}}, .eo_catalog = tag};
  return 0;
}

// Appends a whole chain in its order and counts each member; a null chain changes nothing. On -1
// the objects still belong to the caller.
int ea_attach_to_group(ea_object_t* group, ea_object_t* objects) {
  if (!is_group(group)) return -1;
  ea_group_t& members = group->eo_u.eo_u_group;
  ea_object_t** end = &members.eg_objs;
  while (*end != nullptr) end = &(*end)->eo_next;
  for (*end = objects; objects != nullptr; objects = objects->eo_next) members.eg_nobjs++;
  return 0;
}

int ea_attach_to_object(ea_object_t*, ea_object_t*) { return -1; }

// Inserts a single object at the link: its own eo_next is replaced, and no group's count is
// changed.
void ea_attach_object(ea_object_t** link, ea_object_t* object) { object->eo_next = std::exchange(*link, object); }

// A field that is zero in the mask matches anything, so a mask of 0 matches every object.
bool ea_match_object_catalog(const ea_object_t* object, ea_catalog_t mask) {
  for (const ea_catalog_t field : {EA_TYPE_MASK, EA_CATALOG_MASK, EA_ID_MASK}) {
    if ((mask & field) != 0 && (mask & field) != (object->eo_catalog & field)) return false;
  }
  return true;
}

int ea_free_item(ea_object_t* object, EaValues values) {
  if (object->eo_type != ea_object_type_t::item) return -1;
  const ea_item_t& item = object->eo_u.eo_u_item;
  // Must be worked out before the catalog is cleared below. Empty raw values have no memory to
  // free.
  const bool allocated = fixed_size(ea_type_of(object->eo_catalog)) == 0 && item.ei_size != 0;
  if (allocated && values == EaValues::owned) ea_free(item.ei_u.ei_u_raw, item.ei_size);
  object->eo_type = ea_object_type_t::none;
  object->eo_catalog = 0;
  return 0;
}

// Frees the objects after this one in the chain too, so detach one that has siblings to be kept.
void ea_free_object(ea_object_t* objects, EaValues values) {
  for (ea_object_t& object : chain_removable<&ea_object_t::eo_next>(objects)) {
    if (is_group(&object)) {
      // The members go first, as the group's object holds the link to them.
      ea_free_object(object.eo_u.eo_u_group.eg_objs, values);
    } else {
      ea_free_item(&object, values);
    }
    kmem_cache_free(exacct_object_cache, &object);
  }
}

// Returns the size needed, even if the buffer is null or too small, so compare it with `size`.
// Siblings of the object are packed too.
size_t ea_pack_object(const ea_object_t* object, void* buffer, size_t size) {
  Output out{buffer, size};
  OpenGroups open;
  while (object != nullptr || !open.empty()) {
    // The end of a chain closes the innermost group, and the walk goes on with that group's
    // sibling. A group without members comes here straight after its header.
    if (object == nullptr) {
      const auto [group, start] = open.pop();
      out.end_group(start);
      object = group->eo_next;
    } else if (is_group(object)) {
      if (!open.push({object, out.position()})) return EA_PACK_FAILED;
      begin_group(out, object);
      object = object->eo_u.eo_u_group.eg_objs;
    } else {
      pack_item(out, object);
      object = object->eo_next;
    }
  }
  return out.position();
}
