// What the firmware knows: the device tree, copied at boot, and the polled console. All work from the first moment.
#pragma once

#include <os/types.h>

// A node of the firmware's tree. Real handles have the top bit set.
using pnode_t = int32_t;
constexpr pnode_t PROM_NO_NODE = 0;
constexpr pnode_t PROM_BAD_NODE = -1;

extern "C" {

pnode_t prom_rootnode();
pnode_t prom_nextnode(pnode_t node);  // the next sibling; the root, for PROM_NO_NODE
pnode_t prom_childnode(pnode_t node);
pnode_t prom_finddevice(const char* path);  // unit addresses are ignored; PROM_BAD_NODE if there is none

// Both return the value's length, or -1 if there is no such property.
int prom_getproplen(pnode_t node, const char* name);
int prom_getprop(pnode_t node, const char* name, void* value);

// The name after `previous` (null: the first), or null.
const char* prom_nextprop(pnode_t node, const char* previous);

// The string after `previous` (null: the first) in a property that holds several, or null.
char* prom_decode_composite_string(void* buffer, size_t size, char* previous);

// A driver that shares the console's port holds this, at MAX_LEVEL, while it touches the control register.
extern uint8_t prom_console_lock;

void prom_putchar(char c);
void prom_writestr(const char* text, size_t size);  // a newline becomes a carriage return and a newline
void prom_printf(const char* format, ...);
void prom_vprintf(const char* format, va_list args);
char prom_getchar();

// There is no monitor to enter: waits for a key.
void prom_enter_mon();

[[noreturn]] void prom_panic(const char* message);
[[noreturn]] void prom_power_off();

}  // extern "C"
