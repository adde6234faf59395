// The kernel's memory allocator: caches of constructed objects, and kmem_alloc on top of them.
//
// kmem_alloc aligns to 8 bytes, and to a page for multiples of the page size. Memory is freed with the size that was
// asked for. Nothing here may be called above the dispatcher's interrupt level.
#pragma once

#include <os/mem/alloc_flags.h>
#include <os/mem/vmem.h>

struct kmem_cache;
using kmem_cache_t = kmem_cache;

enum class CacheFlags : uint32_t {
  none = 0,
  no_touch = 0x10000,  // the buffers are not memory that the allocator may read or write
  no_debug = 0x20000,
  no_magazines = 0x40000,
  no_hash = 0x80000,  // keep the slab's records inside the slab
  quantum_cache = 0x100000,
  size_class = 0x200000,
};
KIVRA_FLAG_SET(CacheFlags);

// Each cache has a record of this size for each processor: `cpu_cache_offset` is `cpu_seqid` times this.
constexpr size_t KMEM_CPU_CACHE_SIZE = 64;

extern "C" {

using kmem_constructor_t = int (*)(void* buf, void* arg, AllocFlags flags);  // non-zero fails the allocation
using kmem_destructor_t = void (*)(void* buf, void* arg);
using kmem_reclaim_t = void (*)(void* arg);

void* kmem_alloc(size_t size, AllocFlags flags);
void* kmem_zalloc(size_t size, AllocFlags flags);
void kmem_free(void* buf, size_t size);

// Sleeps, and never fails. Alignment 0 means 8; a null arena means the default one.
kmem_cache_t* kmem_cache_create(const char* name, size_t bufsize, size_t align,
                                kmem_constructor_t constructor = nullptr, kmem_destructor_t destructor = nullptr,
                                kmem_reclaim_t reclaim = nullptr, void* arg = nullptr, vmem_t* vmp = nullptr,
                                CacheFlags cflags = CacheFlags::none);
void kmem_cache_destroy(kmem_cache_t* cp);
void* kmem_cache_alloc(kmem_cache_t* cp, AllocFlags flags);
void kmem_cache_free(kmem_cache_t* cp, void* buf);
uint64_t kmem_cache_stat(kmem_cache_t* cp, const char* name);

void kmem_reap();        // asks every cache to give back what it does not need; does not wait
size_t kmem_avail();     // bytes that can be had now
size_t kmem_maxavail();  // bytes that could be had at most

void kmem_init();         // after vmem_init, once `max_ncpus`, `physmem`, `availrmem` and `hz` are final
void kmem_thread_init();  // from thread_init
void kmem_mp_init();      // from main

extern bool kmem_ready;
extern int kmem_reapahead;  // pages above lotsfree at which the page daemon starts to reap

}  // extern "C"

// Typed forms: zeroed records, and the counterparts that need no size or cast.
template <typename T>
T* kmem_new(AllocFlags flags = AllocFlags::sleep) {
  return static_cast<T*>(kmem_zalloc(sizeof(T), flags));
}

template <typename T>
void kmem_delete(T* record) {
  kmem_free(record, sizeof(T));
}

template <typename T>
T* kmem_new_array(size_t count, AllocFlags flags = AllocFlags::sleep) {
  VERIFY(count <= SIZE_MAX / sizeof(T));
  return static_cast<T*>(kmem_zalloc(count * sizeof(T), flags));
}

template <typename T>
void kmem_delete_array(T* records, size_t count) {
  kmem_free(records, count * sizeof(T));
}

template <typename T>
T* kmem_cache_new(kmem_cache_t* cp, AllocFlags flags = AllocFlags::sleep) {
  return static_cast<T*>(kmem_cache_alloc(cp, flags));
}

// An array from kmem_alloc that is freed at the end of its scope. It tests false when it holds nothing: `count` was
// zero, its size in bytes does not fit a word, or a no-sleep request failed.
template <typename T>
class KmemBuffer {
 public:
  KmemBuffer() = default;
  explicit KmemBuffer(size_t count, AllocFlags flags = AllocFlags::sleep) : KmemBuffer(kmem_alloc, count, flags) {}
  static KmemBuffer zeroed(size_t count, AllocFlags flags = AllocFlags::sleep) { return {kmem_zalloc, count, flags}; }

  // Takes over an allocation of `count` elements.
  static KmemBuffer adopt(T* data, size_t count) {
    KmemBuffer buffer;
    buffer.data_ = data;
    buffer.count_ = count;
    return buffer;
  }

  KmemBuffer(KmemBuffer&& other) : count_(other.count_), data_(other.release()) {}
  KmemBuffer& operator=(KmemBuffer&& other) {
    if (this != &other) {
      reset();
      count_ = other.count_;
      data_ = other.release();
    }
    return *this;
  }
  ~KmemBuffer() { reset(); }

  explicit operator bool() const { return data_ != nullptr; }
  T* get() const { return data_; }
  T* operator->() const { return data_; }
  T& operator*() const { return *data_; }
  T& operator[](size_t i) const {
    ASSERT(i < count_);
    return data_[i];
  }
  T* begin() const { return data_; }
  T* end() const { return data_ + count_; }
  size_t count() const { return count_; }
  size_t bytes() const { return count_ * sizeof(T); }

  // Hands the memory, and the duty to free it, to the caller.
  T* release() {
    T* data = data_;
    data_ = nullptr;
    count_ = 0;
    return data;
  }

  void reset() {
    if (data_ != nullptr) kmem_free(data_, bytes());
    release();
  }

 private:
  KmemBuffer(void* (*allocate)(size_t, AllocFlags), size_t count, AllocFlags flags) {
    if (count > SIZE_MAX / sizeof(T)) return;
    data_ = static_cast<T*>(allocate(count * sizeof(T), flags));
    if (data_ != nullptr) count_ = count;
  }

  size_t count_ = 0;
  T* data_ = nullptr;
};
