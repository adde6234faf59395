// Reference-counted strings: the count and the characters are one allocation.
#include <kplt/atomic.h>
#include <os/lib/refstr.h>
#include <os/lib/string.h>
#include <os/mem/kmem.h>

// Allocates a string with one reference for its creator; holds and releases change the count
// atomically, and the release that brings it to 0 frees the block.
struct refstr {
  uint32_t rs_size;
  uint32_t rs_refcnt;
  char rs_string[];
};

refstr_t* refstr_alloc(const char* s) {
  const size_t size = sizeof(refstr_t) + strlen(s) + 1;
  auto* rsp = static_cast<refstr_t*>(kmem_alloc(size, AllocFlags::sleep));
  // The whole allocation, as kmem_free needs it back: for "abc", 8 bytes of counts and 4 of text
  // make 12.
  rsp->rs_size = size;
  rsp->rs_refcnt = 1;
  strcpy(rsp->rs_string, s);
  return rsp;
}

const char* refstr_value(const refstr_t* rsp) { return rsp->rs_string; }

void refstr_hold(refstr_t* rsp) { atomic_add_32(&rsp->rs_refcnt, 1); }

void refstr_rele(refstr_t* rsp) {
  if (atomic_add_32_nv(&rsp->rs_refcnt, -1) == 0) kmem_free(rsp, rsp->rs_size);
}
