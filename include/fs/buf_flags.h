// The flag word of block and page I/O: b_flags, and the flags of vop_putpage, vop_pageio, vop_dispose and the pvn_
// helpers.
#pragma once

#include <os/types.h>

enum class BufFlags : uint32_t {
  none = 0,
  busy = 0x1,
  done = 0x2,
  error = 0x4,
  page_io = 0x10,
  physical = 0x20,
  read = 0x40,  // a transfer without it is a write
  wanted = 0x80,
  write = 0x100,
  age = 0x200,            // reuse it before the others
  async = 0x400,          // nobody waits: biodone releases it
  delayed_write = 0x800,  // to the page helpers: take the I/O lock only if it is free
  stale = 0x1000,
  dont_need = 0x2000,
  remapped = 0x4000,  // mapped into the kernel by bp_mapin
  free = 0x8000,      // free the pages afterwards
  invalidate = 0x10000,
  force = 0x20000,      // with invalidate: even pages that are locked or could not be written
  no_cache = 0x80000,   // header and memory are freed on release
  truncate = 0x100000,  // the data is discarded, never written
  shadow = 0x200000,    // b_shadow lists the pages
  retry_write = 0x400000,
  inherited = 0x1000000,  // the driver's to interpret; clones get it too
};
KIVRA_FLAG_SET(BufFlags);
