// Which pages of an address space were referenced or modified, for up to six samplers at once.
#pragma once

#include <kplt/hat.h>

extern "C" {

// A new sampler's id, or -1 when the address space has six.
int hat_startstat(as* space);
// Ends the sampler; id 0 ends them all.
void hat_freestat(as* space, int id);
// Sets blocks aside for a range about to be mapped.
void hat_resvstat(size_t size, as* space, caddr_t addr);
// Records the bits of one page for every sampler. Never allocates memory.
void hat_setstat(as* space, caddr_t addr, size_t len, PageAttr bits);
// Stores what the sampler has seen, one PageAttr a page.
void hat_getstat(as* space, caddr_t addr, size_t len, int id, PageAttr* result, bool clear);

}  // extern "C"
