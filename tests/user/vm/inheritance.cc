// What a forked child inherits of its parent's memory: a copy as it was at the fork, but for what is shared.
#include "support.h"

namespace {

// Each side stores its own mark after the fork: a private word then holds its own side's, a shared one the last.
constexpr uint32_t BEFORE = 1, PARENT_AFTER = 2, CHILD_AFTER = 3;

uint32_t global_word;

struct Row {
  const char* name;
  volatile uint32_t* word;
  bool shared;
  bool stored_before;  // or only read, so that the parent has a translation that cannot write
};

// The child resumes on the page of this text.
[[gnu::noinline]] SyscallResult fork_here() { return syscall_pair(SYS_fork1); }

void send(int fd, const void* data, size_t len) { CHECK_EQ(write(fd, data, len), ssize_t(len)); }
void receive(int fd, void* data, size_t len) { CHECK_EQ(read(fd, data, len), ssize_t(len)); }

}  // namespace

TEST("after a fork each side's stores stay its own, but in shared memory") {
  const ScratchFile file{4};
  const Mapping zeros{2};
  const Mapping file_copy{2, MapFlags::priv, Prot::read_write, file.fd};
  const Mapping shared_zeros{1, SHARED_ZEROS};
  const Mapping shared_file{1, MapFlags::shared, Prot::read_write, file.fd};
  volatile uint32_t stack_word = 0;
  const Row rows[] = {
      {"data", &global_word, false, true},
      {"stack", &stack_word, false, true},
      {"private zeros, stored", &zeros[0], false, true},
      {"private zeros, read", &zeros[1], false, false},
      {"private copy of a file, stored", &file_copy[0], false, true},
      {"private copy of a file, read", &file_copy[1], false, false},
      {"shared zeros", &shared_zeros[0], true, true},
      {"shared file", &shared_file[0], true, true},
  };
  constexpr size_t ROWS = sizeof rows / sizeof rows[0];
  uint32_t at_fork[ROWS];
  for (size_t i = 0; i < ROWS; i++) {
    if (rows[i].stored_before) *rows[i].word = BEFORE;
    at_fork[i] = *rows[i].word;
  }

  int to_child[2], to_parent[2];
  REQUIRE(pipe(to_child) == 0 && pipe(to_parent) == 0);
  // Forking from this frame, the child resumes on the page of the stack that holds its words.
  const SyscallResult forked = syscall_pair(SYS_fork1);
  if (forked.second != 0) {
    uint32_t seen[ROWS];
    for (size_t i = 0; i < ROWS; i++) seen[i] = *rows[i].word;
    for (const Row& row : rows) *row.word = CHILD_AFTER;
    send(to_parent[1], seen, sizeof seen);
    char go;
    receive(to_child[0], &go, 1);
    for (const Row& row : rows) CHECK_EQ(*row.word, row.shared ? PARENT_AFTER : CHILD_AFTER, row.name);
    exit(0);
  }

  // The child stores first, so that a page that both may still write would show it here.
  uint32_t seen[ROWS];
  receive(to_parent[0], seen, sizeof seen);
  for (size_t i = 0; i < ROWS; i++) {
    const Row& row = rows[i];
    CHECK_EQ(seen[i], at_fork[i], row.name);
    CHECK_EQ(*row.word, row.shared ? CHILD_AFTER : at_fork[i], row.name);
  }
  for (const Row& row : rows) *row.word = PARENT_AFTER;
  send(to_child[1], "g", 1);
  CHECK_EQ(wait_for(forked.first), 0);
  CHECK(file.get(0) == PARENT_AFTER && file.get(1) == 1);
  for (const int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) close(fd);
}

TEST("the translations that a child is given are on their pages' lists, and go when it exits") {
  const auto* text = reinterpret_cast<const volatile char*>(&fork_here);
  (void)*text;
  REQUIRE_EQ(probe(Probe::translations, text), 1);
  const SyscallResult forked = fork_here();
  if (forked.second != 0) {
    CHECK_EQ(probe(Probe::translations, text), 2);
    exit(0);
  }
  CHECK_EQ(wait_for(forked.first), 0);
  CHECK_EQ(probe(Probe::translations, text), 1);
}

TEST("a child's translations of shared pages, in many leaves and after a partial unmap, all go when it exits") {
  constexpr size_t PAGES = 9 * 64, STRIDE = 16, UNMAPPED = 64, UNMAPPED_PAGES = 3 * 64;
  const ScratchFile file{PAGES};
  const Mapping shared{PAGES, MapFlags::shared, Prot::read_write, file.fd};
  for (size_t page = 0; page < PAGES; page += STRIDE) REQUIRE_EQ(shared[page], page);
  REQUIRE_EQ(probe(Probe::translations, shared.at(0)), 1);

  const SyscallResult forked = fork_here();
  if (forked.second != 0) {
    for (size_t page = 0; page < PAGES; page += STRIDE) shared[page] = page + PAGES;
    CHECK_EQ(probe(Probe::translations, shared.at(PAGES - STRIDE)), 2);
    CHECK_EQ(munmap(shared.at(UNMAPPED), UNMAPPED_PAGES * PAGE), 0);
    exit(0);
  }
  CHECK_EQ(wait_for(forked.first), 0);
  for (size_t page = 0; page < PAGES; page += STRIDE) {
    if (!CHECK_EQ(probe(Probe::translations, shared.at(page)), 1) || !CHECK_EQ(shared[page], page + PAGES)) break;
  }
}
