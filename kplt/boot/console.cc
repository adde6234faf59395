// The polled console, which needs nothing but the processor.
#include <kplt/prom.h>
#include <kplt/spin.h>
#include <os/lib/format.h>

#include "board.h"
#include "internal.h"

// Polls the serial port's control register to send and receive single characters. Formatted text
// is built on the stack by prom_vprintf and handed to prom_writestr, which holds the one lock for
// the whole string, so that output from several processors does not mix within it. A panic prints
// its message this way and then turns the power off.
lock_t prom_console_lock;

namespace {

void send(char c) {
  while ((board::console().control & board::SERIAL_CAN_SEND) == 0) continue;
  board::console().data = c;
}

}  // namespace

void prom_putchar(char c) {
  SpinGuard guard{prom_console_lock, MAX_LEVEL};
  send(c);
}

void prom_writestr(const char* text, size_t size) {
  SpinGuard guard{prom_console_lock, MAX_LEVEL};
  for (size_t i = 0; i < size; i++) {
    if (text[i] == '\n') send('\r');
    send(text[i]);
  }
}

void prom_vprintf(const char* format, va_list args) {
  char text[512];
  const size_t length = vsnprintf(text, sizeof text, format, args);
  // vsnprintf returns the length that the whole text would have had, so one of 600 characters is
  // sent as its first 511.
  prom_writestr(text, min(length, sizeof text - 1));
}

void prom_printf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  prom_vprintf(format, args);
  va_end(args);
}

char prom_getchar() {
  for (;;) {
    // Taken afresh in each round, so that other processors can print while this one waits for a
    // key.
    SpinGuard guard{prom_console_lock, MAX_LEVEL};
    if ((board::console().control & board::SERIAL_RECEIVED) != 0) return board::console().data;
  }
}

void prom_enter_mon() {
  prom_printf("press a key to go on\n");
  prom_getchar();
}

void prom_panic(const char* message) {
  mark_stage("panic");
  prom_printf("panic: %s\n", message);
  prom_power_off();
}

void prom_power_off() {
  board::power_off();
  for (;;) continue;
}

void mark_stage(const char* stage) { prom_printf("\036kivra %s\n", stage); }
