// The symbols of the running kernel and its modules, as one ELF image.
#pragma once

#include <kplt/rwlock.h>
#include <os/mem/vmem.h>

extern "C" {

// One segment a module, which the loader fills: section headers, of which the first describes the symbols and links to
// the one that describes their names.
extern vmem_t* ksyms_arena;
extern krwlock_t ksyms_lock;

// Hands the image to `emit` piece by piece, with consecutive targets from `buffer` and none beyond `size` bytes.
// Returns the size of the whole image.
size_t ksyms_snapshot(void (*emit)(const void* source, void* target, size_t size), void* buffer, size_t size);

}  // extern "C"
