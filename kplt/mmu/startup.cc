// Bringing memory up: pages, then translations, then the heap, and last the kernel's address space.
//
// Each layer needs only those before it and the map of physical memory, so nothing is ever borrowed and given back.
#include <kplt/memory.h>
#include <kplt/segkmem.h>
#include <vm/anon.h>
#include <vm/as.h>
#include <vm/pvn.h>
#include <vm/seg_kp.h>
#include <vm/seg_map.h>
#include <vm/seg_nf.h>
#include <vm/seg_vn.h>

#include "segkmem.h"
#include "tables.h"

seg* segkp;
seg* segkmap;

namespace {

// A file page that a window maps is not freed until the scanner comes by, so the windows are kept to a share of memory.
constexpr pgcnt_t PAGES_PER_WINDOW_PAGE = 8;

seg physical_segment, stack_segment, window_segment;

seg* attach(seg* sp, uintptr_t base, size_t size, const seg_ops* ops = nullptr) {
  WriteGuard guard{kas.a_lock};
  sp->s_ops = ops;
  VERIFY(seg_attach(&kas, reinterpret_cast<caddr_t>(base), size, sp) == 0);
  return sp;
}

}  // namespace

void startup_memory() {
  page_init();
  kernel_hat.space = &kas;
  kas.a_hat = &kernel_hat;
  make_kernel_tables();

  kvseg.s_base = reinterpret_cast<caddr_t>(HEAP_BASE);
  heap_arena = vmem_init("heap", kvseg.s_base, HEAP_SIZE, PAGESIZE, segkmem_alloc, segkmem_free);
  heap32_arena = heap_arena;
}

void startup_vm() {
  as_init();
  seg_init();
  anon_init();
  segvn_init();
  segnf_init();
  pvn_init();

  as_avlinit(&kas);
  const size_t image_size = round_up(reinterpret_cast<uintptr_t>(kernel_end), PAGESIZE) - IMAGE_BASE;
  attach(&physical_segment, PHYSMAP_BASE, ptob(total_pages), &segkmem_ops);
  attach(&ktextseg, IMAGE_BASE, image_size, &segkmem_ops);
  attach(&kvseg, HEAP_BASE, HEAP_SIZE, &segkmem_ops);

  segkp = attach(&stack_segment, SEGKP_BASE, SEGKP_SIZE);
  VERIFY(segkp_create(segkp) == 0);

  const size_t window_bytes = round_down(ptob(physmem / PAGES_PER_WINDOW_PAGE), MAXBSIZE);
  segmap_crargs windows{.prot = Prot::read_write, .shmsize = 0, .nfreelist = 0};
  segkmap = attach(&window_segment, SEGKMAP_BASE, min(window_bytes, SEGKMAP_SIZE));
  VERIFY(segmap_create(segkmap, &windows) == 0);
}
