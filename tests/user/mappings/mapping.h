// Talking to the mapper driver, and finding out what an access does.
#pragma once

#include <tests/check.h>
#include <tests/fixtures/mappings/mapper.h>
#include <user/lib/base.h>
#include <user/lib/memory.h>
#include <user/lib/signals.h>

constexpr size_t PAGE = 4096;

inline int mapper() {
  static int fd = -1;
  if (fd < 0) fd = open("/dev/mapper", O_RDWR);
  return fd;
}

inline int ask(Command command, const void* addr = nullptr, size_t len = 0, int value = 0, void* result = nullptr) {
  const Request request{addr, len, value, result};
  return ioctl(mapper(), command, &request);
}

inline char* anonymous(size_t npages) {
  return reinterpret_cast<char*>(mmap(nullptr, npages * PAGE, Prot::read_write, MapFlags::priv | MapFlags::anon));
}

inline char peek(const char* addr) { return *static_cast<const volatile char*>(addr); }
inline void poke(char* addr, char value) { *static_cast<volatile char*>(addr) = value; }

// The signal that the access draws in a child, or 0.
template <typename Access>
int signal_from(Access access) {
  return wait_for(spawn([&] {
           for (int sig : {SIGSEGV, SIGBUS})
             catch_signal(sig, [](int caught, siginfo_t*, ucontext_t*) { exit(caught); });
           access();
         })) >>
         8;
}

constexpr size_t SIZE = 37 * PAGE;  // two large pages and a part
inline char* const HERE = reinterpret_cast<char*>(0x40000000);

// A shared-memory object for a scope, attached HERE.
class Object {
 public:
  explicit Object(int flags) {
    CHECK_EQ(ask(Command::create_object, nullptr, SIZE, flags), 0);
    CHECK_EQ(ask(Command::attach_object, HERE, SIZE), 0);
  }
  ~Object() {
    CHECK_EQ(munmap(HERE, SIZE), 0);
    CHECK_EQ(ask(Command::destroy_object), 0);
  }
};
