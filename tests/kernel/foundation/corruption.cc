// What the allocator says of each kind of misuse, when it is told not to panic. kmem_flags is 0xf.
#include "support.h"

namespace {

struct Caches {
  kmem_cache_t* own = kmem_cache_create("victim", 104, 0);
  kmem_cache_t* other = kmem_cache_create("bystander", 104, 0);

  char* take() const { return kmem_cache_new<char>(own); }
  // Returns the address of a buffer that is already free. The next take on the same processor is
  // expected to hand it out again, which is when damage done to it is noticed.
  char* freed() const {
    char* buffer = take();
    kmem_cache_free(own, buffer);
    return buffer;
  }
};

char* allocated(size_t size) { return static_cast<char*>(kmem_alloc(size, AllocFlags::sleep)); }

// Returns the buffer so that the damage can be done inside the call that frees it.
char* with_byte_set(char* buffer, size_t index) {
  buffer[index] = 1;
  return buffer;
}

// One row of the table: the misuse, and two pieces of text that the log must then contain.
struct Misuse {
  const char* report;
  const char* detail;
  void (*commit)(const Caches&);
};

constexpr Misuse MISUSES[] = {
    {"redzone violation", "cache: kmem_alloc_112",
     [](const Caches&) { kmem_free(with_byte_set(allocated(100), 100), 100); }},
    {"redzone violation", "previous transaction",
     [](const Caches& c) { kmem_cache_free(c.own, with_byte_set(c.take(), 104)); }},
    {"duplicate free", "kmem_cache_free", [](const Caches& c) { kmem_cache_free(c.own, c.freed()); }},
    {"duplicate free", "cache: kmem_alloc_1120",
     [](const Caches&) {
       char* buffer = allocated(1100);
       kmem_free(buffer, 1100);
       kmem_free(buffer, 1100);
     }},
    {"buffer modified after being freed", "offset 0x10 (0xdeadbeefdeadbeef replaced by 0xde01beefdeadbeef)",
     [](const Caches& c) {
       // Byte 17 is the second of the word at 0x10. The machine is big-endian, so the 0xad after
       // the leading 0xde becomes 0x01.
       CHECK_NE(with_byte_set(c.freed(), 17), nullptr);
       c.take();
     }},
    {"boundary tag corrupted", "should be f4eef4ee",
     [](const Caches& c) {
       // The tag follows the 104 bytes of the buffer. Flipping a bit is sure to change it,
       // whatever the byte held.
       c.freed()[104 + 15] ^= 1;
       c.take();
     }},
    {"bufctl corrupted", "bufctl=0",
     [](const Caches& c) {
       char* buffer = c.take();
       // Reaches the control structure through the tag and breaks its link back to the buffer,
       // which the free compares.
       kmem_bufctl_t* control = reinterpret_cast<kmem_buftag_t*>(buffer + 104)->bt_bufctl;
       control->bc_addr = nullptr;
       kmem_cache_free(c.own, buffer);
     }},
    {"free size (98) != alloc size (100)", "buffer=", [](const Caches&) { kmem_free(allocated(100), 98); }},
    {"freed to wrong cache", "allocated from victim",
     [](const Caches& c) {
       kmem_cache_free(c.other, c.take());
       kmem_cache_magazine_purge(c.other);
     }},
    {"free address", "cache: victim", [](const Caches& c) { kmem_cache_free(c.own, c.take() + 8); }},
    {"buffer not in cache", "bufctl=0",
     [](const Caches& c) {
       // Static, hence zeroed, and long enough that a tag read at offset 104 stays inside it and
       // shows a null bufctl.
       static uint64_t stranger[20];
       kmem_cache_free(c.own, stranger);
     }},
    {"buffer not in cache", "cache: untagged",
     [](const Caches& c) {
       // With neither tags nor magazines, the free has to look the address up among the cache's
       // own buffers.
       constexpr CacheFlags BARE = CacheFlags::no_debug | CacheFlags::no_magazines;
       kmem_cache_free(kmem_cache_create("untagged", 2000, 0, nullptr, nullptr, nullptr, nullptr, nullptr, BARE),
                       const_cast<Caches*>(&c));
     }},
};

}  // namespace

TEST("each misuse gets its own report") {
  // Several rows need the buffer just freed to be the next one taken, which only holds on one
  // processor.
  OnProcessor stay{0};
  const Caches caches;
  for (const Misuse& misuse : MISUSES) {
    bool reported;
    {
      LogReader log;
      // Reads past the older messages, so that the report of an earlier row cannot satisfy this
      // one.
      log.find("to the end of the backlog");
      misuse.commit(caches);
      reported = log.find("kernel memory allocator: ") && log.find(misuse.report) && log.find(misuse.detail);
    }
    CHECK(reported, misuse.report);
  }
}
