// Pageable memory of both kinds, with a swap area behind it.
#include "mapping.h"

namespace {

int change_swap(SwapCommand command) {
  const swapres request{"/dev/disk0"};
  return swapctl(command, &request);
}

// The page is clean, with an older copy in swap, when the transfer writes it behind the MMU's back.
void check_input_survives(char* page, bool locked) {
  poke(page, 1);
  CHECK(ask(Command::page_out, page) == 0 && peek(page) == 1);
  if (locked) CHECK_EQ(memcntl(page, PAGE, MC_LOCK), 0);
  CHECK_EQ(read(mapper(), page, PAGE), PAGE);
  if (locked) CHECK_EQ(memcntl(page, PAGE, MC_UNLOCK), 0);
  CHECK(ask(Command::page_out, page) == 0 && peek(page) == RAW_BYTE);
}

}  // namespace

TEST("raw input into pageable memory survives being paged out") {
  REQUIRE_EQ(change_swap(SwapCommand::add), 0);
  {
    const Object object{PAGEABLE};
    check_input_survives(HERE + 3 * PAGE, false);
    check_input_survives(HERE + 17 * PAGE, true);
  }
  auto* exported = reinterpret_cast<char*>(
      mmap(nullptr, PAGE, Prot::read_write, MapFlags::shared, mapper(), offset_of(Region::pageable, 2)));
  check_input_survives(exported, false);
  CHECK(munmap(exported, PAGE) == 0 && change_swap(SwapCommand::remove) == 0);
}

TEST("an object that swap can back but memory cannot hold is refused, and keeps nothing") {
  REQUIRE_EQ(change_swap(SwapCommand::add), 0);
  CHECK_EQ(ask(Command::create_object, nullptr, 80 * 1024 * 1024), -ENOMEM);
  CHECK_EQ(change_swap(SwapCommand::remove), 0);
  const Object object{0};
}
