// What the file tests share.
#pragma once

#include <abi/resource.h>
#include <tests/check.h>
#include <tests/fixtures/files/files.h>
#include <user/lib/files.h>
#include <user/lib/lwp.h>

#include <initializer_list>

constexpr uid_t NOBODY = 600;
inline char* const BAD_ADDRESS = reinterpret_cast<char*>(8);

inline int in_use(const char* cache) { return syscall(SYS_fsprobe, Probe::cache_in_use, cache); }
inline int kernel_word(const char* name, int index = 0) { return syscall(SYS_fsprobe, Probe::word, name, index); }

inline int set_limit(int resource, uint64_t value) {
  rlimit64 limit;
  syscall(SYS_getrlimit64, resource, &limit);
  limit.rlim_cur = value;
  if (limit.rlim_max < value) limit.rlim_max = value;
  return syscall(SYS_setrlimit64, resource, &limit);
}

// Runs `body` in a process of its own, so that what it changes is forgotten.
template <typename Body>
void apart(Body body) {
  CHECK_EQ(wait_for(spawn(body)), 0);
}

template <typename Body>
void as_nobody(Body body) {
  apart([&] {
    CHECK_EQ(syscall(SYS_setgid, NOBODY) | setuid(NOBODY), 0);
    body();
  });
}

// Calls body(0) to body(count - 1), each on an LWP of its own, and waits for them.
template <typename Body>
void on_lwps(int count, Body body) {
  struct Job {
    Body* body;
    int index;
    id_t lwp;
  } jobs[8];
  for (int i = 0; i < count; i++) {
    jobs[i] = {&body, i, 0};
    jobs[i].lwp =
        start_lwp([](void* job) { (*static_cast<Job*>(job)->body)(static_cast<Job*>(job)->index); }, &jobs[i]);
  }
  for (int i = 0; i < count; i++) CHECK_EQ(join_lwp(jobs[i].lwp), 0);
}

// A descriptor that closes itself.
struct Fd {
  Fd(int descriptor) : fd{descriptor} {}
  Fd(const Fd&) = delete;
  ~Fd() { close(fd); }
  operator int() const { return fd; }
  int fd;
};

// The result of an open, without the descriptor.
inline int try_open(const char* path, int flags, mode_t mode = 0666) {
  const Fd file = open(path, flags, mode);
  return file < 0 ? file.fd : 0;
}

inline void make_file(const char* path, const char* text = "", mode_t mode = 0644) {
  const Fd file = open(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
  CHECK_EQ(write(file, text, strlen(text)), strlen(text), path);
}

inline stat64 status_of(const char* path) {
  stat64 status{};
  CHECK_EQ(status_of(path, &status), 0, path);
  return status;
}

// A fresh memfs on /mnt, as the current directory. Its unmount fails if a hold has been leaked.
struct Scratch {
  explicit Scratch(const char* wanted = "rw") {
    strcpy(options, wanted);
    CHECK_EQ(mount("memfs", "scratch", "/mnt", MountFlags::none, options), 0);
    chmod("/mnt", 0777);
    chdir("/mnt");
    syscall(SYS_umask, 0);
  }
  ~Scratch() {
    chdir("/");
    CHECK_EQ(umount("/mnt"), 0);
  }
  char options[MOUNT_OPTIONS_MAX];
};

struct Random {
  uint32_t below(uint32_t limit) {
    state = state * 1664525 + 1013904223;
    return (state >> 8) % limit;
  }
  uint32_t state;
};
