// The console.
//
// Output goes through the firmware, which may draw on a frame buffer; so a hold on the console, which nests, also keeps
// that powered and keeps its driver and its users off it. `console_lock` guards the hold. A panic takes no lock at all.
#include <devices/devinfo.h>
#include <devices/power/power.h>
#include <devices/property.h>
#include <fs/specfs.h>
#include <kplt/absent/debugger.h>
#include <kplt/prom.h>
#include <os/defer/taskq.h>
#include <os/guards.h>
#include <os/lib/format.h>
#include <os/log/console.h>
#include <os/mem/kmem.h>

#include "terminal.h"

vnode* rconsvp;
vnode* console_vnode;
taskq* console_taskq;
vnode* fbvp;
dev_info* fbdip;
vnode* ltemvp;
dev_t ltemdev;

namespace {

krwlock_t console_lock;
int console_depth;
bool console_busy;

// The frame buffer's locks that the outermost hold has taken.
kmutex_t* held_device_lock;
kmutex_t* held_node_lock;

// Text on its way to a redirected console.
struct console_msg_t {
  size_t cm_size;
  char cm_text[];
};

class Firmware : Immovable {
 public:
  Firmware() : busy_(console_hold()) { console_enter(busy_); }
  ~Firmware() {
    console_exit(busy_);
    console_rele();
  }

 private:
  bool busy_;
};

// On a uniprocessor nobody can be in the middle of drawing.
bool lock_frame_buffer() {
  if (ncpus <= 1 || fbvp == nullptr) return false;
  snode* common = common_snode_of(fbvp);
  mutex_enter(held_device_lock = &common->s_lock);
  if (common->s_mapcnt != 0) return true;
  if (fbdip == nullptr) return false;
  mutex_enter(held_node_lock = &fbdip->devi_lock);
  return fbdip->devi_ref != 0;
}

void unlock_frame_buffer() {
  if (held_node_lock != nullptr) mutex_exit(std::exchange(held_node_lock, nullptr));
  if (held_device_lock != nullptr) mutex_exit(std::exchange(held_device_lock, nullptr));
}

bool is_redirected() { return rconsvp != nullptr && panicstr == nullptr; }

void console_putmsg(void* arg) {
  auto* cm = static_cast<console_msg_t*>(arg);
  if (!is_redirected() || write_to_terminal(console_vnode, cm->cm_text) != 0) {
    Firmware firmware;
    prom_printf("%s", cm->cm_text);
  }
  kmem_free(cm, cm->cm_size);
}

// Writing to a vnode may sleep, so a task does it.
bool send_to_vnode(const char* fmt, va_list args) {
  va_list pass;
  va_copy(pass, args);
  const size_t text_size = vsnprintf(nullptr, 0, fmt, pass) + 1;
  va_end(pass);
  const size_t size = sizeof(console_msg_t) + text_size;
  auto* cm = static_cast<console_msg_t*>(kmem_alloc(size, AllocFlags::no_sleep));
  if (cm == nullptr) return false;

  cm->cm_size = size;
  va_copy(pass, args);
  vsnprintf(cm->cm_text, text_size, fmt, pass);
  va_end(pass);
  if (taskq_dispatch(console_taskq, console_putmsg, cm, TaskFlags::no_sleep) != 0) return true;
  kmem_free(cm, size);
  return false;
}

void echo(const char* text) {
  while (*text != '\0') console_putc(*text++);
}

// Applies one key to the `length` characters of a line, and returns the new length.
size_t edit_line(char* line, size_t length, size_t size, char key) {
  constexpr char DELETE = 0x7f, CONTROL_U = 0x15;
  switch (key) {
    case '\b':
    case DELETE:
      if (length == 0) return 0;
      if (key == DELETE) console_putc(key);
      echo("\b \b");
      return length - 1;
    case '#': console_putc(key); return length != 0 ? length - 1 : 0;
    case CONTROL_U:
      console_putc(key);
      console_putc('\n');
      return 0;
    default:
      const bool fits = length + 1 < size;
      console_putc(fits ? key : '\a');
      if (fits) line[length++] = key;
      return length;
  }
}

// The number that a property's text begins with, or 0.
uint16_t console_getprop(dev_t dev, dev_info_t* dip, const char* name) {
  uint8_t* bytes;
  uint32_t count;
  if (ddi_prop_lookup_byte_array(dev, dip, PropFlags::none, name, &bytes, &count) != PropResult::ok) return 0;
  uint32_t value = 0;
  for (uint32_t i = 0; i < count && is_digit(bytes[i]); i++) value = min(value * 10 + (bytes[i] - '0'), UINT16_MAX);
  ddi_prop_free(bytes);
  return value;
}

// A screen's size in characters, rows or columns: the usual one stands for a size too small to be true, and so for a
// missing property.
constexpr uint16_t LEAST_SCREEN_SIZE = 10;
constexpr uint16_t USUAL_ROWS = 34, MOST_ROWS = 48;
constexpr uint16_t USUAL_COLUMNS = 80, MOST_COLUMNS = 120;

uint16_t believable(uint16_t size, uint16_t usual, uint16_t most) {
  return size < LEAST_SCREEN_SIZE ? usual : min(size, most);
}

}  // namespace

bool console_hold() {
  if (panicstr != nullptr) return console_busy;
  if (rw_owner(&console_lock) != curthread) rw_enter(&console_lock, RwMode::writer);
  if (console_depth++ == 0) {
    pm_cfb_check_and_powerup();
    console_busy = lock_frame_buffer();
  }
  return console_busy;
}

void console_rele() {
  if (panicstr != nullptr || --console_depth != 0) return;
  unlock_frame_buffer();
  pm_cfb_rele();
  console_busy = false;
  rw_exit(&console_lock);
}

void console_vprintf(const char* fmt, va_list args) {
  if (console_taskq != nullptr && is_redirected() && send_to_vnode(fmt, args)) return;
  Firmware firmware;
  prom_vprintf(fmt, args);
}

void console_printf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  console_vprintf(fmt, args);
  va_end(args);
}

void console_puts(const char* s, size_t len) {
  Firmware firmware;
  prom_writestr(s, len);
}

void console_putc(int c) {
  Firmware firmware;
  if (c == '\n') prom_putchar('\r');
  prom_putchar(c);
}

int console_getc() {
  char c = prom_getchar();
  if (c == '\r') c = '\n';
  console_putc(c);
  return c;
}

void console_gets(char* s, size_t len) {
  console_hold();
  size_t length = 0;
  constexpr char CHARACTER_BITS = 0x7f;  // the line is read as seven-bit characters
  for (char key; (key = prom_getchar() & CHARACTER_BITS) != '\n' && key != '\r';)
    length = edit_line(s, length, len, key);
  console_putc('\n');
  console_rele();
  s[length] = '\0';
}

void console_get_size(uint16_t* rows, uint16_t* cols, uint16_t* width, uint16_t* height) {
  const bool emulated = ltemvp != nullptr;
  const dev_t dev = emulated ? ltemdev : ANY_DEVICE;
  dev_info_t* dip = emulated ? e_ddi_get_dev_info(dev, VCHR) : ddi_root_node();
  const auto property = [&](const char* name) { return dip != nullptr ? console_getprop(dev, dip, name) : 0; };

  *rows = believable(property("screen-#rows"), USUAL_ROWS, MOST_ROWS);
  *cols = believable(property("screen-#columns"), USUAL_COLUMNS, MOST_COLUMNS);
  *width = property("screen-width");
  *height = property("screen-height");
  if (emulated && dip != nullptr) ddi_rele_driver(getmajor(dev));
}
