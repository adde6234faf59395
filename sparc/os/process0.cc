// The first things that the core does with the machine: checking the boot interface, reading the boot flags, and
// making the boot thread into process 0. All of it runs once, before any other thread exists.

#include <kplt/memory.h>
#include <kplt/prom.h>
#include <os/boot.h>
#include <os/lib/string.h>
#include <os/proc/proc.h>
#include <os/proc/session.h>
#include <os/thread/lifecycle.h>
#include <sparc/exec.h>

char kern_bootargs[256];

namespace {

constexpr mode_t DEFAULT_UMASK = 022;

struct BootCode {
  char letter;
  BootFlags bit;
};

constexpr BootCode bootcode[] = {
    {'a', BootFlags::ask_names},     {'s', BootFlags::single_user},    {'i', BootFlags::init_named},
    {'h', BootFlags::halt},          {'b', BootFlags::no_boot_script}, {'d', BootFlags::debugger},
    {'w', BootFlags::writable_root}, {'r', BootFlags::reconfigure},    {'c', BootFlags::configure},
    {'v', BootFlags::verbose},       {'f', BootFlags::flush_cache},    {'x', BootFlags::no_cluster},
};

BootFlags flag_for(char letter) {
  for (const BootCode& code : bootcode) {
    if (code.letter == letter) return code.bit;
  }
  return BootFlags::none;
}

// The property is read whole or not at all, and there is no allocator yet: a long one goes by way of a larger buffer.
bool read_boot_arguments() {
  static char whole[4 * sizeof kern_bootargs];
  const int length = bop_getproplen(bootops, "boot-args");
  if (length < 0 || size_t(length) >= sizeof whole || bop_getprop(bootops, "boot-args", whole) != 0) return false;
  whole[length] = '\0';
  copy_string(kern_bootargs, whole, sizeof kern_bootargs);
  return true;
}

const char* end_of_word(const char* text) {
  while (*text != '\0' && *text != ' ') text++;
  return text;
}

// Takes the next word. One that is too long is kept whole, for icode to refuse: a prefix could name another program.
void take_init_name(const char* text) {
  static char name[sizeof kern_bootargs];
  while (*text == ' ') text++;
  const size_t length = end_of_word(text) - text;
  if (length == 0) return;
  copy_string(name, text, length + 1);
  initname = name;
}

// The first word names the kernel; the flags are the letters after the first dash that follows it.
void parse_flags(const char* text) {
  text = strchr(end_of_word(text), '-');
  if (text == nullptr) return;
  for (text++; any(flag_for(*text)); text++) boothowto |= flag_for(*text);
  if (has(boothowto, BootFlags::init_named) && *text != '\0') take_init_name(text + 1);
}

}  // namespace

int check_boot_version(int version) {
  if (version == BOOT_VERSION) return 0;
  prom_printf("Wrong boot interface - kernel needs v%d found v%d\n", BOOT_VERSION, version);
  prom_panic("halting");
}

void bootflags() {
  if (read_boot_arguments()) {
    parse_flags(kern_bootargs);
  } else {
    boothowto |= BootFlags::ask_names;
  }
  if (has(boothowto, BootFlags::halt)) {
    prom_printf("kernel halted by -h flag\n");
    prom_enter_mon();
  }
}

void kern_setup1() {
  proc_sched = &p0;
  p0.p_stat = ProcState::running;
  p0.p_flag = ProcFlags::system | ProcFlags::loaded | ProcFlags::locked_in_core;
  p0.p_sessp = &session0;
  p0.p_pidp = p0.p_pgidp = &pid0;
  p0.p_user.u_cmask = DEFAULT_UMASK;
  p0.p_tlist = &t0;
  pid0.pid_pglink = &p0;

  thread_init();
  pid_init();
  init_pages_pp_maximum();
  bind_hwcap();
}

void* boot_virt_alloc(void* addr, size_t size) { return bop_alloc_virt(bootops, addr, size); }

// Interrupt levels and processor levels are one and the same.
extern "C" int __ipltospl(int ipl) { return ipl; }
