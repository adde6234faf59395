// The console: through the firmware, or through a vnode once the console driver has set `rconsvp`, `console_vnode`
// and `console_taskq`.
#pragma once

#include <os/types.h>

#include <cstdarg>

struct vnode;
struct dev_info;
struct taskq;

extern "C" {

// Set by whoever configures the console.
extern vnode* rconsvp;
extern vnode* console_vnode;
extern taskq* console_taskq;
extern vnode* fbvp;  // the frame buffer
extern dev_info* fbdip;
extern vnode* ltemvp;  // the terminal emulator
extern dev_t ltemdev;

bool console_hold();  // nests; tells whether the frame buffer is in use by somebody else
void console_rele();

void console_printf(const char* fmt, ...);
void console_vprintf(const char* fmt, va_list args);
void console_puts(const char* s, size_t len);
void console_putc(int c);
int console_getc();
void console_gets(char* s, size_t len);
void console_get_size(uint16_t* rows, uint16_t* cols, uint16_t* width, uint16_t* height);

}  // extern "C"
