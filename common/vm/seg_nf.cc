// Non-faulting segments. All map the one page of zeros, have no data of their own, and go whole when any of them goes.
#include <fs/vnode.h>
#include <kplt/hat.h>
#include <kplt/page.h>
#include <kplt/segkmem.h>
#include <os/guards.h>
#include <vm/as.h>
#include <vm/bad_op.h>
#include <vm/seg_nf.h>

namespace {

constexpr size_t MANY_SEGMENTS = 10000;  // beyond these, each new non-faulting segment costs an old one
constexpr int PRUNE_REACH = 5;

kmutex_t segnf_lock;  // guards the making of the page
vnode_t zvp;          // only an identity
page_t* zpp;          // share-locked for ever; this machine's cache has one colour

page_t* zero_page() {
  MutexGuard guard{segnf_lock};
  if (zpp == nullptr) {
    zpp = page_get_kernel(PageCreate::wait);
    pagezero(zpp, 0, PAGESIZE);
  }
  return zpp;
}

Prot prot_of(const seg* sp) { return sp->s_as == &kas ? Prot::read : Prot::read | Prot::user; }
bool is_non_faulting(const seg* sp) { return sp != nullptr && sp->s_ops == &segnf_ops; }

void set_up(seg* sp, size_t loaded) {
  sp->s_ops = &segnf_ops;
  sp->s_data = sp;
  page_t* pp = zero_page();
  for (size_t done = 0; done < loaded; done += PAGESIZE) {
    hat_memload(sp->s_as->a_hat, sp->s_base + done, pp, prot_of(sp) | HAT_NOFAULT, HatLoad::none);
  }
}

void absorb(seg* sp, seg* neighbour) {
  const caddr_t base = min(sp->s_base, neighbour->s_base);
  const size_t size = sp->s_size + neighbour->s_size;
  seg_free(neighbour);
  sp->s_base = base;
  sp->s_size = size;
}

// The farthest non-faulting segment among up to *reach in one direction. Leaves in *reach how many there were.
seg* farthest_non_faulting(seg* from, seg* (*step)(seg*), int* reach) {
  seg* found = nullptr;
  int seen = 0;
  for (; seen < *reach && (from = step(from)) != nullptr; seen++) {
    if (is_non_faulting(from)) found = from;
  }
  *reach = seen;
  return found;
}

void prune_near(seg* sp) {
  int reach = PRUNE_REACH;
  seg* victim = farthest_non_faulting(sp, as_prev_seg, &reach);
  reach++;
  if (victim == nullptr) victim = farthest_non_faulting(sp, as_next_seg, &reach);
  if (victim != nullptr) segnf_displace(victim);
}

int segnf_dup(seg*, seg* child) {
  set_up(child, child->s_size);
  return 0;
}

// The caller takes only `len` off the address space's size.
int segnf_unmap(seg* sp, caddr_t, size_t len) {
  sp->s_as->a_size -= sp->s_size - len;
  hat_unload(sp->s_as->a_hat, sp->s_base, sp->s_size, HatUnload::unmap);
  seg_free(sp);
  return 0;
}

int segnf_getprot(seg* sp, caddr_t addr, size_t len, Prot* protv) {
  memset(protv, raw(Prot::read), seg_page(sp, addr + len) - seg_page(sp, addr) + 1);
  return 0;
}

int segnf_getvp(seg*, caddr_t, vnode** vpp) {
  *vpp = &zvp;
  return 0;
}

int segnf_checkprot(seg* sp, caddr_t, size_t, Prot prot) { return has_all(prot_of(sp), prot) ? 0 : EACCES; }

void segnf_free(seg*) {}
int segnf_setprot(seg*, caddr_t, size_t, Prot) { return EACCES; }
u_offset_t segnf_getoffset(seg*, caddr_t) { return 0; }
MapFlags segnf_gettype(seg*, caddr_t) { return MapFlags::shared; }
void segnf_dump(seg*) {}
int segnf_pagelock(seg*, caddr_t, size_t, page***, lock_type, seg_rw) { return ENOTSUP; }
int segnf_setpagesize(seg*, caddr_t, size_t, uint_t) { return ENOTSUP; }
int segnf_getmemid(seg*, caddr_t, memid_t*) { return ENODEV; }
lgrp_mem_policy_info* segnf_getpolicy(seg*, caddr_t) { return nullptr; }
void segnf_badop() { panic("segnf_badop"); }

// These two serve several slots each.
template <typename... Arguments>
faultcode_t segnf_nomap(Arguments...) {
  return Fault::no_mapping;
}

template <typename Result, typename... Arguments>
Result segnf_nop(Arguments...) {
  return 0;
}

}  // namespace

const seg_ops segnf_ops = {
    .dup = segnf_dup,
    .unmap = segnf_unmap,
    .free = segnf_free,
    .fault = segnf_nomap,
    .faulta = segnf_nomap,
    .setprot = segnf_setprot,
    .checkprot = segnf_checkprot,
    .kluster = bad_op<segnf_badop>,
    .swapout = nullptr,
    .sync = segnf_nop,
    .incore = segnf_nop,
    .lockop = segnf_nop,
    .getprot = segnf_getprot,
    .getoffset = segnf_getoffset,
    .gettype = segnf_gettype,
    .getvp = segnf_getvp,
    .advise = segnf_nop,
    .dump = segnf_dump,
    .pagelock = segnf_pagelock,
    .setpagesize = segnf_setpagesize,
    .getmemid = segnf_getmemid,
    .getpolicy = segnf_getpolicy,
};

void segnf_init() { mutex_init(&segnf_lock); }

int segnf_create(seg* sp, void*) {
  hat_map(sp->s_as->a_hat, sp->s_base, sp->s_size);
  set_up(sp, PAGESIZE);
  if (seg* below = as_prev_seg(sp); is_non_faulting(below) && seg_end(below) == sp->s_base) absorb(sp, below);
  if (seg* above = as_next_seg(sp); is_non_faulting(above) && above->s_base == seg_end(sp)) absorb(sp, above);
  if (avl_numnodes(&sp->s_as->a_segtree) > MANY_SEGMENTS) prune_near(sp);
  return 0;
}

void segnf_displace(seg* sp) {
  sp->s_as->a_size -= sp->s_size;
  seg_unmap(sp);
}
